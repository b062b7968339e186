// The engine's own joins and parts, WHO and CHGHOST, and the routing of
// membership events into channels, queries and the status target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_engine_fixture.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests script membership lines and check two things after each: which targets the event was
// routed to, as kept in the Recorded that Feed returns, and what the channel's user list holds.
// StartWelcomed comes first, as the client must know its own nick to tell its joins, parts and
// kicks from those of others. Feed waits for the handlers, so the state can be read directly
// afterwards. An event that finds no channel or query is expected on the status target.
// ExpectNothingSent and ExpectNothingQueued check that the engine wrote no line of its own in
// response.
class MembershipTest : public EngineTest {
 protected:
  // The nicks come in the list's own order, so the tests also check sorting. An unregistered
  // channel gives an empty result just like an empty list; tests that care about the difference
  // ask for the channel itself.
  std::vector<std::string> Members(const std::string& channel) {
    std::vector<std::string> nicks;
    auto ch = client->Channel(channel);
    if (!ch) return nicks;
    for (const list::User& u : ch->UserList().Users()) nicks.push_back(u.Nick);
    return nicks;
  }

  // Fails unless nothing was queued: a line queued afterwards must be the
  // next one the server reads, as the send queue keeps its order.
  void ExpectNothingQueued() {
    client->SendQueued("PING :queued");
    EXPECT_EQ(server.ReadLine(), "PING :queued");
  }
};

TEST_F(MembershipTest, OwnJoinRegistersChannel) {
  StartWelcomed();
  Recorded r = Feed(":Me!u@h JOIN #a", "packet.join");
  auto channel = client->Channel("#a");
  ASSERT_TRUE(channel);
  // An assertion rather than an expectation, since the lines below index the first target.
  ASSERT_THAT(r.targetNames, ElementsAre("#a"));
  EXPECT_EQ(r.event.Targets()[0], channel);
  EXPECT_EQ(r.targetIds[0], client->TargetID(*channel));
  EXPECT_FALSE(r.targetIds[0].empty());
  EXPECT_THAT(Members("#a"), ElementsAre("Me"));
  // Joining must not make the client ask the server for anything; the PONG has to be the next line
  // it writes.
  ExpectNothingSent();
}

TEST_F(MembershipTest, OwnJoinWithChannelAsText) {
  StartWelcomed();
  // The channel comes as the trailing parameter here, and must be read like a middle one.
  Recorded r = Feed(":Me!u@h JOIN :#a", "packet.join");
  EXPECT_TRUE(client->Channel("#a"));
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
}

TEST_F(MembershipTest, OthersJoinEntersMember) {
  StartWelcomed();
  Feed(":Me!u@h JOIN #a", "packet.join");
  Recorded r = Feed(":bob!b@h JOIN #a acct :Bob", "packet.join");
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
  // The newcomer is put in its sorted place at once, without waiting for a NAMES reply. Case is
  // ignored: by byte value Me would come before bob.
  EXPECT_THAT(Members("#a"), ElementsAre("bob", "Me"));
  // The parameter after the channel is the account, as sent with an extended JOIN.
  EXPECT_EQ(client->Channel("#a")->UserList().User("bob").u.Account, "acct");
}

TEST_F(MembershipTest, JoinIntoChannelWithoutTargetReachesStatus) {
  StartWelcomed();
  Recorded r = Feed(":bob!b@h JOIN #x", "packet.join");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_FALSE(client->Channel("#x"));
}

TEST_F(MembershipTest, OwnJoinOfRegisteredChannelReusesIt) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  auto before = client->Channel("#a");
  // Kept from before the second join, to show that the target keeps its ID as well as its object.
  const std::string id = client->TargetID(*before);
  Recorded r = Feed(":Me!u@h JOIN #a", "packet.join");
  EXPECT_EQ(client->Channel("#a"), before);
  ASSERT_THAT(r.targetNames, ElementsAre("#a"));
  EXPECT_EQ(r.event.Targets()[0], before);
  EXPECT_EQ(r.targetIds[0], id);
  // Emptied, so that the NAMES reply refills it; only the join's own entry.
  EXPECT_THAT(Members("#a"), ElementsAre("Me"));
  Feed(":srv 353 Me = #a :Me carol", "packet.353");
  Feed(":srv 366 Me #a :End", "packet.366");
  EXPECT_THAT(Members("#a"), ElementsAre("carol", "Me"));
  // The status target and #a: the second join must not register a duplicate.
  EXPECT_EQ(client->Targets().size(), 2u);
}

