/*
 * Checks how a channel keeps its member list when it is fed raw protocol lines. The fixture parses
 * a line into an event, hands it straight to the channel and then reads the list back, so no
 * server or event loop takes part. Two table-driven suites cover permission modes and the fields
 * of a member record; the remaining tests cover removal, sorting during a NAMES burst and
 * clearing. Each test starts with a new client and an empty channel.
 */
#include "irc/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/event_packet.hpp"

namespace irc {
namespace {

// An unconnected client: Channel::Handle only needs its nick (empty here, so
// no event is the user's own) and its registry.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() {
    auto [c, stop] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = stop;
    client = Client::New(ctx, Config{});
    client->ISupport().Set("PREFIX", "(ov)@+");
    // The four comma-separated groups decide which modes take an argument: b and k do either way,
    // l only when it is set, and i, m, n and t never do. The mode cases below depend on this
    // split.
    client->ISupport().Set("CHANMODES", "b,k,l,imnt");
    client->ISupport().Set("CHANTYPES", "#");
    channel = Channel::New("#a", &client->ISupport());
  }
  ~ChannelTest() override {
    cancel();
    client.reset();
  }

  // A line that does not parse never reaches the channel. The ASSERT returns from Feed alone, so
  // the test that called it goes on with its next step.
  void Feed(const std::string& line) {
    Event event;
    ASSERT_FALSE(ParsePacket(line, event)) << line;
    channel->Handle(event, *client);
  }

  // A missing nick is recorded as a failure but does not stop the test; the caller then compares
  // whatever record the failed lookup carries.
  list::User Member(const std::string& nick) {
    list::Lookup found = channel->UserList().User(nick);
    EXPECT_TRUE(found.ok) << nick;
    return found.u;
  }

  // Keeps the order in which the list returns its users, so comparing the result checks sorting as
  // well as membership.
  std::vector<std::string> Nicks() {
    std::vector<std::string> nicks;
    for (const list::User& u : channel->UserList().Users()) {
      nicks.push_back(u.Nick);
    }
    return nicks;
  }

  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<Client> client;
  std::shared_ptr<Channel> channel;
};

TEST_F(ChannelTest, KindNameAndFreshState) {
  EXPECT_EQ(channel->Kind(), "channel");
  EXPECT_EQ(channel->Name(), "#a");
  EXPECT_FALSE(channel->Parted());
  EXPECT_EQ(channel->UserList().Len(), 0u);
}

// One row lists only the members whose modes are to be checked; a nick left out of modes is not
// looked at.
struct ModeCase {
  const char* name;
  const char* members;  // a NAMES reply's text
  const char* mode;     // the MODE line after ":op!u@h MODE #a "
  std::vector<std::pair<std::string, std::string>> modes;  // nick, Modes
};

class ChannelModeTest : public ChannelTest,
                        public ::testing::WithParamInterface<ModeCase> {};

// Members enter through a complete NAMES reply, so a prefix in the row gives the starting mode:
// @alice begins with o, +bob with v. The single MODE line then changes them.
TEST_P(ChannelModeTest, AppliesPermissionModes) {
  const ModeCase& c = GetParam();
  Feed(std::string(":srv 353 Me = #a :") + c.members);
  Feed(":srv 366 Me #a :End");
  Feed(std::string(":op!u@h MODE #a ") + c.mode);
  for (const auto& [nick, modes] : c.modes) {
    EXPECT_EQ(Member(nick).Modes, modes) << nick;
  }
}

