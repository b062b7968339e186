// The programs in examples/ as child processes against a private InspIRCd,
// driven and watched by raw line clients.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "servers/server_fixture.hpp"
#include "support/process.hpp"

#if !defined(IRC_EXAMPLE_ECHO_BOT) || !defined(IRC_EXAMPLE_CHANNEL_LOGGER) || \
    !defined(IRC_EXAMPLE_RELAY)
#error "the build passes the paths of the example programs"
#endif

namespace irc::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 15s;

// One example program; closing its standard input ends it.
class Example {
 public:
  explicit Example(std::vector<std::string> argv)
      : proc(std::move(argv), /*captureStderr=*/false) {}

  // Reads standard output until it holds the line; false after kTimeout.
  bool WaitForLine(const std::string& line) {
    const auto deadline = Clock::now() + kTimeout;
    while (proc.Stdout().find(line + "\n") == std::string::npos) {
      if (!proc.ReadStdout(deadline)) return false;
    }
    return true;
  }
  const std::string& Stdout() const { return proc.Stdout(); }

  // Closes standard input and returns the exit status.
  std::optional<int> End() {
    proc.CloseStdin();
    return proc.Wait(kTimeout);
  }

 private:
  test::Process proc;
};

bool JoinedBy(const RawLine& l, std::string_view nick,
              std::string_view channel) {
  return l.command == "JOIN" && l.source.starts_with(std::string(nick) + "!") &&
         l.Param(0) == channel;
}

// A PRIVMSG from nick to channel with exactly text.
RawClient::Predicate Said(const std::string& nick, const std::string& channel,
                          const std::string& text) {
  return [=](const RawLine& l) {
    return l.command == "PRIVMSG" && l.source.starts_with(nick + "!") &&
           l.Param(0) == channel && l.Param(1) == text;
  };
}

// Registers the raw clients together (the server completes registrations
// once a second) and joins each to its channel.
void RegisterAndJoin(
    const IrcServer& server,
    const std::vector<std::tuple<RawClient*, std::string, std::string>>&
        clients) {
  for (const auto& [raw, nick, channel] : clients) {
    ASSERT_TRUE(raw->Connect(server.port()));
    raw->Send("NICK " + nick);
    raw->Send("USER " + nick + " 0 * :" + nick);
  }
  for (const auto& [raw, nick, channel] : clients) {
    ASSERT_TRUE(raw->WaitForCommand("001", kTimeout)) << nick;
    raw->Send("JOIN " + channel);
    ASSERT_TRUE(raw->WaitForCommand("366", kTimeout)) << nick;
  }
}

TEST(ExamplesTest, EchoBotAnswersPingAndGreetsJoiners) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient alice;
  RegisterAndJoin(server, {{&alice, "alice", "#bots"}});
  Example bot({IRC_EXAMPLE_ECHO_BOT, server.address(), "echobot", "#bots"});
  ASSERT_TRUE(alice.WaitFor(
      [](const RawLine& l) { return JoinedBy(l, "echobot", "#bots"); },
      kTimeout));

  alice.Send("PRIVMSG #bots :!ping");
  EXPECT_TRUE(alice.WaitFor(Said("echobot", "#bots", "pong"), kTimeout));
  // Other text gets no answer: the next line from the bot is the greeting.
  alice.Send("PRIVMSG #bots :ping");

  RawClient bob;
  RegisterAndJoin(server, {{&bob, "bob", "#bots"}});
  std::vector<RawLine> seen;
  EXPECT_TRUE(
      alice.WaitFor(Said("echobot", "#bots", "hello bob"), kTimeout, &seen));
  for (const auto& l : seen) {
    if (l.command == "PRIVMSG") {
      EXPECT_EQ(l.Param(1), "hello bob") << l.raw;
    }
  }

  EXPECT_EQ(bot.End(), 0);
  // It quit with its reason rather than just dropping the connection.
  auto quit = alice.WaitFor(
      [](const RawLine& l) {
        return l.command == "QUIT" && l.source.starts_with("echobot!");
      },
      kTimeout);
  ASSERT_TRUE(quit);
  EXPECT_NE(quit->Param(0).find("echo_bot leaving"), std::string::npos)
      << quit->raw;
}

