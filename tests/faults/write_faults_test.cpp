// Writing to a server that went away or stopped reading: the write fails
// with an error (never SIGPIPE; no signal disposition is touched here), the
// client reports "error.network" then "client.disconnect", and a writer
// stuck on a full socket is released by Disconnect or by the client's end.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_support.hpp"
#include "internal/connection.hpp"
#include "irc/client.hpp"
#include "support/client_fixture.hpp"
#include "support/tls_certs.hpp"
#include "support/tls_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;

// More lines than the event queue and one hand-over of the reader hold
// together, so that the reader is left waiting for the blocked loop.
constexpr int kFloodLines = 1000;

std::string Flood(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += ":srv NOTICE * :f\r\n";
  return out;
}

class WriteFaultTest : public ClientFixture {
 protected:
  // Holds the event loop inside a handler from "test.block" until Release,
  // so that the reader, stuck on the full event queue, cannot notice the
  // server's end before a write does.
  void StartBlockable(const Config& config = {}) {
    Start(config);
    blocker =
        std::make_unique<testing::Recorder>(*client, [&](Event& e, Client&) {
          if (e.Name() != "test.block") return;
          faults::Eventually([&] { return release.load(); }, 20s);
        });
  }
  void Release() { release = true; }
  void TearDown() override {
    Release();
    ClientFixture::TearDown();
    blocker.reset();
  }

  // Sends until a write fails; the error, or none after many tries.
  std::error_code SendUntilFailure() {
    std::error_code ec;
    for (int i = 0; i < 200 && !ec; ++i) {
      ec = client->Send("PRIVMSG x :filler");
      if (!ec) std::this_thread::sleep_for(10ms);
    }
    return ec;
  }

  void ExpectNetworkErrorThenDisconnect(const std::error_code& ec) {
    ASSERT_TRUE(ec);
    ASSERT_NE(ec, ErrNoConnection);
    auto err = rec->WaitFor("error.network");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->event.Text, ec.message());
    ASSERT_TRUE(rec->WaitFor("client.disconnect"));
    EXPECT_FALSE(client->Connected());
    ASSERT_FALSE(
        client->EmitSync(Context::Background(), NewEvent("test", "mark")));
    auto names = rec->Names();
    auto e = std::find(names.begin(), names.end(), "error.network");
    auto d = std::find(names.begin(), names.end(), "client.disconnect");
    EXPECT_LT(e - names.begin(), d - names.begin());
    EXPECT_EQ(rec->Count("client.disconnect"), 1u);
  }

  std::atomic<bool> release{false};
  std::unique_ptr<testing::Recorder> blocker;
};

TEST_F(WriteFaultTest, WriteAfterTheServerClosedNormally) {
  StartBlockable();
  ConnectAndRegister();
  client->EmitNonBlocking(NewEvent("test", "block"));
  ASSERT_TRUE(server.Write(Flood(kFloodLines)));
  std::this_thread::sleep_for(300ms);
  // Nothing unread on the server's side, so its close sends FIN, not RST.
  while (server.ReadLine(200ms)) {
  }
  server.CloseClient();
  const auto ec = SendUntilFailure();
  Release();
  ExpectNetworkErrorThenDisconnect(ec);
}

class TlsWriteFaultTest : public WriteFaultTest {
 protected:
  static void SetUpTestSuite() { certs = std::make_unique<test::TlsCerts>(); }
  static void TearDownTestSuite() { certs.reset(); }
  static inline std::unique_ptr<test::TlsCerts> certs;
};

TEST_F(TlsWriteFaultTest, WriteAfterTheTlsPeerVanished) {
  std::atomic<bool> registered{false};
  std::atomic<bool> vanish{false};
  test::TestServer tls(
      [&](test::ServerConn& c) {
        std::string line;
        while (c.ReadLine(line) && line.rfind("USER ", 0) != 0) {
        }
        registered = true;
        if (!faults::Eventually([&] { return vanish.load(); }, 20s)) return;
        (void)c.Write(Flood(kFloodLines));
        std::this_thread::sleep_for(300ms);
        // Gone without close_notify or FIN: the descriptor is closed with
        // a reset when the handler returns.
        linger l{1, 0};
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      },
      {true, certs->Server().cert, certs->Server().key, false});
  Config config;
  config.SkipSSLVerification = true;
  StartBlockable(config);
  ASSERT_FALSE(client->Connect(tls.Addr(), true));
  ASSERT_TRUE(faults::Eventually([&] { return registered.load(); }, 10s));
  client->EmitNonBlocking(NewEvent("test", "block"));
  vanish = true;
  // The handler returns once its flood is out and its socket is reset.
  std::this_thread::sleep_for(600ms);
  const auto ec = SendUntilFailure();
  Release();
  ExpectNetworkErrorThenDisconnect(ec);
}

