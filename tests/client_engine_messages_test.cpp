// The engine's routing of messages and notices, query creation and renames,
// the prefixed-nick render tag, and the rejoin at the end of the MOTD.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client_engine_fixture.hpp"
#include "engine/engine.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/query.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds raw server lines to a client engine and checks which targets the resulting event reaches,
// what the client sends back and what stays in its registry. The fixture tests bring a session up,
// join channels with JoinChannel, then call Feed with a line and the name of the event to wait
// for. Feed returns a Recorded, whose target kinds, names and identifiers are compared with what
// the client itself answers. Follow-up events are awaited through the recorder and outgoing lines
// are read from the server in sending order. The last test calls JoinLines directly, without a
// session.
TEST_F(EngineTest, PrivateMessageOpensQuery) {
  StartWelcomed();
  Recorded first = Feed(":bob!b@h PRIVMSG Me :hi", "packet.privmsg");
  auto target = client->Target("query", "bob");
  ASSERT_TRUE(target);
  auto query = std::dynamic_pointer_cast<Query>(target);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->Partner().User, "b");
  EXPECT_EQ(query->Partner().Host, "h");
  ASSERT_THAT(first.targetKinds, ElementsAre("query"));
  EXPECT_EQ(first.event.Targets()[0], target);
  EXPECT_EQ(first.targetIds[0], client->TargetID(*target));

  Recorded second = Feed(":bob!b@h PRIVMSG Me :again", "packet.privmsg");
  ASSERT_THAT(second.targetKinds, ElementsAre("query"));
  EXPECT_EQ(second.event.Targets()[0], target);
  // Two targets are the status and bob's one query, so the second message reused the query instead
  // of opening another.
  EXPECT_EQ(client->Targets().size(), 2u);

  // Nicks that differ only in case get separate queries: "Bob" must not land in the query of
  // "bob".
  Recorded other = Feed(":Bob!b@h PRIVMSG Me :hi", "packet.privmsg");
  auto bob2 = client->Target("query", "Bob");
  ASSERT_TRUE(bob2);
  EXPECT_NE(bob2, target);
  EXPECT_EQ(other.event.Targets()[0], bob2);
}

TEST_F(EngineTest, ActionOpensQueryLikeMessage) {
  StartWelcomed();
  // The literal is split after \x01 because a hex escape takes as many hex digits as follow it,
  // and the A and C of ACTION would be read as part of it.
  Recorded r = Feed(
      ":bob!b@h PRIVMSG Me :\x01"
      "ACTION waves\x01",
      "ctcp.action");
  EXPECT_THAT(r.targetNames, ElementsAre("bob"));
  EXPECT_THAT(r.targetKinds, ElementsAre("query"));
}

// A CTCP request other than ACTION is not conversation, so it must neither open a query for its
// sender nor cause a reply.
TEST_F(EngineTest, OtherCtcpReachesStatusUnanswered) {
  StartWelcomed();
  Recorded r = Feed(":bob!b@h PRIVMSG Me :\x01VERSION\x01", "ctcp.version");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_FALSE(client->Target("query", "bob"));
  ExpectNothingSent();
}

TEST_F(EngineTest, QueryFollowsPartner) {
  StartWelcomed();
  Feed(":bob!b@h PRIVMSG Me :hi", "packet.privmsg");
  auto query = client->Target("query", "bob");
  // The identifier is taken before the nick change, to show below that a rename keeps it although
  // the registry then answers for the new name only.
  const std::string id = client->TargetID(*query);
  Recorded r = Feed(":bob!b@h NICK robert", "packet.nick");
  EXPECT_THAT(r.targetKinds, ElementsAre("query"));
  EXPECT_EQ(query->Name(), "robert");
  EXPECT_EQ(client->Target("query", "robert"), query);
  EXPECT_FALSE(client->Target("query", "bob"));
  EXPECT_EQ(client->TargetID(*query), id);

  // From here on the lines come from "robert". They reach the query only if the rename above also
  // changed the nick that it is matched by.
  Feed(":robert!b@h ACCOUNT acct", "packet.account");
  Feed(":robert!b@h CHGHOST nu nh", "packet.chghost");
  Recorded quit = Feed(":robert!b@h QUIT :bye", "packet.quit");
  EXPECT_THAT(quit.targetKinds, ElementsAre("query"));
  list::User partner = std::dynamic_pointer_cast<Query>(query)->Partner();
  EXPECT_EQ(partner.Account, "acct");
  EXPECT_EQ(partner.User, "nu");
  EXPECT_EQ(partner.Host, "nh");
  // A QUIT is shown in the query but does not close it; the same object stays registered, with the
  // partner's last known account, user and host.
  EXPECT_EQ(client->Target("query", "robert"), query);
}

