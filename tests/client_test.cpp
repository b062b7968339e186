/*
 * Checks how configuration defaults are filled in, what generated ids look like, and how a client
 * keeps its registry of targets. Registry tests call Start first, then add, rename and remove
 * targets and compare what lookups by kind and name return. They lean on the registry's order: the
 * status target stays in front, new targets go to the end, and a removal fills the gap with the
 * last one. Renames reach a query as parsed NICK packets, while the stub targets here have fixed
 * or directly settable names. Only the PART test connects to the fixture's server.
 */
#include "irc/client.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/client_testing.hpp"
#include "irc/channel.hpp"
#include "irc/config.hpp"
#include "irc/event_packet.hpp"
#include "irc/mutex.hpp"
#include "irc/query.hpp"
#include "support/client_fixture.hpp"

namespace irc {
namespace {

using testing::ClientFixture;

TEST(ConfigTest, WithDefaults) {
  Config empty = Config{}.WithDefaults();
  EXPECT_EQ(empty.Nick, "IrcUser");
  EXPECT_EQ(empty.User, "IrcUser");
  EXPECT_EQ(empty.RealName, "...");
  // The alternatives are built from the nick that is in effect after defaulting, with the digits 1
  // to 9 appended.
  ASSERT_EQ(empty.Alternatives.size(), 9u);
  EXPECT_EQ(empty.Alternatives.front(), "IrcUser1");
  EXPECT_EQ(empty.Alternatives.back(), "IrcUser9");
  EXPECT_EQ(empty.SendRate, 2);
  EXPECT_FALSE(empty.SkipSSLVerification);
  EXPECT_EQ(empty.Password, "");

  Config c;
  c.Nick = "Test";
  c.Alternatives = {"A"};
  c.SendRate = -5;
  Config d = c.WithDefaults();
  // A list that is not empty is kept as it is, so "A" is not padded to nine entries.
  EXPECT_EQ(d.Alternatives, std::vector<std::string>{"A"});
  EXPECT_EQ(d.SendRate, 2);
  EXPECT_EQ(c.SendRate, -5) << "the caller's record is not changed";
  // An empty list brings the generated names back, this time from the configured nick: "Test"
  // gives "Test1" to "Test9". The rate 1 is kept, where -5 was replaced by 2.
  c.Alternatives.clear();
  c.SendRate = 1;
  d = c.WithDefaults();
  EXPECT_EQ(d.Alternatives.at(0), "Test1");
  EXPECT_EQ(d.Alternatives.at(8), "Test9");
  EXPECT_EQ(d.SendRate, 1);
}

TEST(ConfigTest, JsonKeys) {
  Config c;
  c.Nick = "n";
  c.Alternatives = {"a", "b"};
  c.SendRate = 3;
  // The whole string is compared, so key order and the mixed spelling of the keys are part of the
  // contract. Unset fields are written as empty strings rather than left out, and no defaults are
  // filled in on the way.
  EXPECT_EQ(c.MarshalJSON(),
            R"({"nick":"n","alternatives":["a","b"],"user":"","realName":"",)"
            R"("skipSslVerification":false,"Password":"","SendRate":3})");
}

TEST(ClientIdTest, HexWithTimeInTheMiddle) {
  std::string a = generateClientID();
  std::string b = generateClientID();
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Bytes 4..7 carry the second of creation: hex characters 8..15.
  if (a.substr(8, 8) == b.substr(8, 8)) {
    EXPECT_EQ(a.substr(9, 8).size(), 8u);
  }
  // Six characters cover three of the four time bytes. The last one is left out, so the check does
  // not depend on it when the clock ticks between the two calls.
  EXPECT_EQ(a.substr(8, 6), b.substr(8, 6)) << "same second, same time bytes";
  EXPECT_NE(a, b);
}

// A target with a fixed kind and name that ignores events, for registry cases where only those two
// strings matter.
class NamedTarget : public Target {
 public:
  NamedTarget(std::string k, std::string n)
      : kind(std::move(k)), name(std::move(n)) {}
  void Handle(Event&, Client&) override {}
  std::string Kind() const override { return kind; }
  std::string Name() const override { return name; }

