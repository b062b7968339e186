/*
 * Connects real clients to local test servers to check certificate verification, client
 * certificates and the limits on a handshake that stalls. The certificate fixtures create their
 * files once per suite, point SSL_CERT_FILE at the authority to trust, and then build server,
 * client and recorder in that order before connecting. Their server reads up to the USER line and
 * replies with a notice, which the recorder hands back to the test. Tests with several rows call
 * TearDown after each row, so the next one starts with a new client and server.
 */
#include "irc/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/connection.hpp"
#include "irc/net_error.hpp"
#include "support/env.hpp"
#include "support/recorder.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

// A TLS server that waits for the registration and answers with a notice.
class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = std::make_unique<test::TlsCerts>(); }
  static void TearDownTestSuite() { certs.reset(); }
  // Runs once more after tests that already called it for their last row, hence the null check.
  // The client is ended before its server goes away.
  void TearDown() override {
    if (client) client->Cancel();
    client.reset();
    server.reset();
  }

  std::error_code Connect(const test::PemPair& served, const std::string& ca,
                          bool skipVerify, const std::string& host) {
    // Set before the client exists, so the trusted authority is in place when the handshake
    // verifies the server.
    certFile.Set(ca);
    server = std::make_unique<test::TestServer>(
        [](test::ServerConn& c) {
          std::string line;
          while (c.ReadLine(line) && line.rfind("USER ", 0) != 0) {
          }
          c.Write(":srv NOTICE * :secure\r\n");
          // Keeps the connection open after the notice until the client sends another line,
          // closes, or five seconds pass.
          c.ReadLine(line, 5s);
        },
        test::TestServer::Options{true, served.cert, served.key});
    Config cfg;
    cfg.SkipSSLVerification = skipVerify;
    client = Client::New(Context::Background(), cfg);
    // Attached before Connect, so events raised while connecting are recorded too.
    rec = std::make_unique<testing::Recorder>(*client);
    return client->Connect(server->AddrAs(host), true);
  }

  static inline std::unique_ptr<test::TlsCerts> certs;
  // Restored after each test.
  test::ScopedEnv certFile{"SSL_CERT_FILE"};
  std::unique_ptr<test::TestServer> server;
  std::shared_ptr<Client> client;
  std::unique_ptr<testing::Recorder> rec;
};

TEST_F(ClientTlsTest, TrustedAuthorityThroughSslCertFile) {
  ASSERT_FALSE(Connect(certs->Server(), certs->Ca().cert, false, "localhost"));
  auto notice = rec->WaitFor("packet.notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->event.Text, "secure");
}

TEST_F(ClientTlsTest, VerificationFailuresAreReturnedByConnect) {
  struct Row {
    const char* name;
    const test::PemPair& served;
    std::string ca;
  };
  // Each row breaks one thing: the first serves a certificate from an authority that is not
  // trusted, the second one that is trusted but issued for another name.
  const Row rows[] = {
      {"untrusted authority", certs->OtherServer(), certs->Ca().cert},
      {"host name mismatch", certs->WrongName(), certs->Ca().cert},
  };
  for (const auto& r : rows) {
    auto ec = Connect(r.served, r.ca, false, "localhost");
    EXPECT_TRUE(ec) << r.name;
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos)
        << r.name << ": " << ec.message();
    EXPECT_FALSE(client->Connected()) << r.name;
    TearDown();
  }
}

TEST_F(ClientTlsTest, SkipVerificationAcceptsAnyCertificate) {
  // The same certificate and authority as in the "untrusted authority" row above, so only the skip
  // flag can explain the success.
  ASSERT_FALSE(
      Connect(certs->OtherServer(), certs->Ca().cert, true, "localhost"));
  EXPECT_TRUE(rec->WaitFor("packet.notice"));
}

// A TLS server for "localhost" that asks for a client certificate and
// answers the registration with a notice naming the fingerprint of the one
// it got ("cert " and nothing when none).
class ClientCertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = std::make_unique<test::TlsCerts>(); }
  static void TearDownTestSuite() { certs.reset(); }
  void TearDown() override {
    if (client) client->Cancel();
    client.reset();
    server.reset();
  }

  // Trusts trusted through SSL_CERT_FILE and connects with cfg.
  std::error_code Connect(const Config& cfg,
                          const std::string& trusted = certs->Ca().cert) {
    // Unlike the private authority in TLSCAFile, this stands in for the system's roots, which is
    // why tests can choose the two separately.
    certFile.Set(trusted);
    server = std::make_unique<test::TestServer>(
        [](test::ServerConn& c) {
          std::string line;
          while (c.ReadLine(line) && line.rfind("USER ", 0) != 0) {
          }
          c.Write(":srv NOTICE * :cert " + c.PeerFingerprint() + "\r\n");
          c.ReadLine(line, 5s);
        },
        test::TestServer::Options{.tls = true,
                                  .certFile = certs->Server().cert,
                                  .keyFile = certs->Server().key,
                                  .requestClientCert = true});
    client = Client::New(Context::Background(), cfg);
    rec = std::make_unique<testing::Recorder>(*client);
    return client->Connect(server->AddrAs("localhost"), true);
  }

  // The text of the server's notice.
  std::string Notice() {
    auto notice = rec->WaitFor("packet.notice");
    // A missing notice becomes a text that no server here sends, so the comparison fails with a
    // readable message instead of dereferencing nothing.
    return notice ? notice->event.Text : "<no notice>";
  }

  static inline std::unique_ptr<test::TlsCerts> certs;
  test::ScopedEnv certFile{"SSL_CERT_FILE"};
  std::unique_ptr<test::TestServer> server;
  std::shared_ptr<Client> client;
  std::unique_ptr<testing::Recorder> rec;
};