TEST_F(EngineTest, ChannelMessageCarriesPrefixedNick) {
  StartWelcomed();
  // The second argument is the member list as a server would send it. Alice holds two prefixes,
  // "@+", and the tag checked below shows just the first of them.
  JoinChannel("#a", "Me @+alice");
  Recorded member = Feed(":alice!a@h PRIVMSG #a :hi", "packet.privmsg");
  EXPECT_THAT(member.targetNames, ElementsAre("#a"));
  EXPECT_EQ(member.event.RenderTags.at("prefixedNick"), "@alice");

  // Zed is not in the member list. The message still belongs to the channel, but there is no
  // member to take a prefix from, so no tag is set.
  Recorded stranger = Feed(":zed!z@h PRIVMSG #a :hi", "packet.privmsg");
  EXPECT_THAT(stranger.targetNames, ElementsAre("#a"));
  EXPECT_THAT(stranger.event.RenderTags, IsEmpty());

  Recorded action = Feed(
      ":alice!a@h PRIVMSG #a :\x01"
      "ACTION waves\x01",
      "ctcp.action");
  EXPECT_THAT(action.targetNames, ElementsAre("#a"));
  EXPECT_EQ(action.event.RenderTags.at("prefixedNick"), "@alice");
}

// Events are reused line after line: each one's "prefixedNick" is its own
// sender's, or absent for a stranger, whatever the line before had.
TEST_F(EngineTest, EachMessageCarriesItsOwnSendersPrefixedNick) {
  StartWelcomed();
  JoinChannel("#a", "Me @alice +bob carol");
  struct Case {
    std::string line;
    std::optional<std::string> prefixed;
  };
  // Carol is a member without a prefix, so her tag is the bare nick, while zed, who is no member,
  // has no tag at all. Strangers follow members in the list, so a tag left over from the line
  // before would show up. Some lines carry an account tag, so that lines with and without message
  // tags alternate.
  const std::vector<Case> cases = {
      {":alice!a@h PRIVMSG #a :1", "@alice"},
      {"@account=acc :bob!b@h PRIVMSG #a :2", "+bob"},
      {":zed!z@h PRIVMSG #a :3", std::nullopt},
      {"@account=z :zed!z@h PRIVMSG #a :4", std::nullopt},
      {"@account=c :carol!c@h PRIVMSG #a :5", "carol"},
      {":carol!c@h NOTICE #a :6", "carol"},
      {":zed!z@h NOTICE #a :7", std::nullopt},
  };
  // Several rounds also put the first case after the last one: alice's "@alice" must come back
  // after zed's notice without a tag.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      const bool notice = c.line.find(" NOTICE ") != std::string::npos;
      Recorded r = Feed(c.line, notice ? "packet.notice" : "packet.privmsg");
      if (c.prefixed) {
        // The whole map is compared, not just the one key, so a leftover entry under another name
        // fails as well.
        EXPECT_EQ(r.event.RenderTags,
                  (StringMap{{"prefixedNick", *c.prefixed}}))
            << c.line;
      } else {
        EXPECT_THAT(r.event.RenderTags, IsEmpty()) << c.line;
      }
    }
  }
  // The account tag on carol's message was also stored in the channel's user list, and her later
  // notice without that tag did not clear it.
  EXPECT_EQ(client->Channel("#a")->UserList().User("carol").u.Account, "c");
}

