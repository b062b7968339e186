// The built quillet program as a child process against a private InspIRCd.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "servers/server_fixture.hpp"
#include "support/process.hpp"

namespace irc::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kTimeout = 15s;

class Quillet {
 public:
  explicit Quillet(std::vector<std::string> args)
      : proc(programAndArgs(std::move(args)), /*captureStderr=*/false) {}

  void Type(const std::string& line) { proc.Type(line + "\n"); }
  void CloseStdin() { proc.CloseStdin(); }

  // The documents printed so far; reads more until one is named name.
  std::optional<json> WaitForDocument(const std::string& name) {
    const auto deadline = Clock::now() + kTimeout;
    while (true) {
      for (const auto& d : Documents()) {
        if (d.value("name", "") == name) return d;
      }
      if (!proc.ReadStdout(deadline)) {
        ADD_FAILURE() << "quillet printed no " << name;
        return std::nullopt;
      }
    }
  }

  // Every whole document printed so far; each opens with a line "{" and
  // closes with a line "}".
  std::vector<json> Documents() const {
    const std::string& buffer = proc.Stdout();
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

  std::optional<int> Wait() { return proc.Wait(kTimeout); }

 private:
  static std::vector<std::string> programAndArgs(
      std::vector<std::string> args) {
    args.insert(args.begin(), std::string(IRC_BINARY_DIR) + "/quillet");
    return args;
  }

  test::Process proc;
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
