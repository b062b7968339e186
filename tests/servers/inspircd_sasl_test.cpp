// SASL and client certificates against a private InspIRCd with Anope:
// PLAIN with a NickServ account, EXTERNAL with a certificate whose
// fingerprint the account lists, and the fingerprint as InspIRCd sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/event.hpp"
#include "servers/real_client.hpp"
#include "servers/server_fixture.hpp"
#include "support/tls_certs.hpp"

namespace irc::testing {
namespace {

// The names of the recorded events up to the welcome, in order.
std::vector<std::string> BeforeWelcome(const RealClient& c) {
  // Works on what has been recorded so far. If there is no packet.001 yet, the result holds every
  // event, so it is only meaningful once the client has registered.
  std::vector<std::string> names;
  for (const auto& r : c.rec->All()) {
    if (r.event.Name() == "packet.001") break;
    names.push_back(r.event.Name());
  }
  return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(InspircdSaslTest, PlainLogsInBeforeTheWelcomeAndMembersSeeTheAccount) {
  IrcServer server;
  ASSERT_TRUE(server.Start(ServerKind::kInspircd, {.anope = true}));
  RawClient owner;
  // The raw client registers under the nick acct because NickServ names the new account after the
  // nick. The 900 shows that the login took place, so the account exists before alice needs it.
  ASSERT_TRUE(RegisterAll(server.port(), {{&owner, "acct"}}));
  owner.Send("PRIVMSG NickServ :REGISTER Sasl7pass acct@example.com");
  ASSERT_TRUE(owner.WaitForCommand("900", kWait));

  // bob is in the channel first so that he can witness the joins of alice and eve.
  RealClient bob(NickConfig("bob"));
  ASSERT_TRUE(bob.ConnectAndWaitForMotd(server.address()));
  ASSERT_FALSE(bob.client->Send("JOIN #sasl"));
  ASSERT_TRUE(bob.Wait("packet.366"));

  Config config = NickConfig("alice");
  // The account differs from the nick alice, so the checks for "acct" cannot pass on the nick by
  // accident.
  config.SASLUser = "acct";
  config.SASLPassword = "Sasl7pass";
  RealClient alice(config);
  ASSERT_TRUE(alice.Connect(server.address()));
  const std::vector<std::string> early = BeforeWelcome(alice);
  // 900 reports the login and 903 the success of SASL. Both must precede 001, which shows that the
  // client held registration open until authentication was over.
  EXPECT_TRUE(Has(early, "packet.900")) << ::testing::PrintToString(early);
  EXPECT_TRUE(Has(early, "packet.903")) << ::testing::PrintToString(early);
  auto loggedIn = alice.Wait("packet.900");
  ASSERT_TRUE(loggedIn);
  // The parameters of 900 are the nick, the full mask and then the account.
  EXPECT_EQ(loggedIn->event.Arg(2), "acct");
  EXPECT_EQ(alice.client->CapEnabled().at("sasl"), true);

  // extended-join carries the account to the other member.
  ASSERT_FALSE(alice.client->Send("JOIN #sasl"));
  auto join = bob.WaitFrom("packet.join", "alice", "#sasl");
  ASSERT_TRUE(join);
  // With extended-join the account follows the channel name.
  EXPECT_EQ(join->event.Arg(1), "acct");
  ASSERT_TRUE(bob.WaitFor([&] {
    auto m = bob.Member("#sasl", "alice");
    return m && m->Account == "acct";
  }));
  ASSERT_FALSE(alice.client->Send("PRIVMSG #sasl :hello"));
  auto msg = bob.WaitFrom("packet.privmsg", "alice", "#sasl");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->event.Tags.at("account"), "acct");

  // A wrong password fails and registration goes on without an account.
  Config wrong = NickConfig("eve");
  wrong.SASLUser = "acct";
  wrong.SASLPassword = "not-the-password";
  RealClient eve(wrong);
  ASSERT_TRUE(eve.Connect(server.address()));
  const std::vector<std::string> failed = BeforeWelcome(eve);
  // 904 reports the failure of SASL; the JOIN below shows that eve was still let in.
  EXPECT_TRUE(Has(failed, "packet.904")) << ::testing::PrintToString(failed);
  EXPECT_FALSE(Has(failed, "packet.900")) << ::testing::PrintToString(failed);
  ASSERT_FALSE(eve.client->Send("JOIN #sasl"));
  ASSERT_TRUE(bob.WaitForMember("#sasl", "eve"));
  // extended-join sends a star for a user without an account, and the member must show that as
  // empty.
  EXPECT_EQ(bob.Member("#sasl", "eve")->Account, "");
}

TEST(InspircdSaslTest, ExternalLogsInWithARegisteredCertificate) {
  const test::TlsCerts certs;
  IrcServer server;
  ASSERT_TRUE(
      server.Start(ServerKind::kInspircd, {.tls = true, .anope = true}));
  const std::string addr = "localhost:" + std::to_string(server.tlsPort());
  const std::string fingerprint = test::Fingerprint(certs.Client().cert);
  // This is the length of a SHA-256 digest in hex. The check also keeps the searches below honest,
  // since an empty string would be found in any text.
  ASSERT_EQ(fingerprint.size(), 64u);

  Config withCert = NickConfig("owner");
  withCert.TLSCertFile = certs.Client().cert;
  withCert.TLSKeyFile = certs.Client().key;
  withCert.TLSCAFile = server.caFile();
  {
    // The account owner adds the certificate it is connected with.
    RealClient owner(withCert);
    ASSERT_TRUE(owner.Connect(addr, true));
    auto& c = *owner.client;
    ASSERT_FALSE(c.Send("WHOIS owner"));
    auto certfp = owner.Wait("packet.276");
    ASSERT_TRUE(certfp);
    EXPECT_NE(certfp->event.Text.find(fingerprint), std::string::npos)
        << certfp->event.Text;
    ASSERT_FALSE(c.Send("PRIVMSG NickServ :REGISTER Cert8pass o@example.com"));
    ASSERT_TRUE(owner.Wait("packet.900"));
    ASSERT_FALSE(c.Send("PRIVMSG NickServ :CERT ADD"));
    // Other notices may come from NickServ, so only one that names the fingerprint counts. It has
    // to arrive before the block ends, as the next login depends on the stored certificate.
    ASSERT_TRUE(owner.Wait("packet.notice", [&](const Recorded& r) {
      return r.event.Nick == "NickServ" &&
             r.event.Text.find(fingerprint) != std::string::npos;
    }));
  }

  // The same certificate under another nick, after the owner's client has been destroyed: the
  // login has to come from the fingerprint and not from the nick.
  Config external = withCert;
  external.Nick = "other";
  external.User = "other";
  external.SASLExternal = true;
  RealClient other(external);
  ASSERT_TRUE(other.Connect(addr, true));
  const std::vector<std::string> early = BeforeWelcome(other);
  EXPECT_TRUE(Has(early, "packet.903")) << ::testing::PrintToString(early);
  auto loggedIn = other.Wait("packet.900");
  ASSERT_TRUE(loggedIn);
  // The account is the owner's although the nick is other.
  EXPECT_EQ(loggedIn->event.Arg(2), "owner");

  // Without the certificate EXTERNAL has nothing to offer.
  Config bare = external;
  // Only the client's certificate and key are cleared. The CA file stays, because the server's
  // certificate must still be verified.
  bare.Nick = "bare";
  bare.User = "bare";
  bare.TLSCertFile.clear();
  bare.TLSKeyFile.clear();
  RealClient without(bare);
  ASSERT_TRUE(without.Connect(addr, true));
  const std::vector<std::string> failed = BeforeWelcome(without);
  EXPECT_TRUE(Has(failed, "packet.904")) << ::testing::PrintToString(failed);
  EXPECT_FALSE(Has(failed, "packet.900")) << ::testing::PrintToString(failed);
}

}  // namespace
}  // namespace irc::testing
