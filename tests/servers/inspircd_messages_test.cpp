// A bot on a private InspIRCd: long messages and actions cut so that the
// server relays every part whole, and answers to CTCP requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/handler_subscription.hpp"
#include "servers/real_client.hpp"
#include "servers/server_fixture.hpp"
#include "support/text.hpp"

namespace irc::testing {
namespace {

// Words with multi-byte letters, n bytes at most, ending on a whole
// sequence.
std::string longText(std::size_t n) {
  std::string out = LongText(n);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) {
    out.pop_back();
  }
  return out;
}

// Reads the raw client's lines from sender to target until their texts
// (without the framing of an action) add up to want's length; the texts laid
// end to end. longest is the longest line with its CR LF.
std::string receive(RawClient& raw, const std::string& sender,
                    const std::string& target, std::size_t want, bool action,
                    std::size_t& longest) {
  std::string joined;
  longest = 0;
  while (joined.size() < want) {
    auto line = raw.WaitFor(
        [&](const RawLine& l) {
          return l.command == "PRIVMSG" && From(l, sender) &&
                 l.Param(0) == target;
        },
        kWait);
    if (!line) {
      ADD_FAILURE() << "received " << joined.size() << " of " << want;
      break;
    }
    // The line as the server sent it, with its CR LF.
    EXPECT_LE(line->raw.size() + 2, 512u) << line->raw;
    longest = std::max(longest, line->raw.size() + 2);
    std::string text = line->Param(1);
    if (action) {
      EXPECT_TRUE(text.starts_with("\x01"
                                   "ACTION ") &&
                  text.ends_with("\x01"))
          << line->raw;
      if (text.size() >= 9) text = text.substr(8, text.size() - 9);
    }
    joined += text;
  }
  return joined;
}

TEST(InspircdMessagesTest, LongMessagesArriveWholeInParts) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  Config config = NickConfig("alice");
  config.SendRate = 5;
  RealClient alice(config);
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));
  ASSERT_FALSE(c.Send("JOIN #long"));
  ASSERT_TRUE(alice.WaitFrom("packet.join", "alice", "#long"));
  bob.Send("JOIN #long");
  ASSERT_TRUE(alice.WaitForMember("#long", "bob"));

  // The WHO reply after the welcome tells the own user and host.
  ASSERT_TRUE(alice.WaitFor([&] { return !c.Host().empty(); }));
  const std::string text = longText(2000);
  std::size_t longest = 0;
  EXPECT_FALSE(c.SendMessage("#long", text));
  EXPECT_EQ(receive(bob, "alice", "#long", text.size(), false, longest), text);
  // The room is used: a line ends at most a fifth of it early.
  EXPECT_GE(longest, 400u);

  EXPECT_FALSE(c.SendAction("bob", text));
  EXPECT_EQ(receive(bob, "alice", "bob", text.size(), true, longest), text);
  EXPECT_GE(longest, 400u);
}

TEST(InspircdMessagesTest, BotAnswersCtcpRequests) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  Config config = NickConfig("alice");
  config.CTCPReplies = true;
  config.Version = "inspbot 1.0";
  RealClient alice(config);
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));

  auto answer = [&](const std::string& request) {
    bob.Send("PRIVMSG alice :\x01" + request + "\x01");
    return bob.WaitFor(
        [](const RawLine& l) {
          return l.command == "NOTICE" && From(l, "alice") &&
                 l.Param(0) == "bob";
        },
        kWait);
  };
  auto version = answer("VERSION");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Param(1), "\x01VERSION inspbot 1.0\x01");
  // A request within a second of the last answer goes unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto ping = answer("PING 12345 678");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Param(1), "\x01PING 12345 678\x01");
}

// What a bot does from start to end, through the calls made for it: it
// waits for its registration, joins, answers a command in the channel with
// Reply, answers CTCP VERSION, sends a long text that arrives whole, knows
// the topic another user set, and leaves with a reason that the others see.
TEST(InspircdMessagesTest, ABotFromRegistrationToQuit) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient bob;
  ASSERT_TRUE(RegisterAll(server.port(), {{&bob, "bob"}}));
  bob.Send("JOIN #bots");
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));
  bob.Send("TOPIC #bots :bots welcome");

  Config config = NickConfig("botty");
  config.CTCPReplies = true;
  config.SendRate = 5;
  RealClient bot(config);
  auto& c = *bot.client;
  // The bot's own handler: it sees only this client's events and runs on
  // its loop thread, so it answers through the send queue.
  auto commands = c.Handle([](Event& e, Client& from) {
    if (e.Name() == "packet.privmsg" && e.Text.starts_with("!echo ")) {
      (void)from.Reply(e, "echo: " + e.Text.substr(6));
    }
  });
  ASSERT_FALSE(c.Connect(server.address(), false));
  auto [ctx, stop] = Context::WithTimeout(nullptr, std::chrono::seconds(20));
  ASSERT_FALSE(c.WaitRegistered(ctx));
  ASSERT_FALSE(c.Send("JOIN #bots"));
  ASSERT_TRUE(bot.WaitFrom("packet.join", "botty", "#bots"));
  ASSERT_TRUE(bot.WaitFor([&] {
    auto ch = c.FindChannel("#BOTS");
    // The setter arrives in the reply after the topic's.
    return ch && ch->Topic().Text == "bots welcome" &&
           !ch->Topic().SetBy.empty();
  }));
  EXPECT_EQ(c.FindChannel("#Bots")->Topic().SetBy.rfind("bob", 0), 0u)
      << c.FindChannel("#Bots")->Topic().SetBy;

  bob.Send("PRIVMSG #bots :!echo hello there");
  auto echo = bob.WaitFor(
      [](const RawLine& l) {
        return l.command == "PRIVMSG" && From(l, "botty") &&
               l.Param(0) == "#bots";
      },
      kWait);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Param(1), "echo: hello there");

  bob.Send("PRIVMSG botty :\x01VERSION\x01");
  auto version = bob.WaitFor(
      [](const RawLine& l) {
        return l.command == "NOTICE" && From(l, "botty") && l.Param(0) == "bob";
      },
      kWait);
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->Param(1).starts_with("\x01VERSION quillet "))
      << version->Param(1);

  ASSERT_TRUE(bot.WaitFor([&] { return !c.Host().empty(); }));
  const std::string text = longText(2000);
  std::size_t longest = 0;
  EXPECT_FALSE(c.SendMessage("#bots", text));
  EXPECT_EQ(receive(bob, "botty", "#bots", text.size(), false, longest), text);

  EXPECT_FALSE(c.Quit("done for today", std::chrono::seconds(10)));
  auto quit = bob.WaitFor(
      [](const RawLine& l) { return l.command == "QUIT" && From(l, "botty"); },
      kWait);
  ASSERT_TRUE(quit);
  EXPECT_NE(quit->Param(0).find("done for today"), std::string::npos)
      << quit->raw;
}

}  // namespace
}  // namespace irc::testing
