// The client library against a private ircd-hybrid, which offers seven of
// the nine capabilities the client asks for (no server-time, no
// account-tag), a short PREFIX without owner or admin, and sets +nt itself
// on a new channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "servers/real_client.hpp"
#include "servers/server_fixture.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;

TEST(HybridClientTest, SevenCapabilitySessionWithShortPrefix) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kHybrid));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));

  // The first parameter of a CAP reply is the client's own name, so the subcommand is Arg(1).
  auto ack = alice.Wait(
      "packet.cap", [](const Recorded& r) { return r.event.Arg(1) == "ACK"; });
  ASSERT_TRUE(ack);
  // In name order, as the client lists them.
  const std::vector<std::string> offered = {
      "account-notify", "away-notify",  "cap-notify",       "chghost",
      "extended-join",  "multi-prefix", "userhost-in-names"};
  EXPECT_EQ(c.CapsRequested(), offered);
  // The maps are compared whole: a capability the server does not offer must be absent, not just
  // false.
  std::map<std::string, bool> enabled;
  for (const auto& cap : offered) enabled[cap] = true;
  EXPECT_EQ(c.CapEnabled(), enabled);
  EXPECT_EQ(c.Nick(), "alice");
  ASSERT_TRUE(alice.WaitFor([&] { return !c.Host().empty(); }));
  // Without an ident reply the user name gets a tilde.
  EXPECT_EQ(c.User(), "~alice");

  auto& is = c.ISupport();
  // Only CHANMODES is waited for; the PREFIX check below relies on it having arrived by then.
  ASSERT_TRUE(alice.WaitFor([&] { return is.Raw("CHANMODES").has_value(); }));
  EXPECT_EQ(is.Raw("PREFIX").value_or(""), "(ohv)@%+");
  const std::vector<std::pair<char32_t, char32_t>> prefixes = {
      {U'@', U'o'}, {U'%', U'h'}, {U'+', U'v'}};
  for (auto [prefix, mode] : prefixes) {
    EXPECT_EQ(is.Mode(prefix), mode);
    EXPECT_TRUE(is.IsPermissionMode(mode));
  }
  // Mode gives 0 for a prefix that the server's PREFIX does not list.
  EXPECT_EQ(is.Mode(U'~'), 0u);
  EXPECT_EQ(is.Mode(U'&'), 0u);
  // The groups are list modes, modes with a parameter both ways, modes with one only when set, and
  // modes without. So b and k take an argument even when removed, l only when the second parameter
  // says it is being set, and n not at all.
  EXPECT_EQ(is.Raw("CHANMODES").value_or(""), "Ibe,k,l,CKLMNOQRSTVZcimnprstz");
  EXPECT_TRUE(is.ModeTakesArgument(U'b', false));
  EXPECT_TRUE(is.ModeTakesArgument(U'k', false));
  EXPECT_TRUE(is.ModeTakesArgument(U'l', true));
  EXPECT_FALSE(is.ModeTakesArgument(U'l', false));
  EXPECT_FALSE(is.ModeTakesArgument(U'n', true));
  EXPECT_TRUE(is.IsChannel("#c"));
  EXPECT_FALSE(is.IsChannel("&c"));

  // The creator of a channel is its operator; the server then sets +nt.
  ASSERT_FALSE(c.Send("JOIN #c"));
  ASSERT_TRUE(alice.Wait("packet.366"));
  auto channel = c.Channel("#c");
  ASSERT_TRUE(channel);
  // Later events are compared with this id to show that they were recorded for this same channel.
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
  EXPECT_EQ(alice.Member("#c", "bob")->Prefixes, "");

  // The wait matches the mode text, so the second round cannot be satisfied by the event of the
  // first.
  for (const char* mode : {"+v", "+o"}) {
    SCOPED_TRACE(mode);
    ASSERT_FALSE(c.Send(std::string("MODE #c ") + mode + " bob"));
    ASSERT_TRUE(alice.Wait("packet.mode", [&](const Recorded& r) {
      return r.event.Arg(0) == "#c" && r.event.Arg(1) == mode;
    }));
  }
  auto opped = alice.Member("#c", "bob");
  ASSERT_TRUE(opped);
  // Voice was granted before operator status, yet the prefixes stand in rank order, and the
  // prefixed nick shows only the highest.
  EXPECT_EQ(opped->Prefixes, "@+");
  EXPECT_EQ(opped->PrefixedNick, "@bob");
  EXPECT_THAT(alice.Members("#c"), ElementsAre("alice", "bob"));

  // With multi-prefix, NAMES lists every prefix of a member.
  ASSERT_FALSE(c.Send("NAMES #c"));
  // The first 366 ended the names list of alice's own join, so the reply to this request is the
  // second.
  ASSERT_TRUE(alice.WaitForCount("packet.366", 2));
  opped = alice.Member("#c", "bob");
  ASSERT_TRUE(opped);
  EXPECT_EQ(opped->Prefixes, "@+");
  EXPECT_EQ(alice.Member("#c", "alice")->Prefixes, "@");

  bob.Send("PRIVMSG #c :hello");
  auto msg = alice.WaitFrom("packet.privmsg", "bob", "#c");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->targetIds, std::vector<std::string>{id});
  EXPECT_EQ(msg->event.RenderTags.at("prefixedNick"), "@bob");
  bob.Send("PRIVMSG alice :private");
  auto priv = alice.WaitFrom("packet.privmsg", "bob", "alice");
  ASSERT_TRUE(priv);
  // A message addressed to alice is filed under its sender, so the query is named bob.
  EXPECT_EQ(priv->targetKinds, std::vector<std::string>{"query"});
  EXPECT_EQ(priv->targetNames, std::vector<std::string>{"bob"});

  bob.Send("PART #c");
  auto part = alice.WaitFrom("packet.part", "bob", "#c");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->targetIds, std::vector<std::string>{id});
  EXPECT_THAT(alice.Members("#c"), ElementsAre("alice"));

  bob.Send("JOIN #c");
  // bob parted above and has to be a member again for his quit to reach the channel.
  ASSERT_TRUE(alice.WaitForMember("#c", "bob"));
  bob.Send("QUIT :later");
  auto quit = alice.WaitFrom("packet.quit", "bob");
  ASSERT_TRUE(quit);
  // The order counts here: the channel first, then the query that the private message opened.
  EXPECT_THAT(quit->targetNames, ElementsAre("#c", "bob"));
  EXPECT_THAT(alice.Members("#c"), ElementsAre("alice"));
  // After all the joins and leaves of bob, the lookup still gives the object obtained at the
  // start.
  EXPECT_TRUE(channel == c.Channel("#c"));
}

}  // namespace
}  // namespace irc::testing