// A mode that wrongly takes or skips an argument shifts all later ones, which is what these rows
// detect. In "+bo-b+v *!*@x alice *!*@y bob", b takes *!*@x, o takes alice, the removed b takes
// *!*@y and v takes bob. In "-lo alice", l takes nothing, so o is removed from alice; in "+lo 10
// alice", l takes 10 first.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChannelModeTest,
    ::testing::Values(
        ModeCase{"TwoSigns",
                 "alice +bob",
                 "+o-v alice bob",
                 {{"alice", "o"}, {"bob", ""}}},
        ModeCase{
            "LimitConsumesWhenSet", "alice", "+lo 10 alice", {{"alice", "o"}}},
        ModeCase{"LimitTakesNothingWhenRemoved",
                 "@alice",
                 "-lo alice",
                 {{"alice", ""}}},
        ModeCase{"NoSignMeansMinus", "@alice", "o alice", {{"alice", ""}}},
        ModeCase{"ListModeConsumesEitherWay",
                 "alice bob",
                 "+bo-b+v *!*@x alice *!*@y bob",
                 {{"alice", "o"}, {"bob", "v"}}},
        ModeCase{
            "MissingArgumentChangesNobody", "alice", "+o", {{"alice", ""}}},
        ModeCase{"TrailingArgumentCounts",
                 "alice bob",
                 "+ov alice :bob",
                 {{"alice", "o"}, {"bob", "v"}}},
        ModeCase{
            "FlagModesTakeNoArgument", "alice", "+mo alice", {{"alice", "o"}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

struct MemberCase {
  const char* name;
  std::vector<std::string> lines;
  list::User want;  // the member bob afterwards
};

class ChannelMemberTest : public ChannelTest,
                          public ::testing::WithParamInterface<MemberCase> {};

// The member looked up is always bob, so the lines of a row must end with a member of that nick;
// the rename row starts from robert for this reason.
TEST_P(ChannelMemberTest, KeepsMemberRecord) {
  for (const std::string& line : GetParam().lines) Feed(line);
  const list::User& want = GetParam().want;
  list::User got = Member("bob");
  EXPECT_EQ(got.Nick, want.Nick);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Account, want.Account);
  EXPECT_EQ(got.Away, want.Away);
}

// The empty defaults stand for no account and not away, so a row names these only when it expects
// them.
list::User member(std::string nick, std::string user, std::string host,
                  std::string account = "", std::string away = "") {
  list::User u;
  u.Nick = std::move(nick);
  u.User = std::move(user);
  u.Host = std::move(host);
  u.Account = std::move(account);
  u.Away = std::move(away);
  return u;
}

// A star as account, in JOIN or ACCOUNT, leaves the field empty, whereas an empty account tag
// keeps the known value acct. A repeated JOIN does not overwrite: after b@h and then x@y with
// acct, the record still says b, h and no account.
INSTANTIATE_TEST_SUITE_P(
    Members, ChannelMemberTest,
    ::testing::Values(
        MemberCase{"PlainJoin", {":bob!b@h JOIN #a"}, member("bob", "b", "h")},
        MemberCase{"ExtendedJoinStar",
                   {":bob!b@h JOIN #a * :Bob"},
                   member("bob", "b", "h")},
        MemberCase{"ExtendedJoinAccount",
                   {":bob!b@h JOIN #a acct :Bob"},
                   member("bob", "b", "h", "acct")},
        MemberCase{"SecondJoinChangesNothing",
                   {":bob!b@h JOIN #a", ":bob!x@y JOIN #a acct :Bob"},
                   member("bob", "b", "h")},
        MemberCase{
            "AccountSetThenCleared",
            {":bob!b@h JOIN #a", ":bob!b@h ACCOUNT acct", ":bob!b@h ACCOUNT *"},
            member("bob", "b", "h")},
        MemberCase{"Account",
                   {":bob!b@h JOIN #a", ":bob!b@h ACCOUNT acct"},
                   member("bob", "b", "h", "acct")},
        MemberCase{"Away",
                   {":bob!b@h JOIN #a", ":bob!b@h AWAY :gone"},
                   member("bob", "b", "h", "", "gone")},
        MemberCase{"BackFromAway",
                   {":bob!b@h JOIN #a", ":bob!b@h AWAY :gone", ":bob!b@h AWAY"},
                   member("bob", "b", "h")},
        MemberCase{"Chghost",
                   {":bob!b@h JOIN #a", ":bob!b@h CHGHOST nu :nh"},
                   member("bob", "nu", "nh")},
        MemberCase{
            "AccountTagOfMessage",
            {":bob!b@h JOIN #a", "@account=acct :bob!b@h PRIVMSG #a :hi"},
            member("bob", "b", "h", "acct")},
        MemberCase{
            "EmptyAccountTagChangesNothing",
            {":bob!b@h JOIN #a acct :Bob", "@account= :bob!b@h PRIVMSG #a :hi"},
            member("bob", "b", "h", "acct")},
        MemberCase{"Rename",
                   {":robert!b@h JOIN #a", ":robert!b@h NICK bob"},
                   member("bob", "b", "h")}),
    [](const auto& tc) { return std::string(tc.param.name); });

// PART and QUIT remove the sender of the line, KICK the nick in its argument: op sends the kick
// and is not listed, and dave goes.
TEST_F(ChannelTest, PartQuitAndKickRemoveOnlyThatMember) {
  Feed(":srv 353 Me = #a :alice bob carol dave");
  Feed(":srv 366 Me #a :End");
  Feed(":bob!b@h PART #a :bye");
  Feed(":carol!c@h QUIT :bye");
  Feed(":op!o@h KICK #a dave :out");
  EXPECT_EQ(Nicks(), (std::vector<std::string>{"alice"}));
  EXPECT_FALSE(channel->Parted());
}

TEST_F(ChannelTest, NamesBurstSortsOnlyAtItsEnd) {
  Feed(":srv 353 Me = #a :zed +bob @carol");
  // Still in order of arrival, although carol's @ would put her first in a sorted list.
  EXPECT_EQ(Nicks(), (std::vector<std::string>{"zed", "bob", "carol"}));
  // Each reply switches sorting off, which sorts what came before once.
  Feed(":srv 353 Me = #a :amy");
  EXPECT_EQ(Nicks(), (std::vector<std::string>{"carol", "bob", "zed", "amy"}));
  Feed(":srv 366 Me #a :End");
  // The closing 366 sorts by rank and then by nick: @carol, +bob, then amy before zed, who both
  // have no prefix.
  EXPECT_EQ(Nicks(), (std::vector<std::string>{"carol", "bob", "amy", "zed"}));
  EXPECT_EQ(Member("carol").PrefixedNick, "@carol");
}

TEST_F(ChannelTest, NamesGivesAJoinedMemberItsPrivileges) {
  // A JOIN lists the member before the NAMES reply that names its modes.
  Feed(":alice!a@h JOIN #a");
  Feed(":bob!b@h JOIN #a");
  Feed(":srv 353 Me = #a :@alice!a@h +bob zed");
  Feed(":srv 366 Me #a :End");
  // Three entries show that the reply updated alice and bob instead of adding them again, and that
  // the !a@h part was cut from alice's nick.
  EXPECT_EQ(Nicks(), (std::vector<std::string>{"alice", "bob", "zed"}));
  EXPECT_EQ(Member("alice").PrefixedNick, "@alice");
  EXPECT_EQ(Member("alice").User, "a");
  EXPECT_EQ(Member("bob").Modes, "v");
  EXPECT_EQ(Member("zed").Modes, "");
}

// No 366 is fed, so the list is cleared while a NAMES burst is still open.
TEST_F(ChannelTest, ClearMembersEmptiesTheList) {
  Feed(":srv 353 Me = #a :alice bob");
  channel->ClearMembers();
  EXPECT_EQ(channel->UserList().Len(), 0u);
}

}  // namespace
}  // namespace irc