// A target of the embedding program's that calls itself a channel.
class Foreign final : public Target {
 public:
  void Handle(Event&, Client&) override {}
  [[nodiscard]] std::string Kind() const override { return "channel"; }
  [[nodiscard]] std::string Name() const override { return "#a"; }
};

TEST_F(MembershipTest, OwnJoinBesideForeignTargetUsesUnregisteredChannel) {
  StartWelcomed();
  auto foreign = std::make_shared<Foreign>();
  // The second member of the result is the error, so false means the target was added.
  ASSERT_FALSE(client->AddTarget(foreign).second);
  Recorded r = Feed(":Me!u@h JOIN #a", "packet.join");
  ASSERT_EQ(r.event.Targets().size(), 1u);
  // The foreign target shares the kind and name but is no Channel, so the engine must not take it
  // for one; the event gets a real Channel of its own.
  EXPECT_TRUE(std::dynamic_pointer_cast<Channel>(r.event.Targets()[0]));
  // An empty ID marks a target that is not in the registry.
  EXPECT_EQ(r.targetIds[0], "");
  // The status target and the foreign one; the channel made for the event is not added.
  EXPECT_EQ(client->Targets().size(), 2u);
}

TEST_F(MembershipTest, OwnPartRemovesChannelWithoutPartLine) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  // Held across the PART, because the registry drops the channel and its final state could not be
  // read otherwise.
  auto channel = client->Channel("#a");
  Recorded r = Feed(":Me!u@h PART #a :bye", "packet.part");
  // By the time the event is routed the channel is no longer registered, so the status target
  // receives it.
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_FALSE(client->Channel("#a"));
  EXPECT_TRUE(channel->Parted());
  EXPECT_THAT(channel->UserList().Has("Me"), false);
  // The server has already confirmed the leaving, so removing the channel must not queue another
  // PART.
  ExpectNothingQueued();
}

TEST_F(MembershipTest, OthersPartRemovesMember) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  Recorded r = Feed(":bob!b@h PART #a", "packet.part");
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
  EXPECT_THAT(Members("#a"), ElementsAre("Me"));
  // Only the user's own leaving marks a channel as parted.
  EXPECT_FALSE(client->Channel("#a")->Parted());
}

TEST_F(MembershipTest, PartOfChannelWithoutTargetReachesStatus) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  Recorded r = Feed(":bob!b@h PART #b", "packet.part");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  // A PART counts for the named channel alone; bob stays listed in #a although he left #b.
  EXPECT_THAT(Members("#a"), ElementsAre("bob", "Me"));
}

TEST_F(MembershipTest, OthersKickRemovesMember) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  // The one who leaves is named by the second parameter, not by the source: op is not even in the
  // list.
  Recorded r = Feed(":op!o@h KICK #a bob :out", "packet.kick");
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
  EXPECT_THAT(Members("#a"), ElementsAre("Me"));
}

TEST_F(MembershipTest, OwnKickLeavesLikeOwnPart) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  auto channel = client->Channel("#a");
  // The source is someone else, so the engine has to compare the kicked nick with its own to see
  // that the user is the one leaving.
  Recorded r = Feed(":op!o@h KICK #a Me :out", "packet.kick");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_FALSE(client->Channel("#a"));
  EXPECT_TRUE(channel->Parted());
  ExpectNothingQueued();
}

TEST_F(MembershipTest, KickInChannelWithoutTargetReachesStatus) {
  StartWelcomed();
  Recorded r = Feed(":op!o@h KICK #x Me :out", "packet.kick");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
}

