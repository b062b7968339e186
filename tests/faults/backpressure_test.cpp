// Floods and slow consumers: every event and every queued line arrives, in
// order, however fast it comes and however slowly it is handled.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "faults/fault_support.hpp"
#include "irc/client.hpp"
#include "support/fake_server.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks that events named name carry 0, 1, 2, ... in their text.
struct Sequence {
  std::atomic<long> next{0};       // NOLINT(runtime/int)
  std::atomic<long> broken{-1};    // NOLINT(runtime/int)
  std::atomic<long> brokenAt{-1};  // NOLINT(runtime/int)

  void See(const std::string& text) {
    long v = -1;  // NOLINT(runtime/int)
    std::from_chars(text.data(), text.data() + text.size(), v);
    const long want = next.load();  // NOLINT(runtime/int)
    if (v != want && broken.load() < 0) {
      brokenAt = want;
      broken = v;
    }
    next = want + 1;
  }
  bool Reached(long n) const { return next.load() >= n; }  // NOLINT
};

class BackpressureTest : public ::testing::Test {
 protected:
  void Start(const Config& config, faults::Probe::Fn fn) {
    auto [c, cancelFn] = Context::WithCancel(Context::Background());
    root = c;
    cancelRoot = cancelFn;
    client = Client::New(root, config);
    probe = std::make_unique<faults::Probe>(*client, std::move(fn));
  }
  void Connect() {
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    server.Expect("USER ");
  }
  void TearDown() override {
    if (cancelRoot) cancelRoot();
    client.reset();
    probe.reset();
  }

  testing::FakeServer server;
  ContextPtr root;
  CancelFunc cancelRoot;
  std::shared_ptr<Client> client;
  std::unique_ptr<faults::Probe> probe;
  Sequence seq;
};

std::string Notices(long from, long count) {  // NOLINT(runtime/int)
  std::string out;
  for (long i = from; i < from + count; ++i) {  // NOLINT(runtime/int)
    out += ":srv NOTICE * :";
    out += std::to_string(i);
    out += "\r\n";
  }
  return out;
}

TEST_F(BackpressureTest, SlowHandlerLosesNothing) {
  Start({}, [&](Event& e, Client&) {
    if (e.Name() != "packet.notice") return;
    std::this_thread::sleep_for(2ms);
    seq.See(e.Text);
  });
  Connect();
  // Far more than the queue holds: the reader has to wait for the handler.
  ASSERT_TRUE(server.Write(Notices(0, 500)));
  ASSERT_TRUE(faults::Eventually([&] { return seq.Reached(500); }, 60s))
      << seq.next;
  EXPECT_EQ(seq.broken, -1) << "out of order at " << seq.brokenAt;
  EXPECT_TRUE(client->Connected());
}

TEST_F(BackpressureTest, FloodOfLinesArrivesInOrder) {
  const long lines =  // NOLINT(runtime/int)
      faults::EnvCount("IRC_FLOOD_LINES", 1000000);
  Start({}, [&](Event& e, Client&) {
    if (e.Name() == "packet.notice") seq.See(e.Text);
  });
  Connect();
  const auto start = Clock::now();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    constexpr long kBatch = 2000;               // NOLINT(runtime/int)
    for (long i = 0; i < lines; i += kBatch) {  // NOLINT(runtime/int)
      if (!server.Write(Notices(i, std::min(kBatch, lines - i)))) return;
    }
    written = true;
  });
  const bool all = faults::Eventually([&] { return seq.Reached(lines); }, 240s);
  const double secs =
      std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  ASSERT_TRUE(all) << seq.next << " of " << lines;
  EXPECT_TRUE(written);
  EXPECT_EQ(seq.broken, -1) << "out of order at " << seq.brokenAt;
  std::cout << "[ flood    ] " << lines << " lines in " << secs << " s, "
            << static_cast<long>(static_cast<double>(lines) /
                                 secs)  // NOLINT(runtime/int)
            << " lines/s\n";
  RecordProperty("lines_per_second",
                 std::to_string(static_cast<long>(static_cast<double>(lines) /
                                                  secs)));  // NOLINT
}

