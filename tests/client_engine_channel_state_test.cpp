// Lookups under the server's case mapping, and what a joined channel keeps
// of itself: topic, modes and creation time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_engine_fixture.hpp"
#include "internal/unicode.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/query.hpp"

namespace irc::testing {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using ::testing::ElementsAre;

class ChannelStateTest : public EngineTest {
 protected:
  // Welcomed, with the modes of a common server and, unless "-", the case
  // mapping given.
  void StartWithModes(const std::string& casemapping = "-") {
    StartWelcomed();
    std::string line = ":srv 005 Me CHANMODES=beI,k,l,imnst";
    if (casemapping != "-") line += " CASEMAPPING=" + casemapping;
    Feed(line + " :are supported", "packet.005");
  }

  std::shared_ptr<Channel> Joined(const std::string& name) {
    JoinChannel(name, "Me @bob");
    return client->Channel(name);
  }
};

struct FindCase {
  std::string casemapping;
  std::string joined;
  std::string looked;
  bool found;
};

class FindChannelTable : public ChannelStateTest,
                         public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindChannelTable, FollowsTheCaseMapping) {
  const FindCase& c = GetParam();
  StartWithModes(c.casemapping);
  auto channel = Joined(c.joined);
  ASSERT_TRUE(channel);
  EXPECT_EQ(client->FindChannel(c.looked), c.found ? channel : nullptr);
  EXPECT_EQ(client->FindChannel(c.joined), channel);
  // The exact lookup stays exact.
  EXPECT_EQ(client->Channel(c.looked) != nullptr, c.looked == c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, FindChannelTable,
    ::testing::Values(FindCase{"-", "#probe", "#PROBE", true},
                      FindCase{"-", "#[a]\\~", "#{A}|^", true},
                      FindCase{"rfc1459", "#[a]", "#{A}", true},
                      FindCase{"strict-rfc1459", "#[a]", "#{A}", true},
                      FindCase{"strict-rfc1459", "#a~", "#A^", false},
                      FindCase{"ascii", "#[a]", "#{A}", false},
                      FindCase{"ascii", "#[a]", "#[A]", true},
                      FindCase{"unknown", "#[a]", "#{A}", true},
                      FindCase{"-", "#probe", "#probes", false}));

TEST_F(ChannelStateTest, FindChannelKeepsInStepWithJoinsPartsAndMapping) {
  StartWithModes();
  auto a = Joined("#[a]");
  ASSERT_TRUE(a);
  EXPECT_EQ(client->FindChannel("#{A}"), a);
  // Joined and left after the first lookup.
  auto b = Joined("#B");
  EXPECT_EQ(client->FindChannel("#b"), b);
  Feed(":Me!u@h PART #B", "packet.part");
  EXPECT_EQ(client->FindChannel("#b"), nullptr);
  EXPECT_EQ(client->FindChannel("#{a}"), a);
  // A case mapping announced after the joins applies to them.
  Feed(":srv 005 Me CASEMAPPING=ascii :are supported", "packet.005");
  EXPECT_EQ(client->FindChannel("#{a}"), nullptr);
  EXPECT_EQ(client->FindChannel("#[A]"), a);
  auto c = Joined("#C");
  EXPECT_EQ(client->FindChannel("#c"), c);
  EXPECT_EQ(client->FindChannel("#nothing"), nullptr);
}

TEST_F(ChannelStateTest, FindQueryFollowsTheCaseMappingAndRenames) {
  StartWithModes();
  Feed(":Bob[1]!b@h PRIVMSG Me :hi", "packet.privmsg");
  auto query = client->FindQuery("bob{1}");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->Name(), "Bob[1]");
  EXPECT_EQ(client->FindQuery("BOB[1]"), query);
  EXPECT_EQ(client->FindQuery("bob"), nullptr);
  // Channels are not queries.
  Joined("#a");
  EXPECT_EQ(client->FindQuery("#A"), nullptr);
  Feed(":Bob[1]!b@h NICK Carol", "packet.nick");
  EXPECT_EQ(client->FindQuery("CAROL"), query);
  EXPECT_EQ(client->FindQuery("bob{1}"), nullptr);
  Feed(":srv 005 Me CASEMAPPING=ascii :are supported", "packet.005");
  Feed(":Dave[x]!d@h PRIVMSG Me :hi", "packet.privmsg");
  EXPECT_EQ(client->FindQuery("dave{X}"), nullptr);
  auto dave = client->FindQuery("dave[X]");
  ASSERT_TRUE(dave);
  EXPECT_EQ(dave->Name(), "Dave[x]");
  ASSERT_FALSE(client->RemoveTarget(dave).second);
  EXPECT_EQ(client->FindQuery("dave[X]"), nullptr);
  EXPECT_EQ(client->FindQuery("carol"), query);
}

