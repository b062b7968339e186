/*
 * Drives Connection against servers on this machine and checks what dialing, reading, writing and
 * closing report. Most tests start a TestServer with a handler that plays the peer, dial it, and
 * judge the bytes and the std::error_code that come back; an error_code converts to false on
 * success, so ASSERT_FALSE around Dial or WriteAll means it worked. Dial hands over the connection
 * through its last argument, which the failure tests expect to stay null. One fixture repeats its
 * tests over plain TCP and TLS, another varies the trusted roots and the server's certificate.
 * Lower time bounds sit a little under the configured limit, and upper bounds are generous so that
 * a loaded machine still passes.
 */
#include "internal/connection.hpp"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/line_reader.hpp"
#include "irc/context.hpp"
#include "irc/error.hpp"
#include "support/env.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_server.hpp"

namespace irc::internal {
namespace {

using namespace std::chrono_literals;
using test::ServerConn;
using test::TestServer;

// Returning ends the handler: either the client's stream is over or a reply could not be written.
// ReadLine yields the line without its ending, so CRLF is put back.
void Echo(ServerConn& c) {
  std::string line;
  while (c.ReadLine(line)) {
    if (!c.Write(line + "\r\n")) return;
  }
}

// Reads lines from conn until n have arrived or the stream ends.
std::vector<std::string> ReadLines(Connection& conn, std::size_t n) {
  // Lives across reads because a line may be split between them: after "hello there\r\nsec" the
  // first line is out and "sec" waits here for the rest.
  LineReader reader;
  std::vector<std::string> lines;
  char buf[4096];
  while (lines.size() < n) {
    std::error_code ec;
    const std::size_t got = conn.Read(buf, sizeof buf, ec);
    // Zero stands for the end of the stream and for an error alike, and ec is dropped. Callers
    // notice either one by getting fewer than n lines.
    if (got == 0) break;
    reader.Feed({buf, got});
    while (auto line = reader.Next()) lines.emplace_back(*line);
  }
  // May hold more than n lines, since all complete lines of the last read are taken before the
  // count is tested again.
  return lines;
}

// A failed ASSERT leaves this helper only; the calling test goes on. Both lines are written before
// anything is read, so the replies may arrive in one read or several.
void ExpectEcho(Connection& conn) {
  ASSERT_FALSE(conn.WriteAll("hello there\r\n"));
  ASSERT_FALSE(conn.WriteAll("second\r\n"));
  EXPECT_EQ(ReadLines(conn, 2),
            (std::vector<std::string>{"hello there", "second"}));
}

TEST(ConnectionTest, PlainEcho) {
  TestServer server(Echo);
  std::shared_ptr<Connection> conn;
  ASSERT_FALSE(Connection::Dial(server.Addr(), {}, conn));
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->IsTls());
  ExpectEcho(*conn);
}

TEST(ConnectionTest, DialsByHostName) {
  TestServer server(Echo);
  std::shared_ptr<Connection> conn;
  ASSERT_FALSE(Connection::Dial(server.AddrAs("localhost"), {}, conn));
  ExpectEcho(*conn);
}

TEST(ConnectionTest, Ipv6Loopback) {
  if (!TestServer::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TestServer::Options options;
  options.ipv6 = true;
  TestServer server(Echo, options);
  std::shared_ptr<Connection> conn;
  ASSERT_FALSE(Connection::Dial(server.Addr(), {}, conn));
  ExpectEcho(*conn);
}

TEST(ConnectionTest, ConnectionRefused) {
  // A bound socket that does not listen refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so bind picks a free one and getsockname reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::shared_ptr<Connection> conn;
  // The socket stays open until Dial has returned; closed earlier, its port could go to another
  // process that does listen.
  const auto ec = Connection::Dial(
      "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), {}, conn);
  ::close(fd);
  EXPECT_EQ(ec, std::errc::connection_refused) << ec.message();
  EXPECT_EQ(conn, nullptr);
}

TEST(ConnectionTest, MalformedAddress) {
  // In order: no port, empty, brackets without a port, an IPv6 address without brackets, an empty
  // port, no colon after the bracket, and a bracket left open.
  for (const char* addr :
       {"localhost", "", "[::1]", "::1:6667", "host:", "[::1]6667", "[::1"}) {
    std::shared_ptr<Connection> conn;
    EXPECT_EQ(Connection::Dial(addr, {}, conn),
              irc::make_error_code(irc::Errc::kInvalidAddress))
        << addr;
  }
}

TEST(ConnectionTest, ResolutionFailureHasTheResolverMessage) {
  std::shared_ptr<Connection> conn;
  // The top-level domain .invalid is reserved and does not resolve, so the dial fails before there
  // is any address to connect to.
  const auto ec = Connection::Dial("no-such-host.invalid:6667", {}, conn);
  ASSERT_TRUE(ec);
  // Error categories are compared by address, as each is a single object. The value is then a
  // getaddrinfo code, which is why gai_strerror can supply the expected text.
  EXPECT_EQ(&ec.category(), &ResolveCategory()) << ec.message();
  EXPECT_EQ(ec.message(), gai_strerror(ec.value()));
}

// A listener whose backlog is full: the kernel drops further SYNs, so a
// connect to it stays pending.
class FullBacklog {
 public:
  // Failures are recorded with ADD_FAILURE because the ASSERT macros cannot be used in a
  // constructor. If listening fails, addr stays empty and the destructor closes whatever was
  // opened.
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The one connection a backlog of 0 holds.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect returns as soon as the kernel has finished the handshake; nobody has to
    // call accept. The connection then sits in the queue and keeps it full for as long as filler
    // is open.
    if (::connect(filler, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ADD_FAILURE() << "cannot fill the backlog";
    }
  }
  // A copy would close the same two descriptors a second time.
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  ~FullBacklog() {
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
  }
  std::string addr;

 private:
  // -1 marks a descriptor that was not opened, so the destructor closes only what the constructor
  // obtained.
  int listener = -1;
  int filler = -1;
};

using Clock = std::chrono::steady_clock;

TEST(DialLimitsTest, ConnectThatNeverCompletesTimesOut) {
  FullBacklog full;
  std::shared_ptr<Connection> conn;
  const auto start = Clock::now();
  const auto ec = Connection::Dial(full.addr, {.dialTimeout = 300ms}, conn);
  const auto took = Clock::now() - start;
  EXPECT_EQ(ec, NetErrc::kDialTimeout) << ec.message();
  EXPECT_EQ(ec.message(), "dial timed out");
  EXPECT_GE(took, 250ms);
  // Far below the time the kernel itself would go on retrying, so it was the 300 ms limit that
  // ended the dial.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(conn, nullptr);
}

TEST(DialLimitsTest, LifetimeEndStopsAPendingConnect) {
  FullBacklog full;
  auto [lifetime, cancel] = Context::WithCancel(Context::Background());
  auto dial = std::async(std::launch::async, [&, l = lifetime] {
    std::shared_ptr<Connection> conn;
    // The time limit only keeps a broken build from hanging the test.
    return Connection::Dial(full.addr, {.dialTimeout = 20s, .lifetime = l},
                            conn);
  });
  std::this_thread::sleep_for(200ms);
  // Still pending after 200 ms, so the cancel below meets a dial in progress and not one that has
  // already failed.
  EXPECT_EQ(dial.wait_for(0ms), std::future_status::timeout);
  const auto cancelled = Clock::now();
  cancel();
  // If this fails, the future's destructor still waits for the dialing thread, which the 20 s
  // limit above bounds.
  ASSERT_EQ(dial.wait_for(3s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled, 3s);
  EXPECT_EQ(dial.get(), irc::make_error_code(irc::Errc::kCanceled));
}

TEST(DialLimitsTest, EndedLifetimeDialsNothing) {
  TestServer server(Echo);
  auto [lifetime, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::shared_ptr<Connection> conn;
  EXPECT_EQ(Connection::Dial(server.Addr(), {.lifetime = lifetime}, conn),
            irc::make_error_code(irc::Errc::kCanceled));
  EXPECT_EQ(conn, nullptr);
  // Gives the server time to accept a connection made by mistake; without the pause a count of 0
  // would prove little.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(DialLimitsTest, NameResolvedOnItsOwnThreadStillDials) {
  TestServer server(Echo);
  auto [lifetime, cancel] = Context::WithCancel(Context::Background());
  std::shared_ptr<Connection> conn;
  ASSERT_FALSE(Connection::Dial(server.AddrAs("localhost"),
                                {.dialTimeout = 10s, .lifetime = lifetime},
                                conn));
  ExpectEcho(*conn);
  cancel();
  // The lifetime ends the dial, not the connection.
  ExpectEcho(*conn);
}

// The parameter is true for TLS and false for plain TCP. The certificates are made once and shared
// by all tests of the suite.
class ConnectionModeTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { certs = std::make_unique<test::TlsCerts>(); }
  static void TearDownTestSuite() { certs.reset(); }

  bool Tls() const { return GetParam(); }

  std::unique_ptr<TestServer> Start(TestServer::Handler h) {
    TestServer::Options o;
    // Plain mode keeps the default options. The certificate needs no trusted root here, because
    // Dial below skips verification.
    if (Tls()) o = {true, certs->OtherServer().cert, certs->OtherServer().key};
    return std::make_unique<TestServer>(std::move(h), o);
  }

  // A failed dial is recorded but does not stop the test, so each caller checks the result for
  // null before using it.
  std::shared_ptr<Connection> Dial(const TestServer& s,
                                   std::chrono::nanoseconds writeTimeout = {}) {
    std::shared_ptr<Connection> conn;
    const auto ec = Connection::Dial(
        s.Addr(),
        {.tls = Tls(), .skipVerify = true, .writeTimeout = writeTimeout}, conn);
    EXPECT_FALSE(ec) << ec.message();
    return conn;
  }

  static inline std::unique_ptr<test::TlsCerts> certs;
};

TEST_P(ConnectionModeTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  const std::string pad(3000, '.');
  std::atomic<int> whole{0};
  std::atomic<bool> failed{false};
  auto server = Start([&](ServerConn& c) {
    // The number expected next from each writer. Comparing against it catches lost, repeated and
    // reordered lines as well as mixed ones.
    std::vector<int> next(kThreads, 0);
    std::string line;
    for (int i = 0; i < kThreads * kLines; ++i) {
      if (!c.ReadLine(line)) {
        ADD_FAILURE() << "wanted line " << i << ", stream ended";
        failed = true;
        return;
      }
      int t = -1;
      int n = -1;
      // Room for the 3999 characters that the format admits plus the final zero. The padding is
      // 3000 dots without a space, so %s takes all of it.
      char rest[4000] = {};
      // The order of these tests matters: t is known to be in range before it indexes next. A line
      // with another writer's bytes inside fails on its fields, its number or its padding.
      if (std::sscanf(line.c_str(), "PRIVMSG #w%d :%d %3999s", &t, &n, rest) !=
              3 ||
          t < 0 || t >= kThreads || n != next[t] || rest != pad) {
        ADD_FAILURE() << "broken line: " << line;
        failed = true;
        return;
      }
      ++next[t];
      ++whole;
    }
  });
  auto conn = Dial(*server);
  ASSERT_NE(conn, nullptr);
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "PRIVMSG #w" + std::to_string(t) + " :" +
                                 std::to_string(i) + " " + pad + "\r\n";
        if (conn->WriteAll(line)) {
          ADD_FAILURE() << "write failed";
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // Stop() would cut the server off: give it time to read what is in flight.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for 8 * 1000 = 8000 good lines. The failed flag ends the wait at once when the handler
  // has given up, instead of after the full 30 s.
  while (whole.load() < kThreads * kLines && !failed.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  server->Stop();
  EXPECT_EQ(whole.load(), kThreads * kLines);
}

TEST_P(ConnectionModeTest, CloseWakesBlockedRead) {
  std::promise<bool> peerSawEnd;
  auto server = Start([&](ServerConn& c) {
    std::string line;
    // The 20 s limit outlasts the waits below, 300 ms + 5 s + 10 s, so an expired limit cannot
    // pass for the end of the stream.
    peerSawEnd.set_value(!c.ReadLine(line, 20s));
  });
  auto conn = Dial(*server);
  ASSERT_NE(conn, nullptr);
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    std::error_code ec;
    return conn->Read(buf, sizeof buf, ec);
  });
  // A timeout here shows that the read is truly blocked before Close is called from this thread.
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The promise may have been set long ago; a future taken now still sees its value.
  auto saw = peerSawEnd.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(saw.get());

  // After Close, writing, reading and closing again all report kClosed, while the first Close
  // reported success.
  EXPECT_EQ(conn->WriteAll("PING x\r\n"), NetErrc::kClosed);
  std::error_code ec;
  char buf[8];
  EXPECT_EQ(conn->Read(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, NetErrc::kClosed);
  EXPECT_EQ(conn->Close(), NetErrc::kClosed);
}

TEST_P(ConnectionModeTest, WriteAfterPeerClosedFailsWithoutSignal) {
  auto server = Start([](ServerConn& c) { c.Close(); });
  auto conn = Dial(*server);
  ASSERT_NE(conn, nullptr);
  // Wait for the end of the stream, so the peer has surely closed.
  char buf[64];
  std::error_code ec;
  while (conn->Read(buf, sizeof buf, ec) > 0) {
  }
  std::error_code wec;
  // The first writes may succeed: the kernel accepts the bytes, and only the peer's reset makes
  // later ones fail. Hence up to 200 tries 10 ms apart, about 2 s. A SIGPIPE raised on the way
  // would kill the whole test process.
  for (int i = 0; i < 200 && !wec; ++i) {
    wec = conn->WriteAll("PRIVMSG #c :still there?\r\n");
    if (!wec) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wec);
  EXPECT_FALSE(wec.message().empty());
  // Once failed, it keeps failing.
  EXPECT_TRUE(conn->WriteAll("again\r\n"));
}

TEST_P(ConnectionModeTest, ReadReportsEndOfStream) {
  auto server = Start([](ServerConn& c) {
    c.Write("bye\r\npartial");
    c.Close();
  });
  auto conn = Dial(*server);
  ASSERT_NE(conn, nullptr);
  std::string got;
  char buf[64];
  std::error_code ec;
  while (std::size_t n = conn->Read(buf, sizeof buf, ec)) got.append(buf, n);
  // Zero bytes with a clear ec is an orderly end. The unfinished "partial" is delivered too, as
  // Connection passes on bytes and leaves lines to its caller.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "bye\r\npartial");
}

// ReadWaiting takes what has arrived and never waits: without bytes it
// says so at once; the end of the stream and Close read as they do for Read.
TEST_P(ConnectionModeTest, ReadWaitingNeverWaits) {
  std::promise<void> go;
  // A shared_future can be copied along with the handler that captures it, which a plain future
  // cannot.
  auto goFuture = go.get_future().share();
  auto server = Start([goFuture](ServerConn& c) {
    c.Write("first\r\n");
    // Holds back the second line until the test has seen an empty connection. The limit lets the
    // handler finish even if the test stops early and go is not set.
    goFuture.wait_for(20s);
    c.Write("last\r\n");
    c.Close();
  });
  auto conn = Dial(*server);
  ASSERT_NE(conn, nullptr);
  char buf[64];
  std::error_code ec;
  // Reads until bytes come or the stream ends; false when nothing came.
  const auto readSome = [&](std::string& got) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t n = conn->ReadWaiting(buf, sizeof buf, ec);
      if (n > 0) {
        got.append(buf, n);
        return true;
      }
      // Any other outcome is the end of the stream or an error; ec keeps it for the caller to
      // examine.
      if (ec != std::errc::operation_would_block) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  std::string got;
  // "first\r\n" is 7 bytes and may come in pieces. The server sends nothing more before go is set,
  // so the next call finds nothing waiting.
  while (got.size() < 7 && readSome(got)) {
  }
  EXPECT_EQ(got, "first\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn->ReadWaiting(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, std::errc::operation_would_block) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  go.set_value();
  got.clear();
  while (readSome(got)) {
  }
  EXPECT_EQ(got, "last\r\n");
  // Tells the end of the stream from the two other ways out of the loop: an error, or 20 s of
  // operation_would_block.
  EXPECT_FALSE(ec) << ec.message();  // the end of the stream
  server->Stop();
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->ReadWaiting(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, NetErrc::kClosed);
}

TEST_P(ConnectionModeTest, WriteToAPeerThatNeverReadsTimesOut) {
  std::atomic<bool> stop{false};
  auto server = Start([&](ServerConn&) {
    // Keeps the connection open without reading, for at most 3000 * 10 ms = 30 s, or until stop is
    // set.
    for (int i = 0; i < 3000 && !stop.load(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  });
  auto conn = Dial(*server, 300ms);
  ASSERT_NE(conn, nullptr);
  const std::string chunk(1 << 20, 'x');
  std::error_code ec;
  Clock::duration took{};
  // Far more than the kernel buffers of both ends hold.
  for (int i = 0; i < 512 && !ec; ++i) {
    const auto start = Clock::now();
    ec = conn->WriteAll(chunk);
    // Overwritten on each round, so it ends up as the time of the write that failed. The earlier
    // chunks of 1 MiB went into the kernel buffers and say nothing about the limit.
    took = Clock::now() - start;
  }
  stop = true;
  EXPECT_EQ(ec, NetErrc::kWriteTimeout) << ec.message();
  EXPECT_EQ(ec.message(), "write timed out");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionModeTest, ::testing::Bool(),
                         [](const auto& p) {
                           // Becomes the last part of the test name, in place of a bare index.
                           return p.param ? "Tls" : "Plain";
                         });

// TLS verification. SSL_CERT_FILE selects the trusted roots; it is read on
// every Dial.
class TlsVerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = std::make_unique<test::TlsCerts>(); }
  static void TearDownTestSuite() { certs.reset(); }
  // The handler writes to sniMu and sni, which are declared after server and so would be destroyed
  // before it. Resetting the server here ends it while both still exist.
  void TearDown() override { server.reset(); }

  // Trusts only caFile, then starts an echo server with the given pair.
  void Start(const std::string& caFile, const test::PemPair& pair) {
    // Set before the server starts, as changing the environment while other threads may read it is
    // not thread-safe.
    certFile.Set(caFile);
    server = std::make_unique<TestServer>(
        [this](ServerConn& c) {
          {
            // The handler runs on a server thread while the test reads through Sni(). The name is
            // stored before the first echo, so once ExpectEcho has succeeded Sni() returns this
            // connection's value.
            std::lock_guard lock(sniMu);
            sni = c.Sni();
          }
          Echo(c);
        },
        TestServer::Options{true, pair.cert, pair.key});
  }

  std::error_code Dial(const std::string& addr,
                       std::shared_ptr<Connection>& conn,
                       bool skipVerify = false) {
    return Connection::Dial(addr, {.tls = true, .skipVerify = skipVerify},
                            conn);
  }

  std::string Sni() {
    std::lock_guard lock(sniMu);
    return sni;
  }

  static inline std::unique_ptr<test::TlsCerts> certs;
  // Restored after each test.
  test::ScopedEnv certFile{"SSL_CERT_FILE"};
  std::unique_ptr<TestServer> server;
  std::mutex sniMu;
  std::string sni;
};

TEST_F(TlsVerifyTest, UntrustedAuthorityFails) {
  // The server's certificate comes from Ca, but only OtherCa is trusted, so its issuer cannot be
  // found.
  Start(certs->OtherCa().cert, certs->Server());
  std::shared_ptr<Connection> conn;
  const auto ec = Dial(server->AddrAs("localhost"), conn);
  EXPECT_EQ(ec, std::error_code(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                                VerifyCategory()))
      << ec.message();
  EXPECT_EQ(ec.message(),
            "certificate verify failed: unable to get local issuer "
            "certificate");
  EXPECT_EQ(conn, nullptr);
}

TEST_F(TlsVerifyTest, TrustedAuthorityByHostName) {
  Start(certs->Ca().cert, certs->Server());
  std::shared_ptr<Connection> conn;
  const auto ec = Dial(server->AddrAs("localhost"), conn);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(conn->IsTls());
  ExpectEcho(*conn);
  EXPECT_EQ(Sni(), "localhost");
}

TEST_F(TlsVerifyTest, TrustedAuthorityByIpAddressSendsNoServerName) {
  Start(certs->Ca().cert, certs->Server());
  std::shared_ptr<Connection> conn;
  const auto ec = Dial(server->Addr(), conn);
  ASSERT_FALSE(ec) << ec.message();
  ExpectEcho(*conn);
  // The TLS server name extension carries host names only, not literal addresses. The same
  // certificate as in the test above is accepted, so it covers the address as well as localhost.
  EXPECT_EQ(Sni(), "");
}

TEST_F(TlsVerifyTest, HostNameMismatchFails) {
  // The authority is trusted here, so the name is the only thing left to fail on.
  Start(certs->Ca().cert, certs->WrongName());
  std::shared_ptr<Connection> conn;
  const auto ec = Dial(server->AddrAs("localhost"), conn);
  EXPECT_EQ(ec, std::error_code(X509_V_ERR_HOSTNAME_MISMATCH, VerifyCategory()))
      << ec.message();
  EXPECT_EQ(ec.message(), "certificate verify failed: hostname mismatch");
}

TEST_F(TlsVerifyTest, IpAddressMismatchFails) {
  Start(certs->Ca().cert, certs->WrongName());
  std::shared_ptr<Connection> conn;
  const auto ec = Dial(server->Addr(), conn);
  // OpenSSL reports a wrong address with a code of its own, apart from a wrong host name.
  EXPECT_EQ(ec,
            std::error_code(X509_V_ERR_IP_ADDRESS_MISMATCH, VerifyCategory()))
      << ec.message();
}

TEST_F(TlsVerifyTest, SkipVerifyAcceptsUntrustedCertificate) {
  Start(certs->Ca().cert, certs->OtherServer());
  std::shared_ptr<Connection> conn;
  // This dial has to fail first: it shows that the certificate really is untrusted, without which
  // the success below would prove nothing.
  ASSERT_TRUE(Dial(server->AddrAs("localhost"), conn));
  const auto ec = Dial(server->AddrAs("localhost"), conn, true);
  ASSERT_FALSE(ec) << ec.message();
  ExpectEcho(*conn);
}

TEST_F(TlsVerifyTest, PlainServerGivesTlsError) {
  certFile.Set(certs->Ca().cert);
  server = std::make_unique<TestServer>([](ServerConn& c) {
    // Plain text arrives where the client expects a TLS record. The ReadLine after it holds the
    // connection open for up to 2 s, so the client meets the text and not just a closed socket.
    c.Write("NOTICE * :not tls\r\n");
    std::string line;
    (void)c.ReadLine(line, 2s);
  });
  std::shared_ptr<Connection> conn;
  const auto ec = Dial(server->Addr(), conn);
  ASSERT_TRUE(ec);
  // The handshake broke before any certificate was judged, so the error belongs to the TLS
  // category and not to the one for verification.
  EXPECT_EQ(&ec.category(), &TlsCategory()) << ec.message();
  EXPECT_EQ(ec.message().rfind("tls: ", 0), 0u) << ec.message();
}

TEST_F(TlsVerifyTest, ConcurrentReadAndWrite) {
  Start(certs->Ca().cert, certs->Server());
  std::shared_ptr<Connection> conn;
  ASSERT_FALSE(Dial(server->AddrAs("localhost"), conn));
  constexpr int kWriters = 4;
  constexpr int kLines = 500;
  // Reading starts before the writers and runs alongside them. With nobody reading, the echoes
  // could fill the buffers, the server would block in its write and stop reading, and the writers
  // would stall in turn.
  auto reader = std::async(std::launch::async, [&] {
    return ReadLines(*conn, std::size_t{kWriters} * kLines).size();
  });
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (conn->WriteAll("PING " + std::to_string(t) + ":" +
                           std::to_string(i) + "\r\n")) {
          ADD_FAILURE() << "write failed";
          return;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  // 4 * 500 = 2000 echoed lines. ReadLines stops early when the stream breaks, so a failure in
  // either direction shows up as a smaller count.
  EXPECT_EQ(reader.get(), static_cast<std::size_t>(kWriters * kLines));
}

}  // namespace
}  // namespace irc::internal
