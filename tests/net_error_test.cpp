// Classifying the errors of Connect by irc::Condition.
#include "irc/net_error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "irc/client.hpp"
#include "irc/error.hpp"
#include "support/env.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

// Both the exactly-one check and the matches-none check loop over this list, so a Condition left
// out of it is tested by neither.
constexpr Condition kAll[] = {Condition::kResolve, Condition::kConnect,
                              Condition::kTls,     Condition::kCertificate,
                              Condition::kClosed,  Condition::kTimeout,
                              Condition::kTlsFiles};

// Exactly one condition holds for ec, and it is want.
void ExpectOnly(const std::error_code& ec, Condition want) {
  // Testing the whole list, not just want, also catches a code that matches two conditions:
  // ECONNRESET has to equal kClosed and at the same time differ from kConnect.
  for (Condition c : kAll) {
    EXPECT_EQ(ec == c, c == want)
        << ec.category().name() << " " << ec.value() << " (" << ec.message()
        << ") against condition " << static_cast<int>(c);
  }
}

TEST(NetErrorTest, EveryKindOfCodeHasItsCondition) {
  struct Row {
    std::error_code ec;
    Condition want;
  };
  // The category alone does not decide the condition. Within system_category, ECONNREFUSED is
  // kConnect, ECONNRESET is kClosed and ETIMEDOUT is kTimeout, so the rows cover several values of
  // one category.
  const Row rows[] = {
      {{2, ResolveCategory()}, Condition::kResolve},
      {make_error_code(Errc::kNoAddress), Condition::kResolve},
      {make_error_code(Errc::kInvalidAddress), Condition::kResolve},
      {{ECONNREFUSED, std::system_category()}, Condition::kConnect},
      {{EHOSTUNREACH, std::system_category()}, Condition::kConnect},
      {{ENETUNREACH, std::system_category()}, Condition::kConnect},
      {{0x0A00010B, TlsCategory()}, Condition::kTls},
      {{X509_V_ERR_HOSTNAME_MISMATCH, VerifyCategory()},
       Condition::kCertificate},
      {make_error_code(NetErrc::kClosed), Condition::kClosed},
      {make_error_code(NetErrc::kUnexpectedEof), Condition::kClosed},
      {{ECONNRESET, std::system_category()}, Condition::kClosed},
      {{EPIPE, std::system_category()}, Condition::kClosed},
      {make_error_code(NetErrc::kDialTimeout), Condition::kTimeout},
      {make_error_code(NetErrc::kWriteTimeout), Condition::kTimeout},
      {{ETIMEDOUT, std::system_category()}, Condition::kTimeout},
      {make_error_code(NetErrc::kClientCertificate), Condition::kTlsFiles},
      {make_error_code(NetErrc::kClientKey), Condition::kTlsFiles},
      {make_error_code(NetErrc::kClientKeyMismatch), Condition::kTlsFiles},
      {make_error_code(NetErrc::kClientKeyWithoutCertificate),
       Condition::kTlsFiles},
      {make_error_code(NetErrc::kCaFile), Condition::kTlsFiles},
  };
  for (const Row& r : rows) ExpectOnly(r.ec, r.want);

  // Neither the library's other errors nor other errno values are network
  // conditions.
  for (const std::error_code& other :
       {make_error_code(Errc::kNoConnection),
        std::error_code(ENOMEM, std::system_category()), std::error_code()}) {
    // The default error_code has value 0, meaning success, and must not match a condition either;
    // otherwise a successful Connect would classify as a failure.
    for (Condition c : kAll) EXPECT_NE(other, c) << other.message();
  }
}

TEST(NetErrorTest, MessagesStayTheCategories) {
  EXPECT_EQ(make_error_code(NetErrc::kDialTimeout).message(), "dial timed out");
  EXPECT_EQ(make_error_code(NetErrc::kWriteTimeout).message(),
            "write timed out");
  EXPECT_EQ(make_error_code(NetErrc::kClosed).message(),
            "use of closed network connection");
  EXPECT_EQ(
      std::error_code(X509_V_ERR_HOSTNAME_MISMATCH, VerifyCategory()).message(),
      "certificate verify failed: hostname mismatch");
  // name() returns a const char*; wrapping the expected text in std::string makes this compare
  // characters instead of pointers.
  EXPECT_EQ(make_error_condition(Condition::kCertificate).category().name(),
            std::string("irc.net"));
}

class ConnectConditionTest : public ::testing::Test {
 protected:
  // The certificates are created once and shared by the tests of this suite, which only read them.
  static void SetUpTestSuite() { certs = std::make_unique<test::TlsCerts>(); }
  static void TearDownTestSuite() { certs.reset(); }
  // Also runs after a failed ASSERT, when client may still be null. The client is cancelled and
  // released before the server it talks to goes away.
  void TearDown() override {
    if (client) client->Cancel();
    client.reset();
    server.reset();
  }

  // Keeps the client in the fixture so that TearDown can cancel it. Call it once per test: a
  // second call would replace the first client without cancelling it.
  std::error_code Connect(const std::string& addr, bool tls,
                          std::chrono::nanoseconds dialTimeout = 10s) {
    Config cfg;
    cfg.DialTimeout = dialTimeout;
    client = Client::New(Context::Background(), cfg);
    return client->Connect(addr, tls);
  }

  static inline std::unique_ptr<test::TlsCerts> certs;
  test::ScopedEnv certFile{"SSL_CERT_FILE"};
  std::unique_ptr<test::TestServer> server;
  std::shared_ptr<Client> client;
};

TEST_F(ConnectConditionTest, UntrustedCertificate) {
  // Has to be set before Connect. OpenSSL takes its default trust file from SSL_CERT_FILE, and
  // this one holds Ca() while the server presents OtherServer(), so the handshake fails at
  // certificate verification.
  certFile.Set(certs->Ca().cert);
  server = std::make_unique<test::TestServer>(
      [](test::ServerConn& c) {
        std::string line;
        c.ReadLine(line, 5s);
      },
      test::TestServer::Options{true, certs->OtherServer().cert,
                                certs->OtherServer().key});
  const std::error_code ec = Connect(server->AddrAs("localhost"), true);
  ExpectOnly(ec, Condition::kCertificate);
}

TEST_F(ConnectConditionTest, RefusedConnection) {
  // Bound but not listening: the kernel refuses every connection to it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the address to
  // dial. The socket is held open during Connect so that nobody else can take the port and start
  // listening.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::error_code ec =
      Connect("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), false);
  ::close(fd);
  ExpectOnly(ec, Condition::kConnect);
}

TEST_F(ConnectConditionTest, UnresolvableHost) {
  // The .invalid top-level domain is reserved and never resolves, so the result doesn't depend on
  // real host names.
  ExpectOnly(Connect("no-such-host.invalid:6667", false), Condition::kResolve);
}

TEST_F(ConnectConditionTest, HandshakeTimeout) {
  // Accepts and reads the client's hello, never answers.
  server = std::make_unique<test::TestServer>([](test::ServerConn& c) {
    char buf[256];
    // Each read waits up to 30s, far beyond the client's 200ms, so the timeout comes first and not
    // a closed connection, which would be kClosed.
    while (c.Read(buf, sizeof buf, 30s) > 0) {
    }
  });
  // The TCP connection itself succeeds, so this shows that DialTimeout also bounds the TLS
  // handshake.
  const std::error_code ec = Connect(server->Addr(), true, 200ms);
  ExpectOnly(ec, Condition::kTimeout);
  EXPECT_EQ(ec.message(), "dial timed out");
}

}  // namespace
}  // namespace irc