TEST_F(ClientCertificateTest, ServerSeesTheConfiguredCertificate) {
  struct Row {
    const char* name;
    std::string cert;
    std::string key;
  };
  // The second row leaves the key path empty, so the key has to be taken from the certificate file
  // itself.
  const Row rows[] = {
      {"separate files", certs->Client().cert, certs->Client().key},
      {"key in the certificate file", certs->ClientCombined(), ""},
  };
  const std::string want = "cert " + test::Fingerprint(certs->Client().cert);
  // Five characters for "cert " and 64 for the fingerprint. Without this check an empty
  // fingerprint would match the reply a server gives when it got no certificate.
  ASSERT_EQ(want.size(), 5u + 64u);
  for (const auto& r : rows) {
    Config cfg;
    cfg.TLSCertFile = r.cert;
    cfg.TLSKeyFile = r.key;
    ASSERT_FALSE(Connect(cfg)) << r.name;
    EXPECT_EQ(Notice(), want) << r.name;
    TearDown();
  }
}

TEST_F(ClientCertificateTest, NoCertificateWithoutTheSetting) {
  // The server asks for a certificate here as well, but goes on without one.
  ASSERT_FALSE(Connect(Config{}));
  EXPECT_EQ(Notice(), "cert ");
}

TEST_F(ClientCertificateTest, UnusableFilesFailConnectBeforeAnyByte) {
  const std::string missing = certs->Dir() + "/missing.pem";
  struct Row {
    const char* name;
    std::string cert;
    std::string key;
    std::string ca;
    NetErrc want;
  };
  // Each row expects the code for its own faulty setting. "certificate file without key" follows
  // from the fallback: with no key path the certificate file is searched, and it holds none. A key
  // file also serves as a readable file that contains no certificate.
  const Row rows[] = {
      {"missing certificate", missing, certs->Client().key, "",
       NetErrc::kClientCertificate},
      {"key as certificate", certs->Client().key, certs->Client().key, "",
       NetErrc::kClientCertificate},
      {"missing key", certs->Client().cert, missing, "", NetErrc::kClientKey},
      {"certificate file without key", certs->Client().cert, "", "",
       NetErrc::kClientKey},
      {"key of another certificate", certs->Client().cert, certs->Server().key,
       "", NetErrc::kClientKeyMismatch},
      {"key without certificate", "", certs->Client().key, "",
       NetErrc::kClientKeyWithoutCertificate},
      {"missing CA file", "", "", missing, NetErrc::kCaFile},
      {"CA file without certificates", "", "", certs->Client().key,
       NetErrc::kCaFile},
  };
  for (const auto& r : rows) {
    Config cfg;
    cfg.TLSCertFile = r.cert;
    cfg.TLSKeyFile = r.key;
    cfg.TLSCAFile = r.ca;
    const std::error_code ec = Connect(cfg);
    EXPECT_EQ(ec, r.want) << r.name << ": " << ec.message();
    // The same code must equal both its exact value and the broader condition, so callers can test
    // for file trouble without knowing every cause.
    EXPECT_EQ(ec, Condition::kTlsFiles) << r.name;
    EXPECT_EQ(ec.message().rfind("tls: ", 0), 0u) << ec.message();
    EXPECT_FALSE(client->Connected()) << r.name;
    // Not even a TCP connection was made.
    EXPECT_EQ(server->Accepted(), 0) << r.name;
    EXPECT_EQ(rec->Count("client.connect"), 0u) << r.name;
    TearDown();
  }
}

TEST_F(ClientCertificateTest, CaFileReplacesTheSystemRoots) {
  struct Row {
    const char* name;
    std::string system;
    std::string caFile;
    bool verifies;
  };
  // The server's certificate is the same in all rows. The second row shows that a CA file replaces
  // the system roots instead of adding to them, and the third that the first row's success is due
  // to the CA file.
  const Row rows[] = {
      {"private authority in the CA file", certs->OtherCa().cert,
       certs->Ca().cert, true},
      {"private authority only in the system roots", certs->Ca().cert,
       certs->OtherCa().cert, false},
      {"no CA file, system roots without it", certs->OtherCa().cert, "", false},
  };
  for (const auto& r : rows) {
    Config cfg;
    cfg.TLSCAFile = r.caFile;
    const std::error_code ec = Connect(cfg, r.system);
    if (r.verifies) {
      EXPECT_FALSE(ec) << r.name << ": " << ec.message();
      EXPECT_EQ(Notice(), "cert ") << r.name;
    } else {
      EXPECT_EQ(ec, Condition::kCertificate) << r.name << ": " << ec.message();
    }
    TearDown();
  }
}