// Lines that arrive while the loop is stuck and its queue is full wait in
// the reader, however they arrive and whatever the peer does next: once the
// loop goes on, every one is delivered in order, then a lone line at once,
// or, when the peer has closed, the disconnect after them all.
TEST_F(BackpressureTest, LinesHeldWhileTheQueueIsFullAllArrive) {
  struct Case {
    const char* name;
    int writes;
    int linesPerWrite;
    bool peerCloses;
  };
  const Case cases[] = {
      {"one read", 1, 300, false},
      {"many reads", 12, 40, false},
      {"reads larger than a batch", 3, 400, false},
      {"peer closes after them", 4, 100, true},
  };
  // Shared with the handler, which may still run while a failed case ends.
  struct State {
    std::atomic<bool> stuck{false};
    std::atomic<bool> release{false};
    std::atomic<bool> disconnected{false};
    std::atomic<long> seenAtDisconnect{-1};  // NOLINT(runtime/int)
    Sequence lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<State>();
    // A case that fails lets the handler go, so the client can end.
    const std::shared_ptr<void> letGo(nullptr,
                                      [st](void*) { st->release = true; });
    Start({}, [st](Event& e, Client&) {
      if (e.Name() == "client.disconnect") {
        st->seenAtDisconnect = st->lines.next.load();
        st->disconnected = true;
      }
      if (e.Name() != "packet.notice") return;
      if (e.Text == "0") {
        st->stuck = true;
        while (!st->release.load()) std::this_thread::sleep_for(1ms);
      }
      st->lines.See(e.Text);
    });
    Connect();
    ASSERT_TRUE(server.Write(Notices(0, 1)));
    ASSERT_TRUE(faults::Eventually([&] { return st->stuck.load(); }, 20s));
    long sent = 1;  // NOLINT(runtime/int)
    for (int w = 0; w < c.writes; ++w) {
      ASSERT_TRUE(server.Write(Notices(sent, c.linesPerWrite)));
      sent += c.linesPerWrite;
      // Apart, so that each write is a read of its own.
      std::this_thread::sleep_for(20ms);
    }
    if (c.peerCloses) server.CloseClient();
    // The peer falls silent (or has gone) while the loop is still stuck.
    std::this_thread::sleep_for(100ms);
    st->release = true;
    ASSERT_TRUE(
        faults::Eventually([&] { return st->lines.Reached(sent); }, 60s))
        << st->lines.next << " of " << sent;
    EXPECT_EQ(st->lines.broken, -1) << "out of order at " << st->lines.brokenAt;
    if (c.peerCloses) {
      ASSERT_TRUE(
          faults::Eventually([&] { return st->disconnected.load(); }, 20s));
      EXPECT_EQ(st->seenAtDisconnect.load(), sent);
    } else {
      ASSERT_TRUE(server.Write(Notices(sent, 1)));
      EXPECT_TRUE(
          faults::Eventually([&] { return st->lines.Reached(sent + 1); }, 20s));
      EXPECT_TRUE(client->Connected());
      EXPECT_FALSE(st->disconnected.load());
    }
    TearDown();
  }
}

TEST_F(BackpressureTest, NonBlockingEmitsFromTheLoopKeepOrder) {
  constexpr long kEvents = 10000;  // NOLINT(runtime/int)
  Start({}, [&](Event& e, Client& c) {
    if (e.Name() == "test.start") {
      for (long i = 0; i < kEvents; ++i) {  // NOLINT(runtime/int)
        Event n = NewEvent("test", "n");
        n.Text = std::to_string(i);
        c.EmitNonBlocking(std::move(n));
      }
    } else if (e.Name() == "test.n") {
      seq.See(e.Text);
    }
  });
  client->Emit(NewEvent("test", "start"));
  ASSERT_TRUE(faults::Eventually([&] { return seq.Reached(kEvents); }, 60s))
      << seq.next;
  EXPECT_EQ(seq.broken, -1) << "out of order at " << seq.brokenAt;
}

TEST_F(BackpressureTest, QueuedLinesFromTheLoopKeepOrder) {
  constexpr int kLines = 1000;
  Config config;
  config.SendRate = 1000000;  // no pacing worth waiting for
  std::atomic<bool> queued{false};
  Start(config, [&](Event& e, Client& c) {
    if (e.Name() != "test.queue") return;
    for (int i = 0; i < kLines; ++i) c.SendQueuedf("PRIVMSG #f :%d", i);
    queued = true;
  });
  Connect();
  client->Emit(NewEvent("test", "queue"));
  for (int i = 0; i < kLines; ++i) {
    auto line = server.ReadLine(20s);
    ASSERT_TRUE(line) << "line " << i;
    ASSERT_EQ(*line, "PRIVMSG #f :" + std::to_string(i));
  }
  EXPECT_TRUE(queued);
}

}  // namespace
}  // namespace irc
