// The client library against a private ngIRCd, which offers a single
// capability and a longer PREFIX, and splits lines at a bare CR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/error.hpp"
#include "servers/real_client.hpp"
#include "servers/server_fixture.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;

// Runs the client against a freshly started ngIRCd in each test, with alice as the real client
// under test and bob as a raw connection that acts on her channel or watches it. Sent commands
// take effect only once the server answers, so each step waits for the matching event or reply
// before it checks the client's state. The tests follow a session from capability negotiation to
// bob's quit, then name comparison and channel modes, then the refusal of lines with embedded
// breaks.
TEST(NgircdClientTest, SingleCapabilitySessionWithLongPrefix) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kNgircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));

  // Argument 1 of a CAP event is the subcommand, so this passes over other CAP replies such as LS
  // and stops at the acknowledgement.
  auto ack = alice.Wait(
      "packet.cap", [](const Recorded& r) { return r.event.Arg(1) == "ACK"; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(c.CapsRequested(), std::vector<std::string>{"multi-prefix"});
  EXPECT_EQ(c.CapEnabled(),
            (std::map<std::string, bool>{{"multi-prefix", true}}));
  EXPECT_EQ(c.Nick(), "alice");
  ASSERT_TRUE(alice.WaitFor([&] { return !c.Host().empty(); }));
  EXPECT_EQ(c.User(), "~alice");

  auto& is = c.ISupport();
  // PREFIX arrives in a 005 line after the welcome, so it may not be there yet; the reference is
  // re-read until it is.
  ASSERT_TRUE(alice.WaitFor([&] { return is.Raw("PREFIX").has_value(); }));
  EXPECT_EQ(is.Raw("PREFIX").value_or(""), "(qaohv)~&@%+");
  // Letters and symbols pair up by position: in "(qaohv)~&@%+" the third letter, o, belongs to the
  // third symbol, @.
  const std::vector<std::pair<char32_t, char32_t>> prefixes = {
      {U'~', U'q'}, {U'&', U'a'}, {U'@', U'o'}, {U'%', U'h'}, {U'+', U'v'}};
  for (auto [prefix, mode] : prefixes) {
    EXPECT_EQ(is.Mode(prefix), mode);
    EXPECT_TRUE(is.IsPermissionMode(mode));
  }
  EXPECT_TRUE(is.IsChannel("#c"));

  // The creator of a channel is its operator.
  ASSERT_FALSE(c.Send("JOIN #c"));
  // 366 ends the names list, so the member list is complete from here on.
  ASSERT_TRUE(alice.Wait("packet.366"));
  auto channel = c.Channel("#c");
  ASSERT_TRUE(channel);
  // Kept so that bob's later join, message and part can be shown to point at this same channel.
  const std::string id = c.TargetID(*channel);
  auto self = alice.Member("#c", "alice");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Prefixes, "@");
  EXPECT_EQ(self->PrefixedNick, "@alice");

  bob.Send("JOIN #c");
  auto join = alice.WaitFrom("packet.join", "bob", "#c");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->targetIds, std::vector<std::string>{id});
  ASSERT_TRUE(alice.Member("#c", "bob"));
  EXPECT_EQ(alice.Member("#c", "bob")->User, "~bob");

  for (const char* mode : {"+v", "+o"}) {
    SCOPED_TRACE(mode);
    // Counted before sending, so the event for +v cannot satisfy the wait for +o.
    const std::size_t before = alice.rec->Count("packet.mode");
    ASSERT_FALSE(c.Send(std::string("MODE #c ") + mode + " bob"));
    ASSERT_TRUE(alice.WaitForCount("packet.mode", before + 1));
  }
  auto opped = alice.Member("#c", "bob");
  ASSERT_TRUE(opped);
  // Prefixes are ordered by rank, not by time of grant: +v came first, yet the result is "@+".
  // PrefixedNick shows just the highest, "@".
  EXPECT_EQ(opped->Prefixes, "@+");
  EXPECT_EQ(opped->PrefixedNick, "@bob");
  EXPECT_THAT(alice.Members("#c"), ElementsAre("alice", "bob"));

  bob.Send("PRIVMSG #c :hello");
  auto msg = alice.WaitFrom("packet.privmsg", "bob", "#c");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->targetIds, std::vector<std::string>{id});
  EXPECT_EQ(msg->event.RenderTags.at("prefixedNick"), "@bob");
  bob.Send("PRIVMSG alice :private");
  auto priv = alice.WaitFrom("packet.privmsg", "bob", "alice");
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->targetKinds, std::vector<std::string>{"query"});
  // A private message is filed under its sender, bob, not under alice, to whom it was addressed.
  EXPECT_EQ(priv->targetNames, std::vector<std::string>{"bob"});

  // ngIRCd writes "PART #c :" for a part without a reason.
  bob.Send("PART #c");
  auto part = alice.WaitFrom("packet.part", "bob", "#c");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->targetIds, std::vector<std::string>{id});
  EXPECT_THAT(alice.Members("#c"), ElementsAre("alice"));

  bob.Send("JOIN #c");
  ASSERT_TRUE(alice.WaitForMember("#c", "bob"));
  bob.Send("QUIT :later");
  auto quit = alice.WaitFrom("packet.quit", "bob");
  ASSERT_TRUE(quit);
  // A QUIT names no channel. Its targets are the places where alice knows bob: the shared channel
  // and the query opened by his private message.
  EXPECT_THAT(quit->targetNames, ElementsAre("#c", "bob"));
  EXPECT_THAT(alice.Members("#c"), ElementsAre("alice"));
  EXPECT_TRUE(channel == c.Channel("#c"));
}

