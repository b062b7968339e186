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