TEST_F(ChannelStateTest, TopicFromRepliesAndCommands) {
  StartWithModes();
  auto channel = Joined("#a");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->Topic().Text, "");

  // As on a join: the topic, then who set it and when. The replies reach
  // only the status target, as they always did.
  Recorded r = Feed(":srv 332 Me #a :the topic", "packet.332");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  r = Feed(":srv 333 Me #a bob!b@h 1700000000", "packet.333");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  ChannelTopic t = channel->Topic();
  EXPECT_EQ(t.Text, "the topic");
  EXPECT_EQ(t.SetBy, "bob!b@h");
  EXPECT_EQ(t.SetAt, sys_seconds(std::chrono::seconds(1700000000)));

  // A TOPIC names its source in full and its own time (the server's tag).
  r = Feed("@time=2026-01-02T03:04:05.678Z :bob!b@h TOPIC #a :new one",
           "packet.topic");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  t = channel->Topic();
  EXPECT_EQ(t.Text, "new one");
  EXPECT_EQ(t.SetBy, "bob!b@h");
  const sys_seconds expected = sys_days{std::chrono::year{2026} / 1 / 2} +
                               std::chrono::hours(3) + std::chrono::minutes(4) +
                               std::chrono::seconds(5);
  EXPECT_EQ(t.SetAt, expected);

  // A server's TOPIC has no user and host.
  Feed(":irc.example TOPIC #a :from the server", "packet.topic");
  EXPECT_EQ(channel->Topic().SetBy, "irc.example");

  // An empty TOPIC and a 331 leave no topic.
  Feed(":bob!b@h TOPIC #a :", "packet.topic");
  t = channel->Topic();
  EXPECT_EQ(t.Text, "");
  EXPECT_EQ(t.SetBy, "");
  EXPECT_FALSE(t.SetAt);
  Feed(":srv 332 Me #a :again", "packet.332");
  Feed(":srv 333 Me #a bob 1700000001", "packet.333");
  // A new text without its 333 keeps no earlier setter.
  Feed(":srv 332 Me #a :newer", "packet.332");
  t = channel->Topic();
  EXPECT_EQ(t.Text, "newer");
  EXPECT_EQ(t.SetBy, "");
  EXPECT_FALSE(t.SetAt);
  Feed(":srv 331 Me #a :No topic is set", "packet.331");
  t = channel->Topic();
  EXPECT_EQ(t.Text, "");
  EXPECT_EQ(t.SetBy, "");
  EXPECT_FALSE(t.SetAt);

  // A time that is no number is not kept; the setter still is.
  Feed(":srv 333 Me #a bob -5", "packet.333");
  EXPECT_EQ(channel->Topic().SetBy, "bob");
  EXPECT_FALSE(channel->Topic().SetAt);
  Feed(":srv 333 Me #a bob 99999999999999999999", "packet.333");
  EXPECT_FALSE(channel->Topic().SetAt);
}

