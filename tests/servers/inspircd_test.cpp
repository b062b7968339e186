// The client library against a private InspIRCd (with Anope services where
// accounts are needed): registration, nicks, channels, messages, accounts,
// host changes, TLS and reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/query.hpp"
#include "irc/time.hpp"
#include "servers/real_client.hpp"
#include "servers/server_fixture.hpp"
#include "support/env.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kNineCaps[] = {
    "server-time",       "cap-notify",     "multi-prefix",
    "userhost-in-names", "account-notify", "away-notify",
    "extended-join",     "chghost",        "account-tag"};

// The id the event recorded for its target of this kind and name, or "".
std::string IdOf(const Recorded& r, const std::string& kind,
                 const std::string& name) {
  // The three target vectors run in parallel: index i describes the same target in each. The first
  // match wins.
  for (std::size_t i = 0; i < r.targetKinds.size(); ++i) {
    if (r.targetKinds[i] == kind && r.targetNames[i] == name) {
      return r.targetIds[i];
    }
  }
  return "";
}

// Every server line after the capability acknowledgement carries a "time"
// tag, and the event's time is that instant.
void ExpectServerTimeOnEveryPacket(const std::vector<Recorded>& events) {
  // Lines before the acknowledgement are passed over because the tag is not yet agreed on, and the
  // ACK line itself is not checked either.
  bool acked = false;
  int checked = 0;
  for (const auto& r : events) {
    const Event& e = r.event;
    if (e.Name() == "packet.cap" && e.Arg(1) == "ACK") {
      acked = true;
      continue;
    }
    // Only events of kind "packet" are held to the tag; the client's own events, such as
    // info.rejoin, do not come from a server line.
    if (!acked || e.Kind() != "packet") continue;
    auto tag = e.Tags.find("time");
    ASSERT_NE(tag, e.Tags.end()) << r.json;
    auto parsed = ParseRFC3339(tag->second);
    ASSERT_TRUE(parsed.has_value()) << tag->second;
    EXPECT_EQ(e.Time.utc, parsed->utc) << r.json;
    ++checked;
  }
  // Without this the check would pass on a recording with no ACK in it, where nothing is compared
  // at all.
  EXPECT_GT(checked, 10);
}

TEST(InspircdClientTest, RegistersWithEveryCapabilityAndLearnsItself) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RealClient alice(NickConfig("alice"));
  ASSERT_TRUE(alice.ConnectAndWaitForMotd(server.address()));
  auto& c = *alice.client;

  // CAP LS 302, then one REQ of all nine, then the ACK and END.
  auto ls = alice.Wait(
      "packet.cap", [](const Recorded& r) { return r.event.Arg(1) == "LS"; });
  ASSERT_TRUE(ls);
  auto ack = alice.Wait(
      "packet.cap", [](const Recorded& r) { return r.event.Arg(1) == "ACK"; });
  ASSERT_TRUE(ack);
  // Comparing the whole map also catches a capability that is enabled without being in the list.
  std::map<std::string, bool> expected;
  for (const char* cap : kNineCaps) expected[cap] = true;
  EXPECT_EQ(c.CapEnabled(), expected);
  EXPECT_THAT(
      c.CapsRequested(),
      UnorderedElementsAre("server-time", "cap-notify", "multi-prefix",
                           "userhost-in-names", "account-notify", "away-notify",
                           "extended-join", "chghost", "account-tag"));

  auto welcome = alice.Wait("packet.001");
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->event.Arg(0), "alice");
  EXPECT_EQ(c.Nick(), "alice");
  EXPECT_EQ(welcome->targetKinds, std::vector<std::string>{"status"});

  // The welcome asks WHO for the own nick; its reply names user and host.
  auto who = alice.Wait("packet.352", [](const Recorded& r) {
    // In a 352 reply the parameters are the own nick, the channel, the user, the host, the server
    // and then the nick, hence Arg(5) here and Arg(2) and Arg(3) below.
    return r.event.Arg(5) == "alice";
  });
  ASSERT_TRUE(who);
  ASSERT_TRUE(alice.WaitFor([&] { return !c.Host().empty(); }));
  EXPECT_EQ(c.User(), who->event.Arg(2));
  EXPECT_EQ(c.Host(), who->event.Arg(3));
  // Only the end is compared, since a server may put a tilde before a user name it could not
  // confirm.
  EXPECT_THAT(c.User(), ::testing::EndsWith("alice"));

  // Support parameters from 005.
  auto& is = c.ISupport();
  EXPECT_TRUE(is.IsChannel("#x"));
  EXPECT_FALSE(is.IsChannel("x"));
  EXPECT_EQ(is.Mode(U'@'), U'o');
  EXPECT_EQ(is.Mode(U'+'), U'v');
  // Prefix is the reverse of Mode: the letter o leads back to the sign @.
  EXPECT_EQ(is.Prefix(U'o'), U'@');
  EXPECT_TRUE(is.IsPermissionMode(U'o'));
  // A ban takes an argument as operator status does, but it gives no member a rank.
  EXPECT_FALSE(is.IsPermissionMode(U'b'));
  // The second parameter says whether the mode is being set. A limit needs its number only when
  // set, while a key takes an argument in both directions.
  EXPECT_TRUE(is.ModeTakesArgument(U'b', true));
  EXPECT_TRUE(is.ModeTakesArgument(U'k', false));
  EXPECT_TRUE(is.ModeTakesArgument(U'l', true));
  EXPECT_FALSE(is.ModeTakesArgument(U'l', false));
  EXPECT_FALSE(is.ModeTakesArgument(U'n', true));
  EXPECT_TRUE(is.Raw("CHANMODES").has_value());
  EXPECT_EQ(is.Raw("CHANTYPES").value_or(""), "#");

  ExpectServerTimeOnEveryPacket(alice.rec->All());
}