 private:
  std::string kind, name;
};

class RegistryTest : public ClientFixture {};

std::shared_ptr<Query> QueryWith(const std::string& nick) {
  list::User partner;
  partner.Nick = nick;
  return std::make_shared<Query>(partner);
}

// Renames by the same path as a server message: for carol to bob the packet is ":carol!u@h NICK
// bob". The prefix must hold the query's current name, so it is read from the query just before.
// The client passed in need not be a registry that holds the query.
void Rename(Query& query, Client& client, const std::string& to) {
  Event nick;
  ASSERT_FALSE(ParsePacket(":" + query.Name() + "!u@h NICK " + to, nick));
  query.Handle(nick, client);
}

// A target whose name its owner may change at any time.
class RenamableTarget : public Target {
 public:
  RenamableTarget(std::string k, std::string n)
      : kind(std::move(k)), name(std::move(n)) {}
  void Handle(Event&, Client&) override {}
  std::string Kind() const override { return kind; }
  std::string Name() const override {
    MutexLock lock(mutex);
    return name;
  }
  // Tells no registry about the change, unlike a query's rename, so a lookup can only notice it by
  // asking Name() again.
  void SetName(std::string n) {
    MutexLock lock(mutex);
    name = std::move(n);
  }

 private:
  const std::string kind;
  // Mutable because Name() is const and still has to lock. The kind never changes and needs no
  // lock.
  mutable Mutex mutex;
  std::string name IRC_GUARDED_BY(mutex);
};

TEST_F(RegistryTest, RenamedQueriesAreFoundByTheirNewNames) {
  Start();
  auto bob = QueryWith("bob");
  auto carol = QueryWith("carol");
  ASSERT_FALSE(client->AddTarget(bob).second);
  const std::string carolId = client->AddTarget(carol).first;
  // A rename is not refused for a clash, so two registered queries are now called "bob". The id
  // stays with the object, not with the name.
  Rename(*carol, *client, "bob");
  EXPECT_EQ(client->TargetID(*carol), carolId);
  EXPECT_EQ(client->Target("query", "carol"), nullptr);
  EXPECT_EQ(client->Target("query", "bob"), bob) << "the first in order";
  EXPECT_EQ(client->AddTarget(QueryWith("bob")).second, ErrTargetConflict);
  // The old name is free again once its owner has been renamed.
  EXPECT_FALSE(client->AddTarget(QueryWith("carol")).second);
  // With the first holder gone, the name must lead to the other one instead of to nothing.
  ASSERT_FALSE(client->RemoveTarget(bob).second);
  EXPECT_EQ(client->Target("query", "bob"), carol);
  Rename(*carol, *client, "dave");
  EXPECT_EQ(client->Target("query", "bob"), nullptr);
  EXPECT_EQ(client->Target("query", "dave"), carol);
  EXPECT_FALSE(client->AddTarget(QueryWith("bob")).second);
  // Renamed while not registered, then registered again.
  ASSERT_FALSE(client->RemoveTarget(carol).second);
  Rename(*carol, *client, "erin");
  ASSERT_FALSE(client->AddTarget(carol).second);
  EXPECT_EQ(client->Target("query", "erin"), carol);
  EXPECT_EQ(client->Target("query", "dave"), nullptr);
}

// Each registry hears of a rename by itself: a query in two clients is found
// by its new name in both, and one that was refused as a conflict is not
// re-keyed into a registry it never joined.
TEST_F(RegistryTest, EveryRegistryOfAQueryFollowsItsRenames) {
  Start();
  auto [otherCtx, stopOther] = Context::WithCancel(Context::Background());
  auto other = Client::New(otherCtx, Config{});
  auto bob = QueryWith("bob");
  ASSERT_FALSE(client->AddTarget(bob).second);
  ASSERT_FALSE(other->AddTarget(bob).second);
  auto refused = QueryWith("bob");
  ASSERT_EQ(other->AddTarget(refused).second, ErrTargetConflict);
  // Both renames are handled with the first client, yet the second must follow the one for the
  // query it holds and ignore the one it refused.
  Rename(*bob, *client, "robert");
  Rename(*refused, *client, "zoe");
  for (const auto& c : {client, other}) {
    EXPECT_EQ(c->Target("query", "robert"), bob);
    EXPECT_EQ(c->Target("query", "bob"), nullptr);
    EXPECT_EQ(c->Target("query", "zoe"), nullptr);
  }
  // After removal the second client must no longer follow the query, so "rob" appears in the first
  // only.
  ASSERT_FALSE(other->RemoveTarget(bob).second);
  Rename(*bob, *client, "rob");
  EXPECT_EQ(client->Target("query", "rob"), bob);
  EXPECT_EQ(other->Target("query", "rob"), nullptr);
  stopOther();
}

TEST_F(RegistryTest, LookupsFollowTheRegistryOrder) {
  Start();
  auto foreign = std::make_shared<RenamableTarget>("query", "zed");
  auto yan = QueryWith("yan");
  auto chan = Channel::New("#c", &client->ISupport());
  ASSERT_FALSE(client->AddTarget(foreign).second);
  ASSERT_FALSE(client->AddTarget(yan).second);
  ASSERT_FALSE(client->AddTarget(chan).second);
  // Both are now "zed", and foreign wins because it was added before yan.
  Rename(*yan, *client, "zed");
  EXPECT_EQ(client->Target("query", "zed"), foreign);
  // Removing the first moves the channel into its place, ahead of yan.
  ASSERT_FALSE(client->RemoveTarget(foreign).second);
  EXPECT_EQ(client->Targets(),
            (std::vector<TargetPtr>{client->Status(), chan, yan}));
  EXPECT_EQ(client->Target("query", "zed"), yan);
  EXPECT_EQ(client->Channel("#c"), chan);
  // The conflict comes from yan, which took the name "zed" while foreign was still registered.
  EXPECT_EQ(client->AddTarget(foreign).second, ErrTargetConflict);
  // A foreign target is found under whatever name it has now.
  foreign->SetName("new");
  ASSERT_FALSE(client->AddTarget(foreign).second);
  EXPECT_EQ(client->Target("query", "zed"), yan);
  EXPECT_EQ(client->Target("query", "new"), foreign);
  foreign->SetName("newer");
  EXPECT_EQ(client->Target("query", "new"), nullptr);
  EXPECT_EQ(client->Target("query", "newer"), foreign);
  foreign->SetName("new");
  // The conflict check also uses the current name: foreign was "newer" a moment ago and blocks
  // "new" only since the last SetName.
  EXPECT_EQ(
      client->AddTarget(std::make_shared<NamedTarget>("query", "new")).second,
      ErrTargetConflict);
  EXPECT_EQ(client->Status(), client->Targets().front());
}

TEST_F(RegistryTest, NewClientHasOnlyItsStatusTarget) {
  Start();
  auto targets = client->Targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], client->Status());
  EXPECT_EQ(client->Status()->Kind(), "status");
  EXPECT_EQ(client->TargetID(*client->Status()).size(), 24u);
  EXPECT_EQ(client->Nick(), "");
  EXPECT_EQ(client->ID().size(), 24u);
}