TEST_F(MembershipTest, QuitReachesExactlyTheChannelsListingTheNick) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  JoinChannel("#b", "Me");
  JoinChannel("#c", "Me bob");
  // A QUIT names no channel, so the receivers follow from the user lists. They have to be
  // determined before bob is removed from them, or none would be found.
  Recorded r = Feed(":bob!b@h QUIT :bye", "packet.quit");
  EXPECT_THAT(r.targetNames, ElementsAre("#a", "#c"));
  EXPECT_THAT(Members("#a"), ElementsAre("Me"));
  EXPECT_THAT(Members("#c"), ElementsAre("Me"));
}

// Channels and queries are reached in registry order, the queries of other
// partners left out, also after a removal has moved a target.
TEST_F(MembershipTest, QuitReachesChannelsAndThePartnersQueryInRegistryOrder) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  // A private message opens a query with its sender, which takes the next place in the registry.
  Feed(":bob!b@h PRIVMSG Me :hi", "packet.privmsg");
  Feed(":carol!c@h PRIVMSG Me :hi", "packet.privmsg");
  JoinChannel("#b", "Me");
  JoinChannel("#c", "Me bob carol");
  // The registry now holds status, #a, bob, carol, #b and #c. #b does not list bob and carol's
  // query is another partner's, which leaves #a, bob and #c.
  Recorded r = Feed(":bob!b@h QUIT :bye", "packet.quit");
  EXPECT_THAT(r.targetNames, ElementsAre("#a", "bob", "#c"));
  // The last target (#c) takes the place of the removed one (#a).
  ASSERT_FALSE(client->RemoveTarget(client->Channel("#a")).second);
  // #c now stands in the first channel's place, ahead of carol's query, so it is reached first
  // although it was joined last.
  Recorded carol = Feed(":carol!c@h QUIT :bye", "packet.quit");
  EXPECT_THAT(carol.targetNames, ElementsAre("#c", "carol"));
}

TEST_F(MembershipTest, OwnQuitKeepsTheChannel) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  Recorded r = Feed(":Me!u@h QUIT :bye", "packet.quit");
  // Unlike a PART, the user's own QUIT also goes to the status target, and the channel is still
  // there to receive it.
  EXPECT_THAT(r.targetKinds, ElementsAre("status", "channel"));
  ASSERT_TRUE(client->Channel("#a"));
  // The channel stays registered and unparted, with only the user's entry gone, so a later join
  // can reuse the same object.
  EXPECT_FALSE(client->Channel("#a")->Parted());
  EXPECT_THAT(Members("#a"), ElementsAre("bob"));
}

TEST_F(MembershipTest, OthersNickRenamesMember) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  JoinChannel("#b", "Me");
  Recorded r = Feed(":bob!b@h NICK robert", "packet.nick");
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
  // The renamed entry moves to its new sorted place: bob stood before Me, robert comes after. #b
  // does not list bob and is not reached.
  EXPECT_THAT(Members("#a"), ElementsAre("Me", "robert"));
}

TEST_F(MembershipTest, NickOfUnknownReachesStatus) {
  StartWelcomed();
  JoinChannel("#a", "Me");
  Recorded r = Feed(":zed!z@h NICK zed2", "packet.nick");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
}

TEST_F(MembershipTest, OwnNickChange) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  Recorded r = Feed(":Me!u@h NICK Other", "packet.nick");
  // The user's own change concerns the whole connection, so it reaches the status target in
  // addition to the channels listing the nick.
  EXPECT_THAT(r.targetNames, ElementsAre("Status", "#a"));
  // The nick is kept both as a stored value and behind Nick(), and the two must agree.
  EXPECT_EQ(StringValue("nick"), "Other");
  EXPECT_EQ(client->Nick(), "Other");
  EXPECT_THAT(Members("#a"), ElementsAre("bob", "Other"));
  // The new nick is the user's own from now on.
  Recorded part = Feed(":Other!u@h PART #a", "packet.part");
  EXPECT_THAT(part.targetKinds, ElementsAre("status"));
  EXPECT_FALSE(client->Channel("#a"));
}