TEST(InspircdClientTest, TakenNickFallsBackToAlternativesThenDigits) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient holder;
  ASSERT_TRUE(RegisterAll(server.port(), {{&holder, "alice"}}));

  // The holder has alice, so second is refused once and moves to alice_. That leaves third with
  // both of its nicks taken, which is why it connects only after second has settled.
  RealClient second(NickConfig("alice", {"alice_", "alice__"}));
  RealClient third(NickConfig("alice", {"alice_"}));
  ASSERT_TRUE(second.Connect(server.address()));
  EXPECT_EQ(second.client->Nick(), "alice_");
  auto refused = second.Wait("packet.433");
  ASSERT_TRUE(refused);
  // The refused nick is the second parameter of 433; the first names the client itself.
  EXPECT_EQ(refused->event.Arg(1), "alice");

  // Both the nick and the only alternative are taken now.
  ASSERT_TRUE(third.Connect(server.address()));
  EXPECT_TRUE(
      std::regex_match(third.client->Nick(), std::regex("alice[0-9]{5}")))
      << third.client->Nick();
  // One refusal for alice and one for alice_; the nick with digits was accepted at the first try.
  EXPECT_EQ(third.rec->Count("packet.433"), 2u);
}

// The server pings an idle client every two seconds here and drops it when a
// ping goes unanswered until the next check: a second ping shows that the
// first was answered.
TEST(InspircdClientTest, ServerPingsAreAnswered) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd, {.pingSeconds = 2}));
  RealClient alice(NickConfig("alice", {}));
  ASSERT_TRUE(alice.Connect(server.address()));
  ASSERT_TRUE(alice.Wait("packet.ping"));
  // The predicate sees the whole recording each time and counts from the start. Twenty seconds
  // leave room for several pings at an interval of two.
  ASSERT_TRUE(alice.rec->WaitUntil(
      [](const std::vector<Recorded>& events) {
        int pings = 0;
        for (const auto& r : events) pings += r.event.Name() == "packet.ping";
        return pings >= 2;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(alice.client->Connected());
  EXPECT_EQ(alice.rec->Count("client.disconnect"), 0u);
}

// One channel session: own join and names, other users' joins, modes and the
// member order, messages to the channel and to the user, notices, away,
// nick changes, parts, kicks and quits.
TEST(InspircdClientTest, ChannelSessionKeepsMemberListInStep) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  RawClient carol;
  ASSERT_TRUE(
      alice.ConnectAlongside(server, {{&bob, "bob"}, {&carol, "carol"}}));

  // Own JOIN registers the channel; NAMES fills it with prefixes and hosts.
  ASSERT_FALSE(c.Send("JOIN #test"));
  auto join = alice.WaitFrom("packet.join", "alice", "#test");
  ASSERT_TRUE(join);
  auto channel = c.Channel("#test");
  ASSERT_TRUE(channel);
  const std::string channelId = c.TargetID(*channel);
  // The length also tells a real id from the empty string that IdOf returns for a missing target,
  // so the comparisons with IdOf below cannot pass on two empty values.
  EXPECT_EQ(channelId.size(), 24u);
  EXPECT_EQ(IdOf(*join, "channel", "#test"), channelId);
  auto names = alice.Wait("packet.366");
  ASSERT_TRUE(names);
  EXPECT_EQ(IdOf(*names, "channel", "#test"), channelId);
  auto self = alice.Member("#test", "alice");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->Prefixes, "@");
  EXPECT_EQ(self->Modes, "o");
  EXPECT_EQ(self->PrefixedNick, "@alice");
  EXPECT_FALSE(self->User.empty());
  EXPECT_FALSE(self->Host.empty());

  bob.Send("JOIN #test");
  carol.Send("JOIN #test");
  auto bobJoin = alice.WaitFrom("packet.join", "bob", "#test");
  ASSERT_TRUE(bobJoin);
  EXPECT_EQ(IdOf(*bobJoin, "channel", "#test"), channelId);
  ASSERT_TRUE(alice.WaitFrom("packet.join", "carol", "#test"));
  auto bobMember = alice.Member("#test", "bob");
  ASSERT_TRUE(bobMember);
  EXPECT_THAT(bobMember->User, ::testing::EndsWith("bob"));
  // The host in the member list must be the one that the source of bob's JOIN carried.
  EXPECT_EQ(bobMember->Host, bobJoin->event.Host);
  // alice leads as operator; bob and carol have no rank and follow by nick.
  EXPECT_THAT(alice.Members("#test"), ElementsAre("alice", "bob", "carol"));

  // Modes: the member order follows rank, then nick.
  struct ModeStep {
    // The line alice sends, the member looked at afterwards with the prefixes and prefixed nick
    // expected of it, and the whole member list in order.
    std::string line;
    std::string nick;
    std::string prefixes;
    std::string prefixed;
    std::vector<std::string> order;
  };
  // Each step builds on the one before, so they cannot be reordered. After +ov carol bob, carol
  // has o on top of her earlier v and bob has v. carol's "@+" does not place her above alice's
  // "@", since the highest prefix decides and then the nick. The last step voices alice and takes
  // her operator status, so carol leads and alice and bob, both voiced, follow by nick.
  const std::vector<ModeStep> modes = {
      {"MODE #test +v carol",
       "carol",
       "+",
       "+carol",
       {"alice", "carol", "bob"}},
      {"MODE #test +o bob", "bob", "@", "@bob", {"alice", "bob", "carol"}},
      {"MODE #test -o bob", "bob", "", "bob", {"alice", "carol", "bob"}},
      {"MODE #test +ov carol bob",
       "carol",
       "@+",
       "@carol",
       {"alice", "carol", "bob"}},
      {"MODE #test +v-o alice alice",
       "alice",
       "+",
       "+alice",
       {"carol", "alice", "bob"}},
  };
  for (const auto& step : modes) {
    SCOPED_TRACE(step.line);
    // The count is taken before sending, so the wait ends on this step's event and not on one from
    // an earlier step.
    const std::size_t before = alice.rec->Count("packet.mode");
    ASSERT_FALSE(c.Send(step.line));
    ASSERT_TRUE(alice.WaitForCount("packet.mode", before + 1));
    auto member = alice.Member("#test", step.nick);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->Prefixes, step.prefixes);
    EXPECT_EQ(member->PrefixedNick, step.prefixed);
    EXPECT_EQ(alice.Members("#test"), step.order);
  }
  // bob's voice comes from the fourth step, where the second argument belonged to the second mode
  // letter.
  EXPECT_EQ(alice.Member("#test", "bob")->Prefixes, "+");
  // alice gave up operator status in the last step and needs it back for the KICK and MODE she
  // sends further down. Her voice came first, yet the expected order is "@+".
  carol.Send("MODE #test +o alice");
  ASSERT_TRUE(alice.WaitFor(
      [&] { return alice.Member("#test", "alice")->Prefixes == "@+"; }));

  // A channel message carries the channel and the sender's prefixed nick.
  bob.Send("PRIVMSG #test :hello all");
  auto msg = alice.WaitFrom("packet.privmsg", "bob", "#test");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->targetIds, std::vector<std::string>{channelId});
  EXPECT_EQ(msg->event.Text, "hello all");
  // The tag holds the sender's prefixed nick as it stands in this channel; bob has only voice.
  EXPECT_EQ(msg->event.RenderTags.at("prefixedNick"), "+bob");

  // A private message opens a query named after the sender.
  bob.Send("PRIVMSG alice :psst");
  auto priv = alice.WaitFrom("packet.privmsg", "bob", "alice");
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->targetKinds, std::vector<std::string>{"query"});
  EXPECT_EQ(priv->targetNames, std::vector<std::string>{"bob"});
  auto query = c.Target("query", "bob");
  ASSERT_TRUE(query);
  // The id is kept to show later that a rename changes the name of the query but not its identity.
  const std::string queryId = c.TargetID(*query);
  EXPECT_EQ(priv->targetIds, std::vector<std::string>{queryId});

  carol.Send("NOTICE #test :note this");
  auto notice = alice.WaitFrom("packet.notice", "carol", "#test");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->targetIds, std::vector<std::string>{channelId});
  // carol holds both operator status and voice, and only the higher one is shown.
  EXPECT_EQ(notice->event.RenderTags.at("prefixedNick"), "@carol");

  // away-notify: the member's away state follows.
  bob.Send("AWAY :lunch");
  auto away = alice.WaitFrom("packet.away", "bob");
  ASSERT_TRUE(away);
  EXPECT_EQ(IdOf(*away, "channel", "#test"), channelId);
  EXPECT_EQ(alice.Member("#test", "bob")->Away, "lunch");
  bob.Send("AWAY");
  // Waiting for the second event matters: the first AWAY is already recorded and would satisfy a
  // wait by sender alone, before the away text is cleared.
  ASSERT_TRUE(alice.WaitForCount("packet.away", 2));
  EXPECT_EQ(alice.Member("#test", "bob")->Away, "");

  // A nick change renames the member and the query, which keeps its id.
  bob.Send("NICK robert");
  // The source of a NICK line is the old nick, while the query has its new name by the time the
  // event's targets are recorded.
  auto nick = alice.WaitFrom("packet.nick", "bob");
  ASSERT_TRUE(nick);
  EXPECT_EQ(IdOf(*nick, "channel", "#test"), channelId);
  EXPECT_EQ(IdOf(*nick, "query", "robert"), queryId);
  EXPECT_FALSE(alice.Member("#test", "bob"));
  ASSERT_TRUE(alice.Member("#test", "robert"));
  // The voice moves along with the renamed member.
  EXPECT_EQ(alice.Member("#test", "robert")->Prefixes, "+");
  EXPECT_FALSE(c.Target("query", "bob"));
  ASSERT_TRUE(c.Target("query", "robert"));
  EXPECT_EQ(c.TargetID(*c.Target("query", "robert")), queryId);

  // Another user's PART and KICK remove only that member.
  carol.Send("PART #test :bye");
  auto part = alice.WaitFrom("packet.part", "carol", "#test");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->targetIds, std::vector<std::string>{channelId});
  EXPECT_THAT(alice.Members("#test"), ElementsAre("alice", "robert"));
  carol.Send("JOIN #test");
  // carol comes back without her former status; the next KICK needs her in the list again.
  ASSERT_TRUE(alice.WaitForMember("#test", "carol"));
  ASSERT_FALSE(c.Send("KICK #test carol :out"));
  auto kick = alice.Wait("packet.kick");
  ASSERT_TRUE(kick);
  EXPECT_EQ(IdOf(*kick, "channel", "#test"), channelId);
  EXPECT_THAT(alice.Members("#test"), ElementsAre("alice", "robert"));

  // A QUIT reaches the channel and the query.
  bob.Send("QUIT :gone");
  // The raw client is still called bob here, but the server has known it as robert since the NICK
  // above.
  auto quit = alice.WaitFrom("packet.quit", "robert");
  ASSERT_TRUE(quit);
  EXPECT_EQ(IdOf(*quit, "channel", "#test"), channelId);
  EXPECT_EQ(IdOf(*quit, "query", "robert"), queryId);
  EXPECT_THAT(alice.Members("#test"), ElementsAre("alice"));
  // The quit removes the member but leaves the query open, still under the last nick.
  EXPECT_TRUE(c.Target("query", "robert"));

  // Being kicked takes the channel out of the registry.
  carol.Send("JOIN #test");
  ASSERT_TRUE(alice.WaitForMember("#test", "carol"));
  ASSERT_FALSE(c.Send("MODE #test +o carol"));
  // carol must hold operator status before she can kick alice, so the test waits until the mode
  // has taken effect.
  ASSERT_TRUE(alice.WaitFor(
      [&] { return alice.Member("#test", "carol")->Prefixes == "@"; }));
  carol.Send("KICK #test alice :your turn");
  ASSERT_TRUE(alice.WaitFor([&] { return !c.Channel("#test"); }));
  // The pointer taken at the start keeps the channel object alive after the registry has let it
  // go, and the object itself records that it was left.
  EXPECT_TRUE(channel->Parted());

  // Leaving takes it out as well.
  ASSERT_FALSE(c.Send("JOIN #other"));
  ASSERT_TRUE(alice.WaitFor([&] { return c.Channel("#other") != nullptr; }));
  ASSERT_FALSE(c.Send("PART #other"));
  auto ownPart = alice.WaitFrom("packet.part", "alice", "#other");
  ASSERT_TRUE(ownPart);
  // The channel is no longer a target of the client's own PART, so the event goes to the status
  // instead.
  EXPECT_EQ(ownPart->targetKinds, std::vector<std::string>{"status"});
  EXPECT_FALSE(c.Channel("#other"));

  ExpectServerTimeOnEveryPacket(alice.rec->All());
}