TEST(ExamplesTest, ChannelLoggerPrintsEachMessageWithTheSendersPrefix) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient alice;
  RegisterAndJoin(server, {{&alice, "alice", "#logs"}});
  Example logger(
      {IRC_EXAMPLE_CHANNEL_LOGGER, server.address(), "logger", "#logs"});
  ASSERT_TRUE(alice.WaitFor(
      [](const RawLine& l) { return JoinedBy(l, "logger", "#logs"); },
      kTimeout));
  RawClient bob;
  RegisterAndJoin(server, {{&bob, "bob", "#logs"}});

  // The first to join a channel is its operator.
  alice.Send("PRIVMSG #logs :good morning");
  EXPECT_TRUE(logger.WaitForLine("#logs <@alice> good morning"))
      << logger.Stdout();
  bob.Send("PRIVMSG #logs :hi there");
  EXPECT_TRUE(logger.WaitForLine("#logs <bob> hi there")) << logger.Stdout();
  bob.Send(
      "PRIVMSG #logs :\x01"
      "ACTION waves\x01");
  EXPECT_TRUE(logger.WaitForLine("#logs * bob waves")) << logger.Stdout();
  // A private message is not the channel's.
  alice.Send("PRIVMSG logger :psst");
  alice.Send("PRIVMSG #logs :last");
  EXPECT_TRUE(logger.WaitForLine("#logs <@alice> last")) << logger.Stdout();
  EXPECT_EQ(logger.Stdout().find("psst"), std::string::npos);

  EXPECT_EQ(logger.End(), 0);
}

TEST(ExamplesTest, RelayForwardsBothWaysWithTheNickAndNeverLoops) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient alice;
  RawClient bob;
  RegisterAndJoin(server, {{&alice, "alice", "#a"}, {&bob, "bob", "#b"}});
  Example relay({IRC_EXAMPLE_RELAY, server.address(), "relayA", "#a",
                 server.address(), "relayB", "#b"});
  ASSERT_TRUE(alice.WaitFor(
      [](const RawLine& l) { return JoinedBy(l, "relayA", "#a"); }, kTimeout));
  ASSERT_TRUE(bob.WaitFor(
      [](const RawLine& l) { return JoinedBy(l, "relayB", "#b"); }, kTimeout));

  alice.Send("PRIVMSG #a :hello from a");
  EXPECT_TRUE(
      bob.WaitFor(Said("relayB", "#b", "<alice> hello from a"), kTimeout));
  bob.Send("PRIVMSG #b :hello from b");
  EXPECT_TRUE(
      alice.WaitFor(Said("relayA", "#a", "<bob> hello from b"), kTimeout));

  // Both relay clients in one channel: each sees the other's relayed line
  // and must leave it alone. A marker line from alice closes the window.
  alice.Send("JOIN #b");
  ASSERT_TRUE(alice.WaitForCommand("366", kTimeout));
  bob.Send("PRIVMSG #b :once");
  ASSERT_TRUE(alice.WaitFor(Said("relayA", "#a", "<bob> once"), kTimeout));
  alice.Send("PRIVMSG #a :marker");
  std::vector<RawLine> seen;
  ASSERT_TRUE(
      alice.WaitFor(Said("relayB", "#b", "<alice> marker"), kTimeout, &seen));
  for (const auto& l : seen) {
    if (l.command != "PRIVMSG") continue;
    EXPECT_EQ(l.Param(1).find("<relay"), std::string::npos) << l.raw;
  }

  EXPECT_EQ(relay.End(), 0);
}

}  // namespace
}  // namespace irc::testing
