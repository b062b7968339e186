#include "input.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(Input, DeliversInOrderOnItsOwnThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::thread::id where;
  {
    Input in([&](const std::string& line) {
      std::lock_guard lk(mu);
      where = std::this_thread::get_id();
      got.push_back(line);
      cv.notify_all();
    });
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(in.Put(std::to_string(i)));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return got.size() == 100; }));
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_NE(where, std::this_thread::get_id());
}

// The forwarding thread carries a name of its own, so that its CPU time can
// be told apart from the client's threads'.
TEST(Input, NamesItsThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::string name;
  {
    Input in([&](const std::string&) {
      char buf[16] = {};
      (void)pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard lk(mu);
      name = buf;
      cv.notify_all();
    });
    EXPECT_TRUE(in.Put("x"));
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !name.empty(); }));
  }
  EXPECT_EQ(name, "quillet-in");
}

// The reading side never waits for a delivery that does not return; beyond
// the bound, lines are dropped.
TEST(Input, PutNeverWaitsForAStuckDelivery) {
  std::atomic<bool> release{false};
  std::atomic<int> delivered{0};
  Input in(
      [&](const std::string&) {
        while (!release) std::this_thread::sleep_for(1ms);
        ++delivered;
      },
      1000);
  const auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 10000; ++i) accepted += in.Put(std::string(10, 'x'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The one being delivered plus what fits into the bound.
  EXPECT_GE(accepted, 100);
  EXPECT_LE(accepted, 101);
  release = true;
  in.Stop();
  EXPECT_FALSE(in.Put("late"));
  EXPECT_LE(delivered.load(), accepted);
}

}  // namespace
}  // namespace quillet