// What a joined channel keeps of itself, set by another user: the topic with
// its setter and time, the modes with their parameters, the creation time;
// and the lookup of the channel in another letter case under the server's
// case mapping.
TEST(InspircdClientTest, ChannelKeepsTopicAndModesAndIsFoundInAnyCase) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));
  // bob makes the channel and holds its operator status.
  bob.Send("JOIN #[State]");
  // bob's join has to be finished before alice sends hers, or she might create the channel and
  // hold its operator status in his place.
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));
  ASSERT_FALSE(c.Send("JOIN #[State]"));
  ASSERT_TRUE(alice.Wait("packet.366"));
  auto channel = c.Channel("#[State]");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->Topic().Text, "");

  bob.Send("TOPIC #[State] :state of things");
  auto topic = alice.WaitFrom("packet.topic", "bob", "#[State]");
  ASSERT_TRUE(topic);
  // The event is shown on the status although it updates the channel's topic.
  EXPECT_EQ(topic->targetKinds, std::vector<std::string>{"status"});
  // This is a copy, so the later checks against the creation time use the topic as it was at this
  // moment.
  ChannelTopic t = channel->Topic();
  EXPECT_EQ(t.Text, "state of things");
  EXPECT_EQ(t.SetBy, "bob!" + topic->event.User + "@" + topic->event.Host);
  // The setting time is kept in whole seconds while the event's time may be finer, so the latter
  // is rounded down before the comparison.
  EXPECT_EQ(t.SetAt,
            std::chrono::floor<std::chrono::seconds>(topic->event.Time.utc));

  bob.Send("MODE #[State] +k secret");
  ASSERT_TRUE(alice.WaitFrom("packet.mode", "bob", "#[State]"));
  EXPECT_EQ(channel->Modes().Param('k'), "secret");
  // So far the modes are known only from changes seen since the join. Listed turns true once the
  // 324 reply has given the whole set, as checked below.
  EXPECT_FALSE(channel->Modes().Listed);
  bob.Send("MODE #[State] +b *!*@banned.example");
  // The second mode event is the ban; the first was the key.
  ASSERT_TRUE(alice.WaitForCount("packet.mode", 2));

  // The whole set and the creation time, asked for.
  ASSERT_FALSE(c.Send("MODE #[State]"));
  auto listed = alice.Wait("packet.324");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(alice.Wait("packet.329"));
  ChannelModes m = channel->Modes();
  EXPECT_TRUE(m.Listed);
  // bob set only k himself; n and t were already on the channel, and the reply is what makes them
  // known. The ban and operator status are missing because a list entry and a member's rank are
  // not modes of the channel itself.
  EXPECT_EQ(m.String(), "+knt") << listed->json;
  EXPECT_EQ(m.Param('k'), "secret");
  EXPECT_FALSE(m.Has('b'));
  EXPECT_FALSE(m.Has('o'));
  ASSERT_TRUE(channel->Created());
  // A channel cannot be younger than its topic, and the lower bound of five minutes rules out a
  // time that was misread or left at zero.
  EXPECT_LE(*channel->Created(), *t.SetAt);
  EXPECT_GT(*channel->Created(), *t.SetAt - std::chrono::minutes(5));

  // The topic asked for: the setter as the server names it in 333.
  ASSERT_FALSE(c.Send("TOPIC #[State]"));
  auto whoTime = alice.Wait("packet.333");
  ASSERT_TRUE(whoTime);
  t = channel->Topic();
  EXPECT_EQ(t.Text, "state of things");
  // 333 carries the own nick, the channel, the setter and the time. A server may name the setter
  // by nick alone or by full mask, so below only the beginning is fixed.
  EXPECT_EQ(t.SetBy, whoTime->event.Arg(2));
  EXPECT_THAT(t.SetBy, ::testing::StartsWith("bob"));
  EXPECT_EQ(t.SetAt,
            std::chrono::floor<std::chrono::seconds>(topic->event.Time.utc));

  bob.Send("MODE #[State] -k secret");
  // The third event is the removal of the key. The modes learned from the listing must survive it,
  // leaving n and t.
  ASSERT_TRUE(alice.WaitForCount("packet.mode", 3));
  EXPECT_EQ(channel->Modes().String(), "+nt");

  // The server's case mapping decides what another case finds.
  const std::string mapping = c.ISupport().Raw("CASEMAPPING").value_or("");
  EXPECT_EQ(c.FindChannel("#[STATE]"), channel);
  // Channel wants the exact spelling; only FindChannel applies the case mapping.
  EXPECT_EQ(c.Channel("#[STATE]"), nullptr);
  // Under rfc1459 the brackets [ and ] are the upper case of { and }, so #{state} is the same
  // channel as #[State]. Under ascii only letters have two cases, and the two names differ.
  if (mapping == "ascii") {
    EXPECT_EQ(c.FindChannel("#{state}"), nullptr);
  } else {
    EXPECT_EQ(mapping, "rfc1459");
    EXPECT_EQ(c.FindChannel("#{state}"), channel);
  }
  bob.Send("PRIVMSG alice :hi");
  ASSERT_TRUE(alice.WaitFrom("packet.privmsg", "bob", "alice"));
  ASSERT_TRUE(c.FindQuery("BOB"));
  EXPECT_EQ(c.FindQuery("BOB")->Name(), "bob");
}