TEST_F(ChannelStateTest, StateOfOtherChannelsIsNotKept) {
  StartWithModes();
  auto channel = Joined("#a");
  Recorded r = Feed(":bob!b@h TOPIC #b :elsewhere", "packet.topic");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  Feed(":srv 324 Me #b +s", "packet.324");
  Feed(":bob!b@h MODE #b +m", "packet.mode");
  EXPECT_EQ(channel->Topic().Text, "");
  EXPECT_EQ(channel->Modes().String(), "");
  EXPECT_FALSE(client->Channel("#b"));
}

TEST_F(ChannelStateTest, ModesFromTheReplyAndFromChanges) {
  StartWithModes();
  auto channel = Joined("#a");
  ASSERT_TRUE(channel);
  // A change before the reply is kept, but the set is not known whole.
  Feed(":bob!b@h MODE #a +i", "packet.mode");
  EXPECT_EQ(channel->Modes().String(), "+i");
  EXPECT_FALSE(channel->Modes().Listed);

  Recorded r = Feed(":srv 324 Me #a +ntlk 10 :key", "packet.324");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  ChannelModes m = channel->Modes();
  EXPECT_TRUE(m.Listed);
  EXPECT_EQ(m.String(), "+klnt");
  EXPECT_EQ(m.Param('l'), "10");
  EXPECT_EQ(m.Param('k'), "key");
  EXPECT_EQ(m.Param('n'), "");
  EXPECT_FALSE(m.Has('i'));

  struct Step {
    std::string line;
    std::string modes;
    std::string key;
    std::string limit;
    std::string bobModes;
  };
  const Step steps[] = {
      // List modes are no channel modes, and consume their masks.
      {":bob!b@h MODE #a +b *!*@bad", "+klnt", "key", "10", "o"},
      {":bob!b@h MODE #a +bm *!*@bad", "+klmnt", "key", "10", "o"},
      // Member modes change the member only.
      {":bob!b@h MODE #a -o+v bob bob", "+klmnt", "key", "10", "v"},
      // A limit takes no argument when removed: the v after it takes bob.
      {":bob!b@h MODE #a -l+o bob", "+kmnt", "key", "", "ov"},
      {":bob!b@h MODE #a +l 25", "+klmnt", "key", "25", "ov"},
      {":bob!b@h MODE #a -k key", "+lmnt", "", "25", "ov"},
      {":bob!b@h MODE #a +k-m other", "+klnt", "other", "25", "ov"},
      // No sign reads as minus.
      {":bob!b@h MODE #a n", "+klt", "other", "25", "ov"},
      {":bob!b@h MODE #a -ltk *", "", "", "", "ov"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    r = Feed(s.line, "packet.mode");
    EXPECT_THAT(r.targetNames, ElementsAre("#a"));
    m = channel->Modes();
    EXPECT_EQ(m.String(), s.modes);
    EXPECT_EQ(m.Param('k'), s.key);
    EXPECT_EQ(m.Param('l'), s.limit);
    EXPECT_EQ(channel->UserList().User("bob").u.Modes, s.bobModes);
  }

  // A later reply replaces the whole set.
  Feed(":bob!b@h MODE #a +is", "packet.mode");
  Feed(":srv 324 Me #a :+nt", "packet.324");
  EXPECT_EQ(channel->Modes().String(), "+nt");
}

TEST_F(ChannelStateTest, ModesBeyondTheBoundAreDropped) {
  StartWithModes();
  auto channel = Joined("#a");
  // Unclassified modes beyond ASCII, 40 new ones a line.
  char32_t next = 0x100;
  for (int line = 0; line < 5; ++line) {
    std::string letters = "+";
    for (int i = 0; i < 40; ++i) internal::AppendUtf8(letters, next++);
    Feed(":bob!b@h MODE #a " + letters, "packet.mode");
  }
  ChannelModes m = channel->Modes();
  EXPECT_EQ(m.Set.size(), Channel::kMaxModes);
  EXPECT_TRUE(m.Has(0x100));
  EXPECT_FALSE(m.Has(next - 1));
  // Set modes still change.
  Feed(":bob!b@h MODE #a -\u0100", "packet.mode");
  EXPECT_FALSE(channel->Modes().Has(0x100));
}

TEST_F(ChannelStateTest, CreationTime) {
  StartWithModes();
  auto channel = Joined("#a");
  EXPECT_FALSE(channel->Created());
  Recorded r = Feed(":srv 329 Me #a 1600000000", "packet.329");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(channel->Created(), sys_seconds(std::chrono::seconds(1600000000)));
  // Garbage leaves the time as it was.
  Feed(":srv 329 Me #a 16e8", "packet.329");
  Feed(":srv 329 Me #a", "packet.329");
  EXPECT_EQ(channel->Created(), sys_seconds(std::chrono::seconds(1600000000)));
}

TEST_F(ChannelStateTest, OwnJoinOfRegisteredChannelForgetsTheState) {
  StartWithModes();
  auto channel = Joined("#a");
  Feed(":srv 332 Me #a :old", "packet.332");
  Feed(":srv 324 Me #a +nt", "packet.324");
  Feed(":srv 329 Me #a 1600000000", "packet.329");
  // Joined again, as after a reconnection: the server reports afresh, and a
  // topic removed meanwhile brings no reply at all.
  Feed(":Me!u@h JOIN #a", "packet.join");
  EXPECT_EQ(client->Channel("#a"), channel);
  EXPECT_EQ(channel->Topic().Text, "");
  EXPECT_EQ(channel->Modes().String(), "");
  EXPECT_FALSE(channel->Modes().Listed);
  EXPECT_FALSE(channel->Created());
  // Another member's join changes nothing.
  Feed(":srv 332 Me #a :kept", "packet.332");
  Feed(":carol!c@h JOIN #a", "packet.join");
  EXPECT_EQ(channel->Topic().Text, "kept");
}

TEST_F(ChannelStateTest, OwnPartKeepsTheStateOnTheRecord) {
  StartWithModes();
  auto channel = Joined("#a");
  Feed(":srv 332 Me #a :topic", "packet.332");
  Feed(":Me!u@h PART #a", "packet.part");
  EXPECT_FALSE(client->Channel("#a"));
  EXPECT_EQ(channel->Topic().Text, "topic");
}

// Readers on another thread copy the state while lines change it.
TEST_F(ChannelStateTest, StateIsReadFromOtherThreads) {
  StartWithModes();
  auto channel = Joined("#a");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    do {
      ChannelTopic t = channel->Topic();
      ChannelModes m = channel->Modes();
      std::optional<sys_seconds> c = channel->Created();
      // Each topic comes whole: its text names its setter.
      if (!t.Text.empty()) {
        EXPECT_EQ(t.Text, "by " + t.SetBy);
      }
      (void)m.String();
      (void)c;
      reads.fetch_add(1);
    } while (!done.load());
  });
  // Reading already when the lines arrive, however the threads are run.
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 100; ++i) {
    const std::string nick = "n" + std::to_string(i);
    server.WriteLine(":" + nick + " TOPIC #a :by " + nick);
    server.WriteLine(":bob!b@h MODE #a " + std::string(i % 2 ? "+" : "-") +
                     "kl k" + std::to_string(i) + " " + std::to_string(i));
    server.WriteLine(":srv 329 Me #a " + std::to_string(1600000000 + i));
  }
  // Lines are handled in order: after this one, every one before.
  Feed(":srv 331 Me #a :No topic is set", "packet.331");
  done.store(true);
  reader.join();
  EXPECT_EQ(channel->Topic().Text, "");
  EXPECT_EQ(channel->Modes().String(), "+kl");
  EXPECT_EQ(channel->Modes().Param('k'), "k99");
  EXPECT_EQ(channel->Created(), sys_seconds(std::chrono::seconds(1600000099)));
}

}  // namespace
}  // namespace irc::testing
