// Checks that the private servers come up with what the client relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "servers/server_fixture.hpp"

namespace irc::testing {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;

bool IsNumeric(const RawLine& l, const char* numeric) {
  return l.command == numeric;
}

TEST(InspircdTest, OffersTheNineCapabilities) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  // Asking for capabilities before NICK and USER makes the server hold back registration until CAP
  // END.
  auto caps = client.CapLs();
  ASSERT_TRUE(caps.has_value());
  for (const char* cap : {"server-time", "cap-notify", "multi-prefix",
                          "userhost-in-names", "account-notify", "away-notify",
                          "extended-join", "chghost", "account-tag"}) {
    // Contains compares whole entries, so a capability offered with a "=value" part would not
    // match its bare name.
    EXPECT_THAT(*caps, Contains(cap));
  }
  // Has to come before Register, whose wait for 001 would otherwise run into its timeout.
  ASSERT_TRUE(client.Send("CAP END"));
  EXPECT_TRUE(client.Register("alice"));
}

TEST(InspircdTest, OperCanChangeHost) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd));
  RawClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Register("oper"));
  client.Send("OPER " + server.operName() + " " + server.operPassword());
  // CHGHOST is an operator command, so the test waits for 381 before using it.
  ASSERT_TRUE(client.WaitFor(
      [](const RawLine& l) { return IsNumeric(l, "381"); }, seconds(5)));
  client.Send("CHGHOST oper changed.host");
  auto host = client.WaitFor(
      [](const RawLine& l) { return IsNumeric(l, "396"); }, seconds(5));
  ASSERT_TRUE(host.has_value());
  // The first parameter of 396 is the client's nick, and the new host follows it at index 1.
  EXPECT_EQ(host->Param(1), "changed.host");
}

TEST(InspircdTest, TlsPortVerifiesWithGeneratedCa) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd, {.tls = true}));
  // Checked before the handshake so that a server without TLS fails here and not with an openssl
  // error.
  ASSERT_NE(server.tlsPort(), 0);
  ASSERT_FALSE(server.caFile().empty());
  EXPECT_TRUE(TlsHandshakeVerifies(server.tlsPort(), server.caFile()));
}

TEST(InspircdTest, NickServRegisterAndIdentifyGiveAnAccount) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd, {.anope = true}));

  RawClient first;
  ASSERT_TRUE(first.Connect(server.port()));
  ASSERT_TRUE(first.Register("carol"));
  first.Send("PRIVMSG NickServ :REGISTER s3cretpass carol@example.com");
  auto registered = first.WaitFor(
      [](const RawLine& l) { return IsNumeric(l, "900"); }, seconds(10));
  ASSERT_TRUE(registered.has_value());
  // The account name is the third parameter of 900, after the nick and the full mask.
  EXPECT_EQ(registered->Param(2), "carol");
  first.Send("QUIT");
  first.Close();

  // The second client uses another nick, so "carol" in its 900 can only be the account and not an
  // echo of the nick.
  RawClient second;
  ASSERT_TRUE(second.Connect(server.port()));
  // The answer to this request isn't waited for; Register reads past it on the way to 001.
  second.Send("CAP REQ :account-notify account-tag extended-join");
  second.Send("CAP END");
  ASSERT_TRUE(second.Register("dave"));
  second.Send("PRIVMSG NickServ :IDENTIFY carol s3cretpass");
  auto identified = second.WaitFor(
      [](const RawLine& l) { return IsNumeric(l, "900"); }, seconds(10));
  ASSERT_TRUE(identified.has_value());
  EXPECT_EQ(identified->Param(2), "carol");
}

TEST(InspircdTest, TwoServersRunSideBySide) {
  IrcServer a;
  IrcServer b;
  ASSERT_TRUE(a.Start(ServerKind::kInspircd));
  ASSERT_TRUE(b.Start(ServerKind::kNgircd));
  // Both servers are still running here, so equal ports or directories would mean that they got in
  // each other's way.
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.dir(), b.dir());
  RawClient ca;
  RawClient cb;
  ASSERT_TRUE(ca.Connect(a.port()));
  ASSERT_TRUE(cb.Connect(b.port()));
  EXPECT_TRUE(ca.Register("one"));
  EXPECT_TRUE(cb.Register("two"));
}

TEST(NgircdTest, RegistersWithPrefixAndMultiPrefix) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kNgircd));
  RawClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  auto caps = client.CapLs();
  ASSERT_TRUE(caps.has_value());
  EXPECT_THAT(*caps, Contains("multi-prefix"));
  client.Send("CAP END");
  ASSERT_TRUE(client.Register("erin"));
  std::vector<RawLine> seen;
  // The support parameters arrive between the welcome and the end of the message of the day.
  // Reading up to 376 therefore brings the 005 lines into the history searched below.
  ASSERT_TRUE(client.WaitForCommand("376", seconds(5), &seen));
  bool prefix = false;
  for (const auto& l : client.history()) {
    // The spaces around the text make it match a whole parameter, not part of a longer one. Modes
    // and symbols pair up by position: q with ~, a with &, o with @, h with % and v with +.
    if (l.command == "005" &&
        l.raw.find(" PREFIX=(qaohv)~&@%+ ") != std::string::npos) {
      prefix = true;
    }
  }
  EXPECT_TRUE(prefix);
}

TEST(ServerFixtureTest, StopIsIdempotentAndFreesThePort) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kNgircd));
  // Saved first, since the port reads as 0 once the server is stopped.
  const int port = server.port();
  server.Stop();
  server.Stop();
  EXPECT_FALSE(server.running());
  RawClient client;
  // Connect repeats refused attempts until its timeout, so this expected failure takes all of the
  // 300 ms; the default would take 5 s.
  EXPECT_FALSE(client.Connect(port, std::chrono::milliseconds(300)));
}

TEST(ServerFixtureTest, AnopeNeedsInspircd) {
  IrcServer server;
  // Start rejects this combination before its first attempt, so no server is launched and the
  // message comes from Start itself.
  auto result = server.Start(ServerKind::kNgircd, {.anope = true});
  EXPECT_FALSE(result);
  EXPECT_THAT(std::string(result.message()), HasSubstr("InspIRCd"));
}

}  // namespace
}  // namespace irc::testing
