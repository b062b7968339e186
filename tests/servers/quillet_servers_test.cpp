// The built quillet program as a child process against a private InspIRCd.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servers/server_fixture.hpp"

namespace irc::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kTimeout = 15s;

class Quillet {
 public:
  explicit Quillet(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(IRC_BINARY_DIR) + "/quillet");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 ||
        ::pipe2(out.data(), O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd = in[1];
    stdoutFd = out[0];
  }
  Quillet(const Quillet&) = delete;
  Quillet& operator=(const Quillet&) = delete;
  ~Quillet() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      int s = 0;
      ::waitpid(pid, &s, 0);
    }
    if (stdinFd >= 0) ::close(stdinFd);
    if (stdoutFd >= 0) ::close(stdoutFd);
  }

  void Type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdinFd, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void CloseStdin() {
    ::close(stdinFd);
    stdinFd = -1;
  }

  // The documents printed so far; reads more until one is named name.
  std::optional<json> WaitForDocument(const std::string& name) {
    const auto deadline = Clock::now() + kTimeout;
    while (true) {
      for (const auto& d : Documents()) {
        if (d.value("name", "") == name) return d;
      }
      if (!readSome(deadline)) {
        ADD_FAILURE() << "quillet printed no " << name;
        return std::nullopt;
      }
    }
  }

  // Every whole document printed so far; each opens with a line "{" and
  // closes with a line "}".
  std::vector<json> Documents() const {
    std::vector<json> docs;
    std::size_t pos = 0;
    while (true) {
      const auto end = buffer.find("\n}\n", pos);
      if (end == std::string::npos) return docs;
      const std::string doc = buffer.substr(pos, end + 2 - pos);
      EXPECT_EQ(doc.rfind("{\n", 0), 0u) << doc;
      docs.push_back(json::parse(doc, nullptr, false));
      pos = end + 3;
    }
  }

  std::optional<int> Wait() {
    const auto deadline = Clock::now() + kTimeout;
    while (Clock::now() < deadline) {
      int s = 0;
      if (::waitpid(pid, &s, WNOHANG) == pid) {
        exited = true;
        if (!WIFEXITED(s)) return std::nullopt;
        return WEXITSTATUS(s);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdoutFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(stdoutFd, chunk.data(), chunk.size());
    if (n <= 0) return false;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid = -1;
  bool exited = false;
  int stdinFd = -1;
  int stdoutFd = -1;
  std::string buffer;
};

TEST(QuilletInspircdTest, TypedJoinReachesTheServerAndEveryEventIsPrinted) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient bob;
  ASSERT_TRUE(bob.Connect(server.port()));
  bob.Send("NICK bob");
  bob.Send("USER bob 0 * :bob");
  Quillet quillet({"--nick", "quill", "--server", server.address()});
  ASSERT_TRUE(bob.WaitForCommand("001", 10s));
  bob.Send("JOIN #test");
  ASSERT_TRUE(bob.WaitForCommand("366", 10s));

  auto welcome = quillet.WaitForDocument("packet.001");
  ASSERT_TRUE(welcome);
  EXPECT_EQ((*welcome)["args"][0], "quill");
  // Typed before the end of registration, the JOIN would be refused.
  quillet.Type("/join #test");
  quillet.Type("hello");

  auto seen = bob.WaitFor(
      [](const RawLine& l) {
        return l.command == "JOIN" && l.source.rfind("quill!", 0) == 0;
      },
      10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Param(0), "#test");

  auto input = quillet.WaitForDocument("input.join");
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)["text"], "#test");
  auto join = quillet.WaitForDocument("packet.join");
  ASSERT_TRUE(join);
  ASSERT_EQ((*join)["targets"].size(), 1u);
  EXPECT_EQ((*join)["targets"][0].get<std::string>().size(), 24u);
  // "hello" goes out as TEXT hello, which the server does not know.
  auto unknown = quillet.WaitForDocument("packet.421");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["args"][1], "TEXT");
  ASSERT_TRUE(quillet.WaitForDocument("input.text"));

  quillet.CloseStdin();
  EXPECT_EQ(quillet.Wait(), 0);
}

}  // namespace
}  // namespace irc::testing
