#include "irc/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClientFixture;

class SendQueueTest : public ClientFixture {
 protected:
  // Seconds after start at which each of n lines arrived.
  std::vector<double> arrivals(int n, Clock::time_point start) {
    std::vector<double> at;
    for (int i = 0; i < n; ++i) {
      auto line = server.ReadLine(10s);
      if (!line) break;
      at.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return at;
  }
};

TEST_F(SendQueueTest, PacingOfABurst) {
  struct Row {
    int rate;
    // Expected whole-second slot of each line.
    std::vector<int> slots;
  };
  const Row rows[] = {{2, {0, 1, 1}}, {1, {0, 1, 1}}, {3, {0, 0, 1}}};
  for (const auto& r : rows) {
    Config cfg;
    cfg.SendRate = r.rate;
    Start(cfg);
    ConnectAndRegister();
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) client->SendQueued("L" + std::to_string(i));
    auto at = arrivals(3, start);
    ASSERT_EQ(at.size(), 3u) << "rate " << r.rate;
    for (std::size_t i = 0; i < 3; ++i) {
      // Tolerant bounds: a loaded machine delays, it never hurries.
      if (r.slots[i] == 0) {
        EXPECT_LT(at[i], 0.6) << "rate " << r.rate << " line " << i;
      } else {
        EXPECT_GT(at[i], 0.8) << "rate " << r.rate << " line " << i;
        EXPECT_LT(at[i], 2.5) << "rate " << r.rate << " line " << i;
      }
    }
    TearDown();
  }
}

TEST_F(SendQueueTest, QuietLineLeavesAtOnce) {
  Config cfg;
  cfg.SendRate = 1;
  Start(cfg);
  ConnectAndRegister();
  client->SendQueued("first");
  ASSERT_TRUE(server.ReadLine());
  std::this_thread::sleep_for(1200ms);
  auto start = Clock::now();
  client->SendQueued("second");
  auto at = arrivals(1, start);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_LT(at[0], 0.6);
}

TEST_F(SendQueueTest, HundredLinesAtOnceAllLeaveInOrder) {
  Config cfg;
  cfg.SendRate = 40;
  Start(cfg);
  ConnectAndRegister();
  for (int i = 0; i < 100; ++i) client->SendQueued("L" + std::to_string(i));
  for (int i = 0; i < 100; ++i) {
    auto line = server.ReadLine(10s);
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(*line, "L" + std::to_string(i));
  }
}

TEST_F(SendQueueTest, LineWithoutConnectionIsDroppedAndCounted) {
  Config cfg;
  cfg.SendRate = 1;
  Start(cfg);
  auto t0 = Clock::now();
  client->SendQueued("lost");
  // The send loop takes the line at once; the pause only makes sure it has
  // done so before there is a connection to write it to.
  std::this_thread::sleep_for(400ms);
  ConnectAndRegister();
  auto queued = Clock::now();
  client->SendQueued("kept");
  auto line = server.ReadLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "kept");
  // "lost" opened the window, so "kept" waits for the next second.
  if (queued - t0 < 800ms) {
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.9);
  }
}

}  // namespace
}  // namespace irc