TEST(InspircdClientTest, AccountsFromNickServReachMembersAndMessages) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd, {.anope = true}));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  RawClient carol;
  ASSERT_TRUE(
      alice.ConnectAlongside(server, {{&bob, "bob"}, {&carol, "carol"}}));
  ASSERT_FALSE(c.Send("JOIN #acc"));
  ASSERT_TRUE(alice.Wait("packet.366"));
  bob.Send("JOIN #acc");
  ASSERT_TRUE(alice.WaitForMember("#acc", "bob"));
  EXPECT_EQ(alice.Member("#acc", "bob")->Account, "");

  // account-notify: bob logs in while in the channel.
  bob.Send("PRIVMSG NickServ :REGISTER Xq7pass01 bob@example.com");
  // Registering logs bob in at once, under an account named after his nick. alice learns of it
  // through an ACCOUNT line, without bob joining again.
  auto account = alice.WaitFrom("packet.account", "bob");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->event.Arg(0), "bob");
  EXPECT_EQ(IdOf(*account, "channel", "#acc"), c.TargetID(*c.Channel("#acc")));
  EXPECT_EQ(alice.Member("#acc", "bob")->Account, "bob");

  // account-tag on messages.
  bob.Send("PRIVMSG #acc :tagged");
  auto msg = alice.WaitFrom("packet.privmsg", "bob", "#acc");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->event.Tags.at("account"), "bob");

  // extended-join: carol logs in first and joins with her account.
  carol.Send("PRIVMSG NickServ :REGISTER Zr8pass02 carol@example.com");
  // carol must be logged in before she joins. Otherwise her JOIN would carry no account and the
  // check of its second parameter would fail.
  ASSERT_TRUE(carol.WaitForCommand("900", kWait));
  carol.Send("JOIN #acc");
  auto join = alice.WaitFrom("packet.join", "carol", "#acc");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->event.Arg(1), "carol");
  auto member = alice.Member("#acc", "carol");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->Account, "carol");
  // carol's join leaves the accounts of the other members as they were.
  EXPECT_EQ(alice.Member("#acc", "bob")->Account, "bob");
  EXPECT_EQ(alice.Member("#acc", "alice")->Account, "");
}

