// A program whose handler captures its own client's std::shared_ptr and that
// returns from main without ending the client: handlers are never destroyed,
// so the client is simply left running while the process exits.
#include <unistd.h>

#include <memory>
#include <string_view>

#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/handle.hpp"

namespace {

void Say(std::string_view text) {
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main() {
  auto client = irc::Client::New(irc::Context::Background(), irc::Config{});
  irc::Handle([client](irc::Event& event, irc::Client& from) {
    if (&from == client.get() && event.Name() == "test.ready") {
      Say("handled\n");
    }
  });
  if (client->EmitSync(irc::Context::Background(),
                       irc::NewEvent("test", "ready"))) {
    return 4;
  }
  return 0;
}