// The server is the authority on who holds a nick: when the user takes the
// nick of someone still listed, that entry is stale.
TEST_F(MembershipTest, OwnNickChangeToAListedNickReplacesTheEntry) {
  StartWelcomed();
  // Different modes are given to Me and bob so that the checks below can tell which entry survived
  // the rename.
  JoinChannel("#a", "@Me +bob carol");
  Recorded r = Feed(":Me!u@h NICK bob", "packet.nick");
  EXPECT_THAT(r.targetNames, ElementsAre("Status", "#a"));
  EXPECT_EQ(client->Nick(), "bob");
  std::vector<list::User> users = client->Channel("#a")->UserList().Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Nick, "bob");
  // The mode o comes from the user's own entry; the old bob had v. The rename must drop the stale
  // entry and keep the renamed one, not merge them.
  EXPECT_EQ(users[0].Modes, "o");
  EXPECT_EQ(users[1].Nick, "carol");

  // Someone else takes the old nick, and leaves again: the channel stays.
  Recorded join = Feed(":Me!x@y JOIN #a", "packet.join");
  // Me is a stranger's nick now. Taken for an own join, this line would empty the list, so the
  // comparison has to use the current nick.
  EXPECT_THAT(join.targetNames, ElementsAre("#a"));
  EXPECT_THAT(Members("#a"), ElementsAre("bob", "carol", "Me"));
  // The newcomer starts without modes; nothing of the user's former entry under this nick may
  // linger.
  EXPECT_EQ(client->Channel("#a")->UserList().User("Me").u.Modes, "");
  Recorded part = Feed(":Me!x@y PART #a", "packet.part");
  EXPECT_THAT(part.targetNames, ElementsAre("#a"));
  EXPECT_THAT(Members("#a"), ElementsAre("bob", "carol"));
  // After the collision the remaining entries must still be found by nick, so an ordinary member
  // leaves as well.
  Recorded carol = Feed(":carol!c@h PART #a", "packet.part");
  EXPECT_THAT(carol.targetNames, ElementsAre("#a"));
  ASSERT_TRUE(client->Channel("#a"));
  EXPECT_THAT(Members("#a"), ElementsAre("bob"));
  ExpectNothingQueued();

  // The user's own PART under the new nick still leaves.
  Recorded own = Feed(":bob!u@h PART #a", "packet.part");
  EXPECT_THAT(own.targetKinds, ElementsAre("status"));
  EXPECT_FALSE(client->Channel("#a"));
}

TEST_F(MembershipTest, WhoReplyAboutTheUser) {
  StartWelcomed();
  Recorded other = Feed(":srv 352 Me #a ou oh srv bob H :0 Bob", "packet.352");
  EXPECT_THAT(other.targetKinds, ElementsAre("status"));
  // The configured user name is not used in its place: User() stays empty until the server tells
  // what it is.
  EXPECT_EQ(client->User(), "");
  Feed(":srv 352 Me #a mu mh srv", "packet.352");  // too short
  // Five parameters end at the server name. Without the sixth, the nick, nobody can tell whom the
  // reply is about, so nothing is stored.
  EXPECT_EQ(client->User(), "");
  Recorded own = Feed(":srv 352 Me #a mu mh srv Me H :0 Real", "packet.352");
  EXPECT_THAT(own.targetKinds, ElementsAre("status"));
  EXPECT_EQ(client->User(), "mu");
  EXPECT_EQ(client->Host(), "mh");
}

// The parameter is the raw line, so that each form of the command must lead to the same state.
class ChghostTest : public MembershipTest,
                    public ::testing::WithParamInterface<const char*> {};

TEST_P(ChghostTest, OwnHostChange) {
  StartWelcomed();
  JoinChannel("#a", "Me");
  Recorded r = Feed(GetParam(), "packet.chghost");
  EXPECT_EQ(client->User(), "newuser");
  EXPECT_EQ(client->Host(), "newhost");
  EXPECT_THAT(r.targetNames, ElementsAre("Status", "#a"));
  // The channel keeps its own copy of user and host in the member entry, which has to change along
  // with the client's values.
  list::User me = client->Channel("#a")->UserList().User("Me").u;
  EXPECT_EQ(me.User, "newuser");
  EXPECT_EQ(me.Host, "newhost");
}

