#include "irc/client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
  void TearDown() override {
    if (client) client->Cancel();
    client.reset();
    server.reset();
  }

  std::error_code Connect(const test::PemPair& served, const std::string& ca,
                          bool skipVerify, const std::string& host) {
    certFile.Set(ca);
    server = std::make_unique<test::TestServer>(
        [](test::ServerConn& c) {
          std::string line;
          while (c.ReadLine(line) && line.rfind("USER ", 0) != 0) {
          }
          c.Write(":srv NOTICE * :secure\r\n");
          c.ReadLine(line, 5s);
        },
        test::TestServer::Options{true, served.cert, served.key});
    Config cfg;
    cfg.SkipSSLVerification = skipVerify;
    client = Client::New(Context::Background(), cfg);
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
  ASSERT_FALSE(
      Connect(certs->OtherServer(), certs->Ca().cert, true, "localhost"));
  EXPECT_TRUE(rec->WaitFor("packet.notice"));
}

}  // namespace
}  // namespace irc