// A handler that emits a member's event again after the member left keeps
// the "prefixedNick" the event had.
TEST_F(EngineTest, AReemittedMessageKeepsItsPrefixedNick) {
  StartWelcomed();
  JoinChannel("#a", "Me @alice");
  std::optional<Event> kept;
  auto keep = client->Handle([&](Event& e, Client&) {
    // The text is part of the condition so that the event emitted again below, whose text is
    // "again", does not overwrite the kept copy.
    if (e.Name() == "packet.privmsg" && e.Text == "hi") kept = e;
  });
  Feed(":alice!a@h PRIVMSG #a :hi", "packet.privmsg");
  // After the PART the member list no longer knows alice, so the tag seen at the end can only come
  // from the event itself, not from a fresh lookup.
  Feed(":alice!a@h PART #a", "packet.part");
  ASSERT_TRUE(kept);
  kept->Text = "again";
  client->Emit(*kept);
  std::optional<Recorded> again = recorder->WaitFor("packet.privmsg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->event.Text, "again");
  EXPECT_EQ(again->event.RenderTags, (StringMap{{"prefixedNick", "@alice"}}));
}

TEST_F(EngineTest, MessageElsewhereReachesStatus) {
  StartWelcomed();
  JoinChannel("#a", "Me");
  // Neither a channel that the client has not joined nor a nick other than its own opens a new
  // target; both lines end at the status.
  for (const char* line :
       {":bob!b@h PRIVMSG #b :hi", ":bob!b@h PRIVMSG someone :hi"}) {
    Recorded r = Feed(line, "packet.privmsg");
    EXPECT_THAT(r.targetKinds, ElementsAre("status")) << line;
  }
}

// A target of the embedding program's whose name may change at any time.
class Renamable final : public Target {
 public:
  explicit Renamable(std::string n) : name(std::move(n)) {}
  void Handle(Event&, Client&) override {}
  // It claims the kind of a real channel without being a Channel object, so a lookup by kind and
  // name can find it in place of one.
  [[nodiscard]] std::string Kind() const override { return "channel"; }
  [[nodiscard]] std::string Name() const override {
    // The test renames the target while the client may be reading its name, so both sides take the
    // lock and the reader gets a copy.
    std::lock_guard lock(mu);
    return name;
  }
  void Rename(std::string n) {
    std::lock_guard lock(mu);
    name = std::move(n);
  }

 private:
  mutable std::mutex mu;
  std::string name;
};

// Messages to one channel, one after the other, reach the channel that the
// registry answers for the name at the time of each.
TEST_F(EngineTest, RepeatedChannelMessagesFollowTheRegistry) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  const auto first = client->Channel("#a");
  for (int i = 0; i < 2; ++i) {
    Recorded r = Feed(":bob!b@h PRIVMSG #a :hi", "packet.privmsg");
    ASSERT_THAT(r.targetNames, ElementsAre("#a"));
    // The second pass repeats the same line, so a remembered result of the first lookup has to
    // give the same channel.
    EXPECT_EQ(r.event.Targets()[0], first);
  }

  // Removing a joined channel makes the client leave it, so the PART has to be read here or it
  // would be taken for the answer to a later step. The variable "first" still owns the removed
  // object, which also keeps its address from being reused by the new channel compared below.
  ASSERT_FALSE(client->RemoveTarget(first).second);
  EXPECT_EQ(server.ReadLine(), "PART #a");
  Recorded removed = Feed(":bob!b@h PRIVMSG #a :hi", "packet.privmsg");
  EXPECT_THAT(removed.targetKinds, ElementsAre("status"));

  JoinChannel("#a", "Me bob");
  const auto second = client->Channel("#a");
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  Recorded rejoined = Feed(":bob!b@h PRIVMSG #a :hi", "packet.privmsg");
  ASSERT_THAT(rejoined.targetNames, ElementsAre("#a"));
  EXPECT_EQ(rejoined.event.Targets()[0], second);

  // Registered before the channel, so that it answers for "#a" once it
  // takes the name; the registry does not see the rename.
  ASSERT_FALSE(client->RemoveTarget(second).second);
  EXPECT_EQ(server.ReadLine(), "PART #a");
  auto foreign = std::make_shared<Renamable>("#x");
  ASSERT_FALSE(client->AddTarget(foreign).second);
  JoinChannel("#a", "Me bob");
  Recorded beside = Feed(":bob!b@h PRIVMSG #a :hi", "packet.privmsg");
  EXPECT_THAT(beside.targetNames, ElementsAre("#a"));
  // Nothing tells the registry about this change, so a result remembered from the message before
  // would still lead to the real channel.
  foreign->Rename("#a");
  Recorded shadowed = Feed(":bob!b@h PRIVMSG #a :hi", "packet.privmsg");
  // The registry now answers "#a" with the foreign target. As that is no Channel, the message goes
  // to the status, although the real "#a" is still registered.
  EXPECT_THAT(shadowed.targetKinds, ElementsAre("status"));
}