TEST_F(ClientCertificateTest, PlainConnectionsReadNoTlsFiles) {
  test::TestServer plain([](test::ServerConn& c) {
    std::string line;
    while (c.ReadLine(line) && line.rfind("USER ", 0) != 0) {
    }
    c.Write(":srv NOTICE * :plain\r\n");
    c.ReadLine(line, 5s);
  });
  Config cfg;
  // Paths that make a TLS connection fail, as the "missing" rows above show, so a successful plain
  // connect means they were not opened.
  cfg.TLSCertFile = certs->Dir() + "/missing.pem";
  cfg.TLSCAFile = certs->Dir() + "/missing.pem";
  client = Client::New(Context::Background(), cfg);
  rec = std::make_unique<testing::Recorder>(*client);
  ASSERT_FALSE(client->Connect(plain.Addr(), false));
  EXPECT_EQ(Notice(), "plain");
  // The server is local to this test and is destroyed before TearDown runs, so the client has to
  // be ended here.
  client->Cancel();
  client.reset();
}

// A peer that accepts the connection, reads the client's hello and never
// answers: the handshake waits for a reply that does not come.
class SilentPeerTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void TearDown() override {
    if (client) client->Cancel();
    client.reset();
    peer.Stop();
  }

  void Start(std::chrono::nanoseconds dialTimeout) {
    Config cfg;
    cfg.DialTimeout = dialTimeout;
    client = Client::New(Context::Background(), cfg);
    rec = std::make_unique<testing::Recorder>(*client);
  }

  // Outcome of one Connect call, with its times taken on the dialling thread.
  struct Dialled {
    std::error_code ec;
    // From the start of Connect to its return.
    Clock::duration took{};
    // From the moment meanwhile returned to Connect's return.
    Clock::duration after{};
    bool inTime = false;
  };

  // Connects, runs meanwhile, and waits at most limit for Connect. A Connect
  // still blocked then is released by stopping the peer.
  Dialled ConnectWithin(std::chrono::milliseconds limit,
                        const std::function<void()>& meanwhile = {}) {
    const auto start = Clock::now();
    // Connect blocks, so it runs on its own thread. The lambda holds its own reference to the
    // client and takes the time right at the return, so a late wake-up of the waiting thread does
    // not count.
    auto dial = std::async(std::launch::async, [c = client, a = peer.Addr()] {
      auto ec = c->Connect(a, true);
      return std::make_pair(ec, Clock::now());
    });
    if (meanwhile) meanwhile();
    const auto mark = Clock::now();
    Dialled d;
    // The limit runs from the start, so the time spent in meanwhile uses part of it.
    d.inTime = dial.wait_until(start + limit) == std::future_status::ready;
    // Without this, get() would wait for as long as the handshake stays blocked, and a failing
    // test would hang.
    if (!d.inTime) peer.Stop();
    const auto [ec, returned] = dial.get();
    d.ec = ec;
    d.took = returned - start;
    d.after = returned - mark;
    return d;
  }

  // Speaks no TLS: the hello arrives as plain bytes that are read and dropped until the connection
  // ends or 30 seconds pass without data.
  test::TestServer peer{[](test::ServerConn& c) {
    char buf[256];
    while (c.Read(buf, sizeof buf, 30s) > 0) {
    }
  }};
  std::shared_ptr<Client> client;
  std::unique_ptr<testing::Recorder> rec;
};

TEST_F(SilentPeerTest, HandshakeEndsAtTheDialTimeout) {
  Start(300ms);
  const Dialled d = ConnectWithin(10s);
  ASSERT_TRUE(d.inTime) << "Connect still blocked in the handshake";
  EXPECT_EQ(d.ec, internal::NetErrc::kDialTimeout) << d.ec.message();
  EXPECT_EQ(d.ec.message(), "dial timed out");
  // Slightly under the 300ms setting to leave room for timing, but enough to rule out an immediate
  // failure.
  EXPECT_GE(d.took, 250ms);
  EXPECT_LT(d.took, 5s);
  EXPECT_FALSE(client->Connected());
  // The connection was accepted, so the time ran out in the handshake and not while reaching the
  // peer.
  EXPECT_GE(peer.Accepted(), 1);
}

TEST_F(SilentPeerTest, EndOfTheClientEndsTheHandshake) {
  // Far beyond the limit below, so the dial timeout cannot be what ends the call.
  Start(60s);
  // The limit is the 300ms pause plus the three seconds Connect may take after the cancel. The
  // pause gives the dial time to get into the handshake first.
  const Dialled d = ConnectWithin(3s + 300ms, [&] {
    std::this_thread::sleep_for(300ms);
    client->Cancel();
  });
  ASSERT_TRUE(d.inTime) << "Connect still blocked after the client ended";
  EXPECT_LT(d.after, 3s);
  EXPECT_EQ(d.ec, make_error_code(Errc::kCanceled)) << d.ec.message();
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(rec->WaitFor("client.destroy", 5s));
}

}  // namespace
}  // namespace irc