TEST(InspircdClientTest, ChangedHostsReachMembersQueriesAndOwnState) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));
  ASSERT_FALSE(c.Send("JOIN #h"));
  ASSERT_TRUE(alice.Wait("packet.366"));
  bob.Send("JOIN #h");
  bob.Send("PRIVMSG alice :hi");
  // The private message opens the query, so the host change below has both a member and a query to
  // update.
  ASSERT_TRUE(alice.WaitFrom("packet.privmsg", "bob", "alice"));
  ASSERT_TRUE(alice.WaitForMember("#h", "bob"));
  // CHGHOST announces the user and the host together. The user is remembered here to show that a
  // change of host alone leaves it intact.
  const std::string bobUser = alice.Member("#h", "bob")->User;

  bob.Send("OPER " + server.operName() + " " + server.operPassword());
  // The server accepts the CHGHOST command only from an operator, and 381 confirms that status.
  ASSERT_TRUE(bob.WaitForCommand("381", kWait));
  bob.Send("CHGHOST bob bob.changed");
  auto chg = alice.WaitFrom("packet.chghost", "bob");
  ASSERT_TRUE(chg);
  EXPECT_EQ(chg->event.Arg(1), "bob.changed");
  EXPECT_FALSE(IdOf(*chg, "channel", "#h").empty());
  EXPECT_FALSE(IdOf(*chg, "query", "bob").empty());
  auto member = alice.Member("#h", "bob");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->Host, "bob.changed");
  EXPECT_EQ(member->User, bobUser);
  // Target returns the general type, so the cast is needed to reach Partner. It gives null if the
  // target is something other than a Query.
  auto query = std::dynamic_pointer_cast<Query>(c.Target("query", "bob"));
  ASSERT_TRUE(query);
  EXPECT_EQ(query->Partner().Host, "bob.changed");
  EXPECT_EQ(query->Partner().User, bobUser);

  ASSERT_FALSE(
      c.Send("OPER " + server.operName() + " " + server.operPassword()));
  ASSERT_TRUE(alice.Wait("packet.381"));
  const std::string ownUser = c.User();
  ASSERT_FALSE(c.Send("CHGHOST alice own.changed"));
  // The client's own host is polled because the change comes back from the server some time after
  // the command is sent.
  ASSERT_TRUE(alice.WaitFor([&] { return c.Host() == "own.changed"; }));
  EXPECT_EQ(c.User(), ownUser);
  EXPECT_EQ(alice.Member("#h", "alice")->Host, "own.changed");
}

