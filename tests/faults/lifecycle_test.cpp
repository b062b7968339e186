// Many connections and many clients: each connection ends with exactly one
// "client.disconnect", a reconnect keeps the new connection, and neither
// threads nor descriptors are left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_support.hpp"
#include "irc/client.hpp"
#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;

// The tests drive one fixture client, or many short-lived ones, through connect, disconnect and
// end, and compare the recorder's event counts with the rounds run. A connection's end is reported
// from another thread, so they poll for an expected count first and then push a marker through the
// loop before the final checks. Leak tests take their Baseline before any client exists and
// release the client before comparing.
class LifecycleTest : public ClientFixture {
 protected:
  // EmitSync returns once the loop has handled the marker, so a surplus event queued earlier is
  // already counted when the caller checks.
  void Drain() {
    ASSERT_FALSE(
        client->EmitSync(Context::Background(), NewEvent("test", "mark")));
  }
};

// Threads and descriptors come back to where they were, after a while.
struct Baseline {
  // Read at construction, so a Baseline must be declared before Start. Threads() comes first
  // because its first call runs a throwaway thread.
  int threads = faults::Threads();
  int fds = faults::Descriptors();

  void ExpectRestored() const {
    // At most, not equal: something left from earlier may also finish meanwhile. The counts in the
    // message are read again after the wait.
    EXPECT_TRUE(faults::Eventually([&] {
      return faults::Threads() <= threads && faults::Descriptors() <= fds;
    })) << faults::Threads()
        << " threads (" << threads << " before), " << faults::Descriptors()
        << " descriptors (" << fds << " before)";
  }
};

TEST_F(LifecycleTest, ConnectWhileConnectedReplacesTheConnection) {
  Start();
  ConnectAndRegister();
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_FALSE(client->Connect(server.Address(), false));
    // The old connection was closed before the new dial.
    EXPECT_TRUE(server.WaitClosed(5s)) << "round " << i;
    ASSERT_TRUE(server.Accept());
    server.Expect("USER ");
    // Wait for the old reader's end; it must leave the new connection be.
    ASSERT_TRUE(faults::Eventually([&] {
      // In round 0 this waits for 1, the end of the connection made by ConnectAndRegister.
      return rec->Count("client.disconnect") == std::size_t(i) + 1;
    })) << "round "
        << i;
    Drain();
    EXPECT_TRUE(client->Connected()) << "round " << i;
    ASSERT_FALSE(client->Send("PING r" + std::to_string(i)));
    EXPECT_EQ(server.Expect("PING"), "PING r" + std::to_string(i));
  }
  Drain();
  EXPECT_EQ(rec->Count("client.disconnect"), std::size_t(kRounds));
  // The first connection plus 20 replacements gives 21 connects but 20 disconnects, as the last
  // one is still open.
  EXPECT_EQ(rec->Count("client.connect"), std::size_t(kRounds) + 1);
}

TEST_F(LifecycleTest, ManyConnectionsOfOneClient) {
  const Baseline before;
  Start();
  constexpr int kCycles = 200;
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_FALSE(client->Connect(server.Address(), false)) << i;
    ASSERT_TRUE(server.Accept()) << i;
    ASSERT_FALSE(client->Disconnect()) << i;
    // Disconnect can return before its event is recorded; waiting here keeps rounds from
    // overlapping.
    ASSERT_TRUE(faults::Eventually([&] {
      return rec->Count("client.disconnect") == std::size_t(i) + 1;
    })) << i;
    EXPECT_FALSE(client->Connected()) << i;
    // The server lives in this process, so its accepted socket counts in Descriptors() too.
    server.CloseClient();
  }
  Drain();
  EXPECT_EQ(rec->Count("client.connect"), std::size_t(kCycles));
  EXPECT_EQ(rec->Count("client.disconnect"), std::size_t(kCycles));
  cancelRoot();
  EXPECT_TRUE(faults::ReleaseWithin(5s, client));
  before.ExpectRestored();
}

TEST_F(LifecycleTest, ManyClientsCreatedAndEnded) {
  const Baseline before;
  constexpr int kClients = 200;
  for (int i = 0; i < kClients; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto c = Client::New(ctx, Config{});
    // Every other client ends while connected, with its reader running.
    if (i % 2 == 0) {
      ASSERT_FALSE(c->Connect(server.Address(), false)) << i;
      ASSERT_TRUE(server.Accept()) << i;
    }
    cancel();
    ASSERT_TRUE(faults::ReleaseWithin(5s, c)) << i;
    server.CloseClient();
  }
  before.ExpectRestored();
}

TEST_F(LifecycleTest, AnEmitWaitingForAFullQueueReturnsWhenTheClientEnds) {
  Start();
  std::atomic<bool> release{false};
  testing::Recorder blocker(*client, [&](Event& e, Client&) {
    if (e.Name() != "test.block") return;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  client->EmitNonBlocking(NewEvent("test", "block"));
  std::atomic<bool> returned{false};
  // The captured copy keeps the client alive while Emit is blocked.
  std::thread producer([&, c = client] {
    for (int i = 0; i < 1000; ++i) (void)c->Emit(NewEvent("test", "fill"));
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned) << "the queue should be full";
  // The loop is still held in the blocker here, so no queue space frees up: only the cancellation
  // can let Emit return.
  cancelRoot();
  EXPECT_TRUE(faults::Eventually([&] { return returned.load(); }, 5s));
  // The loop thread spins until this is set, so it must precede teardown.
  release = true;
  producer.join();
}

TEST_F(LifecycleTest, EmitsAfterTheEndReturnAtOnce) {
  Start();
  cancelRoot();
  ASSERT_TRUE(rec->WaitFor("client.destroy", 5s));
  // Run with a bound because any of these four calls might block once no loop empties the queue.
  EXPECT_TRUE(faults::EndsWithin(5s, [c = client] {
    for (int i = 0; i < 200; ++i) {
      c->Emit(NewEvent("test", "late"));
      c->EmitNonBlocking(NewEvent("test", "late"));
      (void)c->EmitSync(Context::Background(), NewEvent("test", "late"));
      c->SendQueued("PRIVMSG x :late");
    }
  }));
  EXPECT_EQ(rec->Count("test.late"), 0u);
}

TEST_F(LifecycleTest, ConnectAfterTheEndLeavesNoReader) {
  const Baseline before;
  Start();
  cancelRoot();
  ASSERT_TRUE(rec->WaitFor("client.destroy", 5s));
  // An ended client does not dial at all, so no reader can be left for a
  // server that stalls.
  EXPECT_EQ(client->Connect(server.Address(), false),
            make_error_code(Errc::kCanceled));
  // A dial would show up within this half second.
  EXPECT_FALSE(server.Accept(500ms)) << "the ended client connected";
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(faults::ReleaseWithin(5s, client));
  before.ExpectRestored();
}

}  // namespace
}  // namespace irc