struct NoticeCase {
  const char* line;
  std::vector<std::string> targets;
};

class NoticeTest : public EngineTest,
                   public ::testing::WithParamInterface<NoticeCase> {};

// "#a" and "#c" are joined, while "#b" and "#x" in the cases are not. The expected names are
// compared as a whole list, so an extra target fails too.
TEST_P(NoticeTest, Routes) {
  StartWelcomed();
  JoinChannel("#a", "Me @alice");
  JoinChannel("#c", "Me");
  Recorded r = Feed(GetParam().line, "packet.notice");
  EXPECT_EQ(r.targetNames, GetParam().targets);
}

// A notice to a joined channel goes there. One to the client's own nick goes to the first word of
// its text that names a joined channel: in "see\t #x #c then #a" the unknown "#x" is passed over
// and "#c" wins over the later "#a". The word has to be the bare name, so "[#a]" does not match.
// The text of a notice to the unjoined "#b" is not searched, although it mentions "#a".
INSTANTIATE_TEST_SUITE_P(
    Lines, NoticeTest,
    ::testing::Values(NoticeCase{":srv NOTICE #a :hello", {"#a"}},
                      NoticeCase{":srv NOTICE Me :see #a for details", {"#a"}},
                      NoticeCase{":srv NOTICE Me :see\t #x #c then #a", {"#c"}},
                      NoticeCase{":srv NOTICE Me :[#a] welcome", {"Status"}},
                      NoticeCase{":srv NOTICE #b :about #a", {"Status"}},
                      NoticeCase{":srv NOTICE * :nothing here", {"Status"}}));

TEST_F(EngineTest, NoticeCarriesPrefixedNick) {
  StartWelcomed();
  JoinChannel("#a", "Me @alice");
  Recorded r = Feed(":alice!a@h NOTICE #a :hi", "packet.notice");
  EXPECT_EQ(r.event.RenderTags.at("prefixedNick"), "@alice");
}

// Start and Welcome are called here instead of StartWelcomed. Notices to or about the joined
// channel then stay at the status, while a PRIVMSG to it still arrives, so the two kinds of
// message do not share the same condition.
TEST_F(EngineTest, NoNoticeRoutingBeforeChanTypes) {
  Start();
  Welcome("Me");
  JoinChannel("#a", "Me");
  Recorded to = Feed(":srv NOTICE #a :hi", "packet.notice");
  EXPECT_THAT(to.targetKinds, ElementsAre("status"));
  Recorded about = Feed(":srv NOTICE Me :see #a", "packet.notice");
  EXPECT_THAT(about.targetKinds, ElementsAre("status"));
  Recorded message = Feed(":bob!b@h PRIVMSG #a :hi", "packet.privmsg");
  EXPECT_THAT(message.targetNames, ElementsAre("#a"));
}

// The parameter is the numeric that closes the MOTD phase: 376 ends a message of the day, 422 says
// that there is none. Either must start the rejoin.
class RejoinTest : public EngineTest,
                   public ::testing::WithParamInterface<const char*> {};

TEST_P(RejoinTest, JoinsEveryChannelAgain) {
  StartWelcomed();
  JoinChannel("#a", "Me");
  JoinChannel("#b", "Me");
  Feed(":bob!b@h PRIVMSG Me :hi", "packet.privmsg");  // a query is skipped
  Recorded end = Feed(std::string(":srv ") + GetParam() + " Me :End",
                      std::string("packet.") + GetParam());
  EXPECT_THAT(end.targetKinds, ElementsAre("status"));
  // The channels share one JOIN line, in the order they were joined.
  EXPECT_EQ(server.ReadLine(), "JOIN #a,#b");
  std::optional<Recorded> rejoin = recorder->WaitFor("info.rejoin");
  ASSERT_TRUE(rejoin);
  // One info.rejoin event carries the channels as its targets, and the identifiers below stand in
  // the same order as the names.
  EXPECT_THAT(rejoin->targetNames, ElementsAre("#a", "#b"));
  EXPECT_THAT(rejoin->targetIds,
              ElementsAre(client->TargetID(*client->Channel("#a")),
                          client->TargetID(*client->Channel("#b"))));
}