TEST(InspircdClientTest, RegistersOverTlsWithTheServersCertificate) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd, {.tls = true}));
  ASSERT_NE(server.tlsPort(), 0);
  // OpenSSL reads this variable for its default trusted certificates, which is how the client
  // comes to accept the private server. The optional allows the setting to be ended before the end
  // of the test.
  std::optional<test::ScopedEnv> certFile(std::in_place, "SSL_CERT_FILE",
                                          server.caFile());
  RealClient alice(NickConfig("alice"));
  auto connected =
      alice.Connect("localhost:" + std::to_string(server.tlsPort()), true);
  // Ended before the assertion, so the variable is restored right after the attempt whether or not
  // it succeeded.
  certFile.reset();
  ASSERT_TRUE(connected);
  EXPECT_EQ(alice.client->Nick(), "alice");
  ASSERT_FALSE(alice.client->Send("JOIN #secure"));
  ASSERT_TRUE(alice.WaitForMember("#secure", "alice"));
}

TEST(InspircdClientTest, ReconnectionRejoinsEveryChannelAndRefillsMembers) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}, "packet.376"));
  bob.Send("JOIN #a,#b");
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));
  ASSERT_FALSE(c.Send("JOIN #a,#b"));
  // Both lists must show alice and bob before the connection is cut, or the checks on the refilled
  // lists would prove little.
  ASSERT_TRUE(alice.WaitFor([&] {
    return alice.Members("#a").size() == 2 && alice.Members("#b").size() == 2;
  }));
  auto a = c.Channel("#a");
  auto b = c.Channel("#b");
  ASSERT_TRUE(a && b);
  const std::string idA = c.TargetID(*a);
  const std::string idB = c.TargetID(*b);
  // The first connection's rejoin had no channel yet.
  auto first = alice.Wait("info.rejoin");
  ASSERT_TRUE(first);
  // With no channel to rejoin, the event has the status as its only target.
  EXPECT_EQ(first->targetKinds, std::vector<std::string>{"status"});

  ASSERT_FALSE(c.Disconnect());
  ASSERT_TRUE(alice.Wait("client.disconnect"));
  // Once bob sees the QUIT, the server has dropped alice. She is then gone from #a, and bob's PART
  // leaves it empty.
  ASSERT_TRUE(bob.WaitForCommand("QUIT", kWait));
  // While alice is away bob leaves #a: the refilled list must not keep him.
  bob.Send("PART #a");
  ASSERT_TRUE(bob.WaitForCommand("PART", kWait));

  // The recording runs on across connections, so the joins of the second are counted from this
  // number.
  const std::size_t joinsBefore = alice.rec->Count("packet.join");
  ASSERT_FALSE(c.Connect(server.address(), false));
  // Both connections record an info.rejoin. Two targets mark the second one, as the first had the
  // status alone.
  auto rejoin = alice.Wait("info.rejoin", [](const Recorded& r) {
    return r.targetKinds.size() == 2;
  });
  ASSERT_TRUE(rejoin);
  EXPECT_THAT(rejoin->targetNames, ElementsAre("#a", "#b"));
  EXPECT_THAT(rejoin->targetIds, ElementsAre(idA, idB));
  // bob can see only the join to #b, as he has left #a.
  ASSERT_TRUE(bob.WaitFor(
      [](const RawLine& l) {
        return l.command == "JOIN" && From(l, "alice") && l.Param(0) == "#b";
      },
      kWait));
  ASSERT_TRUE(alice.WaitForCount("packet.join", joinsBefore + 2));
  // Two of the four ended the lists of the first connection and two those of the rejoin. Only
  // after the last are the refilled member lists complete.
  ASSERT_TRUE(alice.WaitForCount("packet.366", 4));
  // Reconnecting reuses the channel objects and their ids, so pointers taken before the break
  // remain the registered ones.
  EXPECT_EQ(c.Channel("#a"), a);
  EXPECT_EQ(c.Channel("#b"), b);
  EXPECT_EQ(c.TargetID(*c.Channel("#a")), idA);
  EXPECT_THAT(alice.Members("#a"), ElementsAre("alice"));
  EXPECT_THAT(alice.Members("#b"), UnorderedElementsAre("alice", "bob"));
  // alice created #a anew and is its operator again; #b lived on with bob.
  EXPECT_EQ(alice.Member("#a", "alice")->Prefixes, "@");
  EXPECT_EQ(alice.Member("#b", "alice")->Prefixes, "");
}