// A colon before the last parameter only marks it as trailing and must not end up in the host.
INSTANTIATE_TEST_SUITE_P(Forms, ChghostTest,
                         ::testing::Values(":Me!u@h CHGHOST newuser newhost",
                                           ":Me!u@h CHGHOST newuser :newhost"));

TEST_F(MembershipTest, OthersHostChangeLeavesTheUser) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  Recorded r = Feed(":bob!b@h CHGHOST nu nh", "packet.chghost");
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
  // Still empty: neither bob's change nor the source of the user's own JOIN sets it.
  EXPECT_EQ(client->User(), "");
  EXPECT_EQ(client->Channel("#a")->UserList().User("bob").u.Host, "nh");
}

TEST_F(MembershipTest, AccountAndAwayAreRouted) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  Recorded account = Feed(":bob!b@h ACCOUNT acct", "packet.account");
  EXPECT_THAT(account.targetNames, ElementsAre("#a"));
  // The text of the AWAY becomes the member's away message.
  Recorded away = Feed(":bob!b@h AWAY :gone", "packet.away");
  EXPECT_THAT(away.targetNames, ElementsAre("#a"));
  list::User bob = client->Channel("#a")->UserList().User("bob").u;
  EXPECT_EQ(bob.Account, "acct");
  EXPECT_EQ(bob.Away, "gone");
}

TEST_F(MembershipTest, NamesBurstIsRoutedAndSortedAtItsEnd) {
  StartWelcomed();
  Feed(":Me!u@h JOIN #a", "packet.join");
  Recorded names = Feed(":srv 353 Me = #a :zed @carol", "packet.353");
  EXPECT_THAT(names.targetNames, ElementsAre("#a"));
  // Until the burst ends, names stay in the order they arrived, after the user's own entry from
  // the JOIN. The prefix of carol is stripped from the nick.
  EXPECT_THAT(Members("#a"), ElementsAre("Me", "zed", "carol"));
  Recorded end = Feed(":srv 366 Me #a :End", "packet.366");
  EXPECT_THAT(end.targetNames, ElementsAre("#a"));
  // The 366 sorts the list, ignoring case.
  EXPECT_THAT(Members("#a"), ElementsAre("carol", "Me", "zed"));
  Recorded other = Feed(":srv 353 Me = #x :bob", "packet.353");
  EXPECT_THAT(other.targetKinds, ElementsAre("status"));
}

TEST_F(MembershipTest, ChannelModeIsRouted) {
  StartWelcomed();
  JoinChannel("#a", "Me alice +bob");
  // Arguments are used up in the order of the letters: +o takes alice and -v takes bob. The source
  // op need not be a member.
  Recorded r = Feed(":op!o@h MODE #a +o-v alice bob", "packet.mode");
  EXPECT_THAT(r.targetNames, ElementsAre("#a"));
  auto list = client->Channel("#a")->UserList();
  EXPECT_EQ(list.User("alice").u.Modes, "o");
  EXPECT_EQ(list.User("bob").u.Modes, "");
}

TEST_F(MembershipTest, UserModeReachesStatus) {
  StartWelcomed();
  // The first parameter is a nick and not a channel, so no channel may take the mode.
  Recorded r = Feed(":Me MODE Me :+i", "packet.mode");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
}

TEST_F(MembershipTest, NoChannelModesBeforeChanTypes) {
  // StartWelcomed cannot be used, as it announces CHANTYPES.
  Start();
  Welcome("Me");
  Feed(":srv 005 Me PREFIX=(ov)@+ :are supported", "packet.005");
  JoinChannel("#a", "Me bob");
  Recorded r = Feed(":op!o@h MODE #a +o bob", "packet.mode");
  // Joins work without CHANTYPES, but a MODE is taken for a channel's only once the server has
  // said which names are channels. Until then it goes to the status target and bob's entry stays
  // as it was.
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(client->Channel("#a")->UserList().User("bob").u.Modes, "");
}

}  // namespace
}  // namespace irc::testing