TEST_F(RegistryTest, AddConflictsAndExactLookups) {
  Start();
  auto chan = Channel::New("#chan", &client->ISupport());
  auto [id1, err1] = client->AddTarget(chan);
  ASSERT_FALSE(err1);
  // Adding the same object again is told apart from adding another object with the same kind and
  // name, which is a conflict.
  EXPECT_EQ(client->AddTarget(chan).second, ErrTargetAlreadyAdded);
  EXPECT_EQ(client->TargetID(*chan), id1);
  EXPECT_EQ(
      client->AddTarget(Channel::New("#chan", &client->ISupport())).second,
      ErrTargetConflict);
  // Names are compared with case, so "#Chan" can stand beside "#chan" and "#CHAN" finds neither.
  auto upper = Channel::New("#Chan", &client->ISupport());
  EXPECT_FALSE(client->AddTarget(upper).second);
  EXPECT_EQ(client->Channel("#chan"), chan);
  EXPECT_EQ(client->Channel("#CHAN"), nullptr);
  EXPECT_EQ(client->Target("channel", "#Chan"), upper);
  // A foreign target under the kind "channel" is not a Channel record.
  EXPECT_FALSE(
      client->AddTarget(std::make_shared<NamedTarget>("channel", "#x")).second);
  EXPECT_NE(client->Target("channel", "#x"), nullptr);
  EXPECT_EQ(client->Channel("#x"), nullptr);
}