// The client writes far more than the kernel buffers hold to a server that
// never reads.
TEST_F(WriteFaultTest, DisconnectReleasesAWriterStuckOnAStalledServer) {
  Start();
  ConnectAndRegister();
  std::atomic<long> sent{0};  // NOLINT(runtime/int)
  std::atomic<bool> finished{false};
  std::error_code last;
  std::thread writer([&, c = client] {
    const std::string big = "PRIVMSG x :" + std::string(64 << 10, 'z');
    for (int i = 0; i < 4096; ++i) {
      if ((last = c->Send(big))) break;
      ++sent;
    }
    finished = true;
  });
  // Stuck once the count stops moving.
  long seen = -1;  // NOLINT(runtime/int)
  ASSERT_TRUE(faults::Eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        const long now = sent.load();  // NOLINT(runtime/int)
        const bool still = now == seen;
        seen = now;
        return still || finished.load();
      },
      20s));
  EXPECT_FALSE(finished) << "the stalled server absorbed everything";
  EXPECT_TRUE(faults::EndsWithin(2s, [c = client] { (void)c->Disconnect(); }));
  const bool released = faults::Eventually([&] { return finished.load(); });
  if (released) {
    writer.join();
  } else {
    writer.detach();
  }
  ASSERT_TRUE(released) << "Send still blocked after Disconnect";
  EXPECT_TRUE(last);
  ASSERT_TRUE(rec->WaitFor("client.disconnect", 5s));
  EXPECT_FALSE(client->Connected());
}

// A server that stops reading: a direct write that makes no progress for
// WriteTimeout fails like any failed write.
TEST_F(WriteFaultTest, WriteToAServerThatStopsReadingTimesOut) {
  Config config;
  config.WriteTimeout = 300ms;
  Start(config);
  ConnectAndRegister();
  std::atomic<bool> finished{false};
  std::error_code last;
  std::chrono::steady_clock::duration took{};
  std::thread writer([&, c = client] {
    const std::string big = "PRIVMSG x :" + std::string(64 << 10, 'z');
    for (int i = 0; i < 4096 && !last; ++i) {
      const auto start = std::chrono::steady_clock::now();
      last = c->Send(big);
      took = std::chrono::steady_clock::now() - start;
    }
    finished = true;
  });
  const bool ended = faults::Eventually([&] { return finished.load(); }, 20s);
  // Without a limit only Disconnect releases the writer.
  if (!ended) (void)client->Disconnect();
  writer.join();
  ASSERT_TRUE(ended) << "Send still blocked on a server that stopped reading";
  EXPECT_EQ(last, internal::NetErrc::kWriteTimeout) << last.message();
  EXPECT_EQ(last.message(), "write timed out");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  ExpectNetworkErrorThenDisconnect(last);
}

// The same from the event loop: the server pings and never reads the pongs.
TEST_F(WriteFaultTest, PongsToAServerThatStopsReadingTimeOut) {
  std::atomic<bool> stop{false};
  test::TestServer pinger([&](test::ServerConn& c) {
    std::string line;
    while (c.ReadLine(line) && line.rfind("USER ", 0) != 0) {
    }
    std::string burst;
    for (int i = 0; i < 100; ++i)
      burst += "PING :" + std::string(400, 'p') + "\r\n";
    for (int i = 0; i < 2000 && !stop.load() && c.Write(burst); ++i) {
    }
    // Still there, still not reading.
    faults::Eventually([&] { return stop.load(); }, 30s);
  });
  // Ends the server's handler however the test ends.
  struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag = true; }
  } stopOnExit{stop};
  Config config;
  config.WriteTimeout = 300ms;
  Start(config);
  ASSERT_FALSE(client->Connect(pinger.Addr(), false));
  auto err = rec->WaitFor("error.network", 15s);
  ASSERT_TRUE(err) << "the event loop is stuck writing a PONG";
  EXPECT_EQ(err->event.Text, "write timed out");
  ASSERT_TRUE(rec->WaitFor("client.disconnect", 5s));
  EXPECT_FALSE(client->Connected());
}

TEST_F(WriteFaultTest, EndOfLifeReleasesTheLoopStuckWriting) {
  const int threads = faults::Threads();
  std::atomic<long> sent{0};  // NOLINT(runtime/int)
  Start();
  faults::Probe writer(*client, [&](Event& e, Client& c) {
    if (e.Name() != "test.write") return;
    const std::string big = "PRIVMSG x :" + std::string(64 << 10, 'z');
    for (int i = 0; i < 4096; ++i) {
      if (c.Send(big)) return;
      ++sent;
    }
  });
  ConnectAndRegister();
  client->Emit(NewEvent("test", "write"));
  long seen = -1;  // NOLINT(runtime/int)
  ASSERT_TRUE(faults::Eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        const long now = sent.load();  // NOLINT(runtime/int)
        const bool still = now == seen && now > 0;
        seen = now;
        return still;
      },
      20s));
  cancelRoot();
  ASSERT_TRUE(rec->WaitFor("client.destroy", 5s));
  EXPECT_TRUE(faults::ReleaseWithin(5s, client));
  EXPECT_TRUE(faults::Eventually([&] { return faults::Threads() <= threads; }))
      << faults::Threads() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace irc