INSTANTIATE_TEST_SUITE_P(EndOfMotd, RejoinTest,
                         ::testing::Values("376", "422"));

TEST_F(EngineTest, RejoinWithoutChannelsSendsNoJoin) {
  StartWelcomed();
  Feed(":srv 376 Me :End", "packet.376");
  std::optional<Recorded> rejoin = recorder->WaitFor("info.rejoin");
  ASSERT_TRUE(rejoin);
  // The event is still emitted when there is nothing to rejoin; with no channel to carry it, it
  // goes to the status.
  EXPECT_THAT(rejoin->targetKinds, ElementsAre("status"));
  ExpectNothingSent();
}

TEST_F(EngineTest, RejoinAfterReconnection) {
  StartWelcomed();
  JoinChannel("#a", "Me bob");
  auto channel = client->Channel("#a");
  // The channel object outlives the connection. The rejoin is built from it, and the server's JOIN
  // must attach to this object and its identifier, not create a second "#a".
  Connect();
  Welcome("Me");
  Feed(":srv 376 Me :End", "packet.376");
  EXPECT_EQ(server.ReadLine(), "JOIN #a");
  Recorded join = Feed(":Me!u@h JOIN #a", "packet.join");
  EXPECT_EQ(join.event.Targets()[0], channel);
  EXPECT_EQ(join.targetIds[0], client->TargetID(*channel));
  EXPECT_EQ(client->Channel("#a"), channel);
}

TEST_F(EngineTest, ManyChannelsAreRejoinedInSeveralLines) {
  StartWelcomed();
  std::vector<std::string> names;
  // Sixty names of 17 or 18 bytes with their commas make 1129 bytes. A line has room for 505, so
  // at least three JOIN lines are needed.
  for (int i = 0; i < 60; ++i) {
    names.push_back("#channel-number-" + std::to_string(i));
    Feed(":Me!u@h JOIN " + names.back(), "packet.join");
  }
  Feed(":srv 376 Me :End", "packet.376");
  std::vector<std::string> rejoined;
  while (rejoined.size() < names.size()) {
    std::optional<std::string> line = server.ReadLine();
    ASSERT_TRUE(line);
    ASSERT_EQ(line->rfind("JOIN ", 0), 0u) << *line;
    // The two bytes added are the CR LF that ReadLine leaves out; 512 is the IRC limit with them
    // included.
    EXPECT_LE(line->size() + 2, 512u);
    std::string list = line->substr(5);
    std::size_t start = 0;
    while (true) {
      std::size_t comma = list.find(',', start);
      // For the last name comma is npos, and the count is then larger than what is left, so substr
      // takes the rest of the list.
      rejoined.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Order matters here as well as content: a name lost, repeated or moved at a line break makes
  // the lists differ.
  EXPECT_EQ(rejoined, names);
  ExpectNothingSent();
}

TEST(JoinLinesTest, SplitsAtTheLineLimit) {
  // 505 bytes of names fill exactly one line with "JOIN " and CR LF.
  const std::string a(300, 'a');
  const std::string b(204, 'b');
  // The first line holds 5 bytes of "JOIN ", 300 + 1 + 204 of names and 2 of CR LF, which is
  // exactly 512.
  EXPECT_THAT(internal::Engine::JoinLines({a, b}),
              ElementsAre("JOIN " + a + "," + b));
  // One byte more gives 513, so the second name moves to a line of its own.
  const std::string c(205, 'c');
  EXPECT_THAT(internal::Engine::JoinLines({a, c}),
              ElementsAre("JOIN " + a, "JOIN " + c));
  EXPECT_THAT(internal::Engine::JoinLines({}), IsEmpty());
}

}  // namespace
}  // namespace irc::testing