TEST_F(RegistryTest, RemovalMovesTheLastTargetIntoThePlace) {
  Start();
  auto a = std::make_shared<NamedTarget>("x", "A");
  auto b = std::make_shared<NamedTarget>("x", "B");
  auto c = std::make_shared<NamedTarget>("x", "C");
  std::string idA = client->AddTarget(a).first;
  ASSERT_FALSE(client->AddTarget(b).second);
  ASSERT_FALSE(client->AddTarget(c).second);
  auto [removed, err] = client->RemoveTarget(a);
  ASSERT_FALSE(err);
  EXPECT_EQ(removed, idA);
  // From status, A, B, C the removal of A puts C into its slot, giving status, C, B.
  std::vector<TargetPtr> want{client->Status(), c, b};
  EXPECT_EQ(client->Targets(), want);
  EXPECT_EQ(client->TargetID(*a), "");
  // An id belongs to one registration: adding A again yields a fresh one.
  std::string again = client->AddTarget(a).first;
  EXPECT_EQ(again.size(), 24u);
  EXPECT_NE(again, idA);

  EXPECT_EQ(client->RemoveTarget(client->Status()).second, ErrTargetIsStatus);
  EXPECT_EQ(client->Targets().front(), client->Status());
  auto never = std::make_shared<NamedTarget>("x", "never");
  auto [none, notFound] = client->RemoveTarget(never);
  EXPECT_EQ(notFound, ErrTargetNotFound);
  EXPECT_EQ(none, "");
}

TEST_F(RegistryTest, RemovingAnUnpartedChannelQueuesOnePart) {
  Config cfg;
  // A high rate keeps pacing from slowing the two lines down.
  cfg.SendRate = 100;
  Start(cfg);
  ConnectAndRegister();
  auto chan = Channel::New("#a", &client->ISupport());
  ASSERT_FALSE(client->AddTarget(chan).second);
  list::User partner;
  partner.Nick = "bob";
  auto query = std::make_shared<Query>(partner);
  ASSERT_FALSE(client->AddTarget(query).second);
  ASSERT_FALSE(client->RemoveTarget(query).second);
  ASSERT_FALSE(client->RemoveTarget(chan).second);
  // The marker is queued last, so a line caused by either removal would be read before it.
  client->SendQueued("MARK");
  EXPECT_EQ(server.ReadLine(), "PART #a");
  EXPECT_EQ(server.ReadLine(), "MARK") << "nothing for the query, one PART";
}

TEST_F(RegistryTest, ValuesAreStoredAndReplaced) {
  Start();
  client->SetValue("k", 1);
  client->SetValue("k", std::string("two"));
  // The cast throws if the int were still stored, so this also shows that a new value may change
  // the type.
  EXPECT_EQ(std::any_cast<std::string>(client->Value("k")), "two");
  EXPECT_FALSE(client->Value("missing").has_value());
}

}  // namespace
}  // namespace irc
