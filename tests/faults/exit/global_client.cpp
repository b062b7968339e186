// A program that keeps its client in a global std::shared_ptr, with a handler
// registered, and simply returns from main: the client is destroyed during
// the program's exit, and its handlers still see "client.destroy".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/handle.hpp"

namespace {

std::shared_ptr<irc::Client> client;

void Say(std::string_view text) {
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// A listener the client connects to; the kernel accepts, nobody answers, so
// the client has a connection and a reader when the program ends.
std::string Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {};
  }
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

int main() {
  client = irc::Client::New(irc::Context::Background(), irc::Config{});
  irc::Handle([](irc::Event& event, irc::Client&) {
    if (event.Name() == "client.destroy") Say("destroyed\n");
  });
  const std::string addr = Listen();
  if (addr.empty() || client->Connect(addr, false)) return 3;
  if (client->EmitSync(irc::Context::Background(),
                       irc::NewEvent("test", "ready"))) {
    return 4;
  }
  Say("ready\n");
  return 0;
}
