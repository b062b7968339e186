// What the reader does when the server's stream misbehaves: it ends in the
// middle of a line, is reset, stalls, or sends a line of several megabytes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "faults/fault_support.hpp"
#include "irc/client.hpp"
#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class StreamFaultTest : public ClientFixture {
 protected:
  // Runs a marker event through the loop, so that every event queued before
  // it has been delivered.
  void Drain() {
    ASSERT_FALSE(
        client->EmitSync(Context::Background(), NewEvent("test", "mark")));
  }
};

TEST_F(StreamFaultTest, CloseInTheMiddleOfALine) {
  Start();
  ConnectAndRegister();
  ASSERT_TRUE(server.Write(":srv NOTICE * :whole\r\n:srv NOTICE * :half"));
  server.CloseClient();
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  Drain();
  EXPECT_EQ(rec->Count("packet.notice"), 1u) << "the partial line";
  EXPECT_EQ(rec->Count("client.disconnect"), 1u);
  EXPECT_FALSE(client->Connected());
}

TEST_F(StreamFaultTest, ResetThenConnectAgain) {
  Start();
  ConnectAndRegister();
  server.ResetClient();
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  EXPECT_FALSE(client->Connected());
  ConnectAndRegister();
  EXPECT_TRUE(client->Connected());
  ASSERT_TRUE(server.WriteLine(":srv NOTICE * :again"));
  auto n = rec->WaitFor("packet.notice");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->event.Text, "again");
  Drain();
  EXPECT_EQ(rec->Count("client.disconnect"), 1u);
}

TEST_F(StreamFaultTest, StalledServerKeepsTheClientUntilDisconnect) {
  Start();
  ConnectAndRegister();
  // The server now neither writes nor reads.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(client->Connected());
  EXPECT_TRUE(faults::EndsWithin(2s, [c = client] { (void)c->Disconnect(); }));
  ASSERT_TRUE(rec->WaitFor("client.disconnect", 5s));
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(server.WaitClosed(5s));
}

TEST_F(StreamFaultTest, EndOfLifeWhileTheServerStalls) {
  const int threads = faults::Threads();
  Start();
  ConnectAndRegister();
  EXPECT_GT(faults::Threads(), threads);
  cancelRoot();
  ASSERT_TRUE(rec->WaitFor("client.destroy", 5s));
  EXPECT_TRUE(faults::ReleaseWithin(5s, client));
  // The event loop, the send loop and the reader are gone.
  EXPECT_TRUE(faults::Eventually([&] { return faults::Threads() <= threads; }))
      << faults::Threads() << " threads, " << threads << " before";
  EXPECT_TRUE(server.WaitClosed(5s));
}

TEST_F(StreamFaultTest, HugeLineIsSkippedWithoutHoldingIt) {
  Start();
  ConnectAndRegister();
  ASSERT_TRUE(server.WriteLine(":srv NOTICE * :before"));
  ASSERT_TRUE(rec->WaitFor("packet.notice"));
  const long before = faults::RssKiB();  // NOLINT(runtime/int)
  long peak = before;                    // NOLINT(runtime/int)
  // 8 MiB without a line feed, written in small pieces so that the test's
  // own buffers stay small.
  ASSERT_TRUE(server.Write(":srv NOTICE * :"));
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(server.Write(chunk));
    if (i % 8 == 0) peak = std::max(peak, faults::RssKiB());
  }
  ASSERT_TRUE(server.Write("\r\n:srv NOTICE * :after\r\n"));
  auto after = rec->WaitFor("packet.notice", 30s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->event.Text, "after");
  peak = std::max(peak, faults::RssKiB());
  // The reader holds at most its 1 MiB limit plus a chunk; allow a lot of
  // slack for allocator behaviour, far below the 8 MiB of the line. The
  // shadow memory of a sanitizer makes resident memory meaningless.
  RecordProperty("rss_growth_kib", std::to_string(peak - before));
  if (!kSanitized) {
    EXPECT_LT(peak - before, 5 * 1024) << "KiB grown while skipping the line";
  }
  EXPECT_TRUE(client->Connected());
  Drain();
  EXPECT_EQ(rec->Count("packet.notice"), 2u);
}

TEST_F(StreamFaultTest, LongLineBelowTheLimitArrivesWhole) {
  Start();
  ConnectAndRegister();
  const std::string text(std::size_t{1000} * 1000, 'y');
  ASSERT_TRUE(server.WriteLine(":srv NOTICE * :" + text));
  auto n = rec->WaitFor("packet.notice", 30s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->event.Text, text);
}

}  // namespace
}  // namespace irc
