/*
 * Feeds raw protocol lines to a Query and checks what it then reports about its partner. A line
 * passes through ParsePacket and on to Query::Handle, together with a client that is built on a
 * cancellable context but never connected, so no server is needed. The table cases start from the
 * same bob!b@h and compare the state after their last line. The last test reads the name on a
 * second thread while the first keeps renaming the partner.
 */
#include "irc/query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/event_packet.hpp"

namespace irc {
namespace {

// Account and Away stay unset, and the tests count on both reading as empty until an event sets
// them.
list::User partner() {
  list::User u;
  u.Nick = "bob";
  u.User = "b";
  u.Host = "h";
  return u;
}

class QueryTest : public ::testing::Test {
 protected:
  QueryTest() {
    auto [c, stop] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = stop;
    client = Client::New(ctx, Config{});
  }
  ~QueryTest() override {
    cancel();
    client.reset();
  }

  // ParsePacket yields a false value on success. A failed assertion returns from Feed only, so the
  // line is not handled but the calling test runs on.
  void Feed(Query& query, const std::string& line) {
    Event event;
    ASSERT_FALSE(ParsePacket(line, event)) << line;
    query.Handle(event, *client);
  }

  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<Client> client;
};

TEST_F(QueryTest, NameFollowsPartner) {
  Query query(partner());
  EXPECT_EQ(query.Kind(), "query");
  EXPECT_EQ(query.Name(), "bob");
  list::User p = query.Partner();
  EXPECT_EQ(p.User, "b");
  EXPECT_EQ(p.Host, "h");
  EXPECT_EQ(p.Account, "");
}

struct QueryCase {
  const char* name;
  std::vector<std::string> lines;
  std::string nick, user, host, account;
};

class QueryHandleTest : public QueryTest,
                        public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryHandleTest, UpdatesPartner) {
  Query query(partner());
  for (const std::string& line : GetParam().lines) Feed(query, line);
  list::User p = query.Partner();
  EXPECT_EQ(p.Nick, GetParam().nick);
  EXPECT_EQ(query.Name(), GetParam().nick);
  EXPECT_EQ(p.User, GetParam().user);
  EXPECT_EQ(p.Host, GetParam().host);
  EXPECT_EQ(p.Account, GetParam().account);
  // Checked for the AWAY case too: a query does not take over the away text.
  EXPECT_EQ(p.Away, "");
}

INSTANTIATE_TEST_SUITE_P(
    Events, QueryHandleTest,
    ::testing::Values(
        QueryCase{"Nick", {":bob!b@h NICK robert"}, "robert", "b", "h", ""},
        QueryCase{
            "NickAsText", {":bob!b@h NICK :robert"}, "robert", "b", "h", ""},
        QueryCase{
            "Account", {":bob!b@h ACCOUNT acct"}, "bob", "b", "h", "acct"},
        QueryCase{"AccountStar",
                  {":bob!b@h ACCOUNT acct", ":bob!b@h ACCOUNT *"},
                  "bob",
                  "b",
                  "h",
                  ""},
        QueryCase{"Chghost", {":bob!b@h CHGHOST nu nh"}, "bob", "nu", "nh", ""},
        QueryCase{"QuitAndAwayChangeNothing",
                  {":bob!b@h QUIT :bye", ":bob!b@h AWAY :gone",
                   ":bob!b@h PRIVMSG Me :hi"},
                  "bob",
                  "b",
                  "h",
                  ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Name is read from other threads while the loop renames the partner.
TEST_F(QueryTest, NameIsNeverTorn) {
  Query query(partner());
  std::atomic<bool> stop{false};
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string name = query.Name();
      if (name != "bob" && name != "a-much-longer-nick-than-bob") torn = true;
    }
  });
  // Even rounds rename bob to the long nick and odd rounds rename it back, so the source of each
  // line is the partner's current nick.
  for (int i = 0; i < 2000; ++i) {
    Feed(query, i % 2 == 0 ? ":bob!b@h NICK a-much-longer-nick-than-bob"
                           : ":a-much-longer-nick-than-bob!b@h NICK bob");
  }
  // The reader loops until this is set; joining first would wait forever.
  stop = true;
  reader.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace irc