// ngIRCd ends a line at a bare CR, so a CR inside user text would smuggle a
// second command; the library must refuse such a line without sending it.
// ngIRCd compares names as ASCII: brackets are not letters of another case
// there. Another user's topic and limit reach the channel's state.
TEST(NgircdClientTest, AsciiCaseMappingAndChannelState) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kNgircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));
  bob.Send("JOIN #[Ng]");
  // Bob must be in first, since the creator becomes operator and he sets the mode below. Without
  // this wait the two connections could race.
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));
  ASSERT_FALSE(c.Send("JOIN #[Ng]"));
  ASSERT_TRUE(alice.Wait("packet.366"));
  auto channel = c.Channel("#[Ng]");
  ASSERT_TRUE(channel);

  EXPECT_EQ(c.ISupport().Raw("CASEMAPPING").value_or(""), "ascii");
  EXPECT_EQ(c.ISupport().Casemap(), isupport::CaseMapping::kAscii);
  EXPECT_EQ(c.FindChannel("#[NG]"), channel);
  // Under rfc1459 mapping, [ and { would be the same letter and this lookup would find the
  // channel. Under ascii only A-Z fold, so "#[NG]" matches and "#{ng}" does not.
  EXPECT_EQ(c.FindChannel("#{ng}"), nullptr);

  bob.Send("TOPIC #[Ng] :ascii only");
  auto topic = alice.WaitFrom("packet.topic", "bob", "#[Ng]");
  ASSERT_TRUE(topic);
  EXPECT_EQ(channel->Topic().Text, "ascii only");
  EXPECT_THAT(channel->Topic().SetBy, ::testing::StartsWith("bob!"));
  bob.Send("MODE #[Ng] +l 5");
  ASSERT_TRUE(alice.WaitFrom("packet.mode", "bob", "#[Ng]"));
  EXPECT_EQ(channel->Modes().Param('l'), "5");
  // MODE without arguments asks for the current modes. The 324 reply marks them as listed and must
  // leave the limit at 5.
  ASSERT_FALSE(c.Send("MODE #[Ng]"));
  auto listed = alice.Wait("packet.324");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(channel->Modes().Listed);
  EXPECT_TRUE(channel->Modes().Has('l')) << listed->json;
  EXPECT_EQ(channel->Modes().Param('l'), "5") << listed->json;
}

TEST(NgircdClientTest, LineWithInnerLineBreakIsRefusedAndNothingLeaks) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kNgircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));
  bob.Send("JOIN #c");
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));
  ASSERT_FALSE(c.Send("JOIN #c"));
  // Alice's JOIN is awaited before any lines are collected, because the loop at the end fails on
  // any line from her that is not a PRIVMSG.
  ASSERT_TRUE(bob.WaitFor(
      [](const RawLine& l) { return l.command == "JOIN" && From(l, "alice"); },
      kWait));

  // The NUL case needs its explicit length of 19 (14 up to "hi", 1 NUL, 4 for QUIT); built from
  // the pointer alone, the string would end at "hi".
  const std::vector<std::string> smuggling = {
      "PRIVMSG #c :hi\rQUIT", "PRIVMSG #c :hi\nQUIT", "PRIVMSG #c :hi\r\nQUIT",
      std::string("PRIVMSG #c :hi\0QUIT", 19)};
  for (const auto& line : smuggling) {
    // The size is printed because the line holds control characters; it is 20 for the CR LF case
    // and 19 for the others.
    EXPECT_EQ(c.Send(line), ErrInvalidLine) << line.size();
  }
  EXPECT_TRUE(c.Connected());
  ASSERT_FALSE(c.Send("PRIVMSG #c :after"));

  std::vector<RawLine> seen;
  // "after" serves as an end marker: one connection keeps its order, so anything leaked from the
  // refused lines would reach bob before it.
  auto after = bob.WaitFor(
      [](const RawLine& l) {
        return l.command == "PRIVMSG" && l.Param(1) == "after";
      },
      kWait, &seen);
  ASSERT_TRUE(after);
  for (const auto& l : seen) {
    // A smuggled QUIT would show here as a line from alice with another command; a message cut off
    // at the break would show as "hi" below.
    EXPECT_FALSE(From(l, "alice") && l.command != "PRIVMSG") << l.raw;
    EXPECT_NE(l.Param(1), "hi") << l.raw;
  }
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(alice.rec->Count("client.disconnect"), 0u);
}

}  // namespace
}  // namespace irc::testing