// A client that waits for its registration may join at once: the JOIN is
// not refused as coming before the welcome. Its Quit reason reaches the
// channel, and the server's close ends the wait well before the bound.
TEST(InspircdClientTest, WaitRegisteredThenJoinAndQuitWithAReason) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient bob;
  ASSERT_TRUE(RegisterAll(server.port(), {{&bob, "bob"}}));
  bob.Send("JOIN #wait");
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));

  RealClient alice(NickConfig("alice"));
  auto& c = *alice.client;
  ASSERT_FALSE(c.Connect(server.address(), false));
  auto [waitCtx, stop] =
      Context::WithTimeout(nullptr, std::chrono::seconds(20));
  // The context bounds the wait to twenty seconds, so a registration that never completes fails
  // the test instead of hanging it.
  ASSERT_FALSE(c.WaitRegistered(waitCtx));
  EXPECT_TRUE(c.Registered());
  ASSERT_FALSE(c.Send("JOIN #wait"));
  ASSERT_TRUE(bob.WaitFor(
      [](const RawLine& l) {
        return l.command == "JOIN" && From(l, "alice") && l.Param(0) == "#wait";
      },
      kWait));
  ASSERT_TRUE(alice.WaitFrom("packet.join", "alice", "#wait"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Quit("off to lunch", std::chrono::seconds(10)));
  // Quit was given ten seconds. Returning in under eight shows that the server's close ended the
  // wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_FALSE(c.Registered());
  auto quit = bob.WaitFor(
      [](const RawLine& l) { return l.command == "QUIT" && From(l, "alice"); },
      kWait);
  ASSERT_TRUE(quit);
  // A server may put text of its own before the reason, so only the reason is looked for.
  EXPECT_THAT(quit->Param(0), ::testing::HasSubstr("off to lunch"));
  EXPECT_TRUE(alice.Wait("client.disconnect"));
}

}  // namespace
}  // namespace irc::testing
