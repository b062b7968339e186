#include "internal/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace irc::internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedQueueTest, FifoAcrossTryPushAndOverflow) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.PushOverflow(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_TRUE(q.PushOverflow(3));
  EXPECT_TRUE(q.PushOverflow(4));
  EXPECT_EQ(q.Size(), 4U);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  // Still full up to the capacity? No: one item left, one slot free.
  EXPECT_TRUE(q.TryPush(5));
  EXPECT_FALSE(q.TryPush(6));
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(q.Size(), 0U);
}

TEST(BoundedQueueTest, OverflowBatchGoesInWholeAndInOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  std::vector<int> batch{3, 4, 5};
  EXPECT_TRUE(q.PushOverflowAll(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(q.Size(), 5U);
  for (int want = 1; want <= 5; ++want) EXPECT_EQ(q.Pop(), want);
  q.Close();
  batch = {6};
  EXPECT_FALSE(q.PushOverflowAll(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(BoundedQueueTest, FailedPushLeavesValueWithCaller) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  auto kept = std::make_unique<int>(2);
  // A refused push must leave its argument as it was: that is the point here.
  // NOLINTBEGIN(bugprone-use-after-move)
  EXPECT_FALSE(q.TryPush(std::move(kept)));
  ASSERT_TRUE(kept);
  q.Close();
  EXPECT_FALSE(q.Push(std::move(kept)));
  EXPECT_FALSE(q.PushOverflow(std::move(kept)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 2);
  // NOLINTEND(bugprone-use-after-move)
}

TEST(BoundedQueueTest, PushWaitsUntilAnotherThreadPops) {
  BoundedQueue<std::string> q(1);
  ASSERT_TRUE(q.TryPush("a"));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push("b"));
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  producer.join();
  EXPECT_TRUE(pushed);
}

TEST(BoundedQueueTest, PushWaitsWhileOverflowKeepsQueueAboveCapacity) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  q.PushOverflow(2);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(3));
    pushed = true;
  });
  EXPECT_EQ(q.Pop(), 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);  // one item still queued, capacity 1
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  producer.join();
}

TEST(BoundedQueueTest, CloseWakesBlockedPopAndPush) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  std::thread popper([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2)); });
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
}

TEST(BoundedQueueTest, PopAfterCloseReturnsNulloptAndDiscardsItems) {
  BoundedQueue<std::shared_ptr<int>> q(4);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(q.TryPush(std::shared_ptr<int>(item)));
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(q.Size(), 0U);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.PopUntil(Clock::now() + 1h), std::nullopt);
}

TEST(BoundedQueueTest, PopUntilTimesOutOrTakesAnItem) {
  BoundedQueue<int> q(2);
  const auto start = Clock::now();
  EXPECT_EQ(q.PopUntil(start + 30ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 25ms);
  ASSERT_TRUE(q.TryPush(7));
  EXPECT_EQ(q.PopUntil(Clock::now() - 1s), 7);  // an item beats a past deadline
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.PushOverflow(8);
  });
  EXPECT_EQ(q.PopUntil(Clock::now() + 5s), 8);
  producer.join();
}

TEST(BoundedQueueTest, ConcurrentProducersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kPerProducer = 5000;
  std::thread a([&] {
    for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(q.Push(int{i}));
  });
  std::thread b([&] {
    for (int i = 0; i < kPerProducer; ++i)
      q.PushOverflow(int{kPerProducer + i});
  });
  int lastA = -1;
  int lastB = kPerProducer - 1;
  for (int n = 0; n < 2 * kPerProducer; ++n) {
    auto v = q.Pop();
    ASSERT_TRUE(v);
    int& last = *v < kPerProducer ? lastA : lastB;
    EXPECT_GT(*v, last);  // each producer's items keep their order
    last = *v;
  }
  a.join();
  b.join();
  EXPECT_EQ(lastA, kPerProducer - 1);
  EXPECT_EQ(lastB, 2 * kPerProducer - 1);
}

TEST(BoundedQueueTest, PushAllWaitsForRoomThenPutsTheWholeBatch) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  std::vector<int> small{2};
  ASSERT_TRUE(q.PushAll(small));
  EXPECT_TRUE(small.empty());
  std::atomic<bool> put{false};
  std::thread producer([&] {
    std::vector<int> batch{3, 4, 5};
    EXPECT_TRUE(q.PushAll(batch));
    put = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(put);  // full: waits
  std::deque<int> got;
  ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 5s));
  producer.join();
  EXPECT_EQ(q.Size(), 3u);  // the whole batch, beyond the capacity
  ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 5s));
  EXPECT_EQ(got, (std::deque<int>{1, 2, 3, 4, 5}));
}

// TryPushAll puts a whole batch, beyond the capacity, while the queue is
// below it; a full queue leaves the batch with the caller; a closed queue
// takes and discards it. A consumer waiting for items is woken by it.
TEST(BoundedQueueTest, TryPushAllPutsBelowCapacityOnly) {
  BoundedQueue<int> q(2);
  std::vector<int> first{1, 2, 3};
  ASSERT_TRUE(q.TryPushAll(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(q.Size(), 3u);
  std::vector<int> held{4, 5};
  EXPECT_FALSE(q.TryPushAll(held));
  EXPECT_EQ(held, (std::vector<int>{4, 5}));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  ASSERT_TRUE(q.TryPushAll(held));
  EXPECT_TRUE(held.empty());
  std::deque<int> got;
  ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 5s));
  EXPECT_EQ(got, (std::deque<int>{3, 4, 5}));

  std::thread consumer([&] {
    std::deque<int> late;
    EXPECT_TRUE(q.PopAllUntil(late, Clock::now() + 60s));
    EXPECT_EQ(late, (std::deque<int>{6}));
  });
  std::this_thread::sleep_for(20ms);
  std::vector<int> wake{6};
  EXPECT_TRUE(q.TryPushAll(wake));
  consumer.join();

  auto owned = std::make_shared<int>(7);
  std::vector<std::shared_ptr<int>> afterClose{owned};
  BoundedQueue<std::shared_ptr<int>> closed(2);
  closed.Close();
  EXPECT_TRUE(closed.TryPushAll(afterClose));
  EXPECT_TRUE(afterClose.empty());
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(closed.Size(), 0u);
}

// Items stay in order however the puts and pops interleave: while the
// oldest sits anywhere in the queue's storage, while the storage grows
// around it, and after a burst far beyond the capacity has been taken.
TEST(BoundedQueueTest, OrderSurvivesWrapsAndGrowth) {
  BoundedQueue<std::unique_ptr<int>> q(8);
  int nextIn = 0;
  int nextOut = 0;
  const auto put = [&](int n) {
    for (int i = 0; i < n; ++i) q.PushOverflow(std::make_unique<int>(nextIn++));
  };
  const auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = q.PopUntil(Clock::now() + 5s);
      ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, nextOut++);
    }
  };
  for (int round = 0; round < 50; ++round) {
    put(5 + round % 7);
    take(3 + round % 5);
  }
  put(5000);
  std::deque<std::unique_ptr<int>> all;
  ASSERT_TRUE(q.PopAllUntil(all, Clock::now() + 5s));
  for (const auto& v : all) EXPECT_EQ(*v, nextOut++);
  put(3);
  take(3);
  EXPECT_EQ(nextOut, nextIn);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BoundedQueueTest, PopAllTimesOutAndStopsAtClose) {
  BoundedQueue<int> q(4);
  std::deque<int> got;
  const auto start = Clock::now();
  EXPECT_FALSE(q.PopAllUntil(got, start + 30ms));
  EXPECT_GE(Clock::now() - start, 25ms);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  EXPECT_FALSE(q.PopAllUntil(got, Clock::now() + 1h));
  closer.join();
  EXPECT_TRUE(got.empty());
  std::vector<int> batch{1};
  EXPECT_FALSE(q.PushAll(batch));
  EXPECT_TRUE(q.Closed());
}

// Several producers blocked on a full queue at once: pops of one item and
// of all wake enough of them that every item arrives, each producer's in
// order; and Close wakes every producer and every consumer still waiting.
TEST(BoundedQueueTest, ManyWaitersAreAllWokenInTheEnd) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  BoundedQueue<int> q(2);
  std::vector<std::thread> producers;
  producers.reserve(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 2 == 0) {
          EXPECT_TRUE(q.Push(p * kPerProducer + i));
        } else {
          std::vector<int> one{p * kPerProducer + i};
          EXPECT_TRUE(q.PushAll(one));
        }
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  std::deque<int> got;
  while (received < kProducers * kPerProducer) {
    if (received % 3 == 0) {
      auto v = q.PopUntil(Clock::now() + 10s);
      ASSERT_TRUE(v);
      got.push_back(*v);
    } else {
      ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 10s));
    }
    for (int v : got) {
      int& previous = last[static_cast<std::size_t>(v / kPerProducer)];
      EXPECT_GT(v, previous);
      previous = v;
      ++received;
    }
    got.clear();
  }
  for (auto& t : producers) t.join();

  BoundedQueue<int> full(1);
  BoundedQueue<int> empty(1);
  ASSERT_TRUE(full.TryPush(0));
  std::vector<std::thread> waiters;
  waiters.reserve(12);
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&full] { EXPECT_FALSE(full.Push(1)); });
    waiters.emplace_back([&full] {
      std::vector<int> batch{2, 3};
      EXPECT_FALSE(full.PushAll(batch));
    });
    waiters.emplace_back([&empty] { EXPECT_EQ(empty.Pop(), std::nullopt); });
    waiters.emplace_back([&empty] {
      std::deque<int> none;
      EXPECT_FALSE(empty.PopAllUntil(none, Clock::now() + 1h));
    });
  }
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  for (auto& t : waiters) t.join();
}

// Deadlines at the ends of the clock's range: one long past times out at
// once, one far ahead waits like no deadline until an item comes.
TEST(BoundedQueueTest, DeadlinesFarPastAndFarAhead) {
  BoundedQueue<int> q(2);
  auto start = Clock::now();
  EXPECT_EQ(q.PopUntil(Clock::time_point::min()), std::nullopt);
  EXPECT_EQ(q.PopUntil(Clock::time_point{}), std::nullopt);
  std::deque<int> got;
  EXPECT_FALSE(q.PopAllUntil(got, Clock::time_point{} + 1ns));
  EXPECT_LT(Clock::now() - start, 5s);
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(q.TryPush(5));
  });
  EXPECT_EQ(q.PopUntil(Clock::time_point::max() - 1h), 5);
  producer.join();
}

// A producer handing over batches of 1 to 13 items while the consumer takes
// everything at once: every item arrives once, in order.
void ExpectBatchedHandOverInOrder(BoundedQueue<int>& q) {
  constexpr int kItems = 20000;
  std::thread producer([&] {
    std::vector<int> batch;
    for (int i = 0; i < kItems; ++i) {
      batch.push_back(i);
      if (batch.size() >= static_cast<std::size_t>(1 + i % 13)) {
        ASSERT_TRUE(q.PushAll(batch));
      }
    }
    ASSERT_TRUE(q.PushAll(batch));
  });
  int next = 0;
  std::deque<int> got;
  while (next < kItems) {
    ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 10s));
    EXPECT_LE(got.size(), 8u + 13u);
    for (int v : got) ASSERT_EQ(v, next++);
    got.clear();
  }
  producer.join();
}

TEST(BoundedQueueTest, BatchedHandOverKeepsOrderAndLosesNothing) {
  BoundedQueue<int> q(8);
  ExpectBatchedHandOverInOrder(q);
}

TEST(BoundedQueueTest, SpinningConsumerLosesNothingAndKeepsItsDeadlines) {
  {
    BoundedQueue<int> q(8, 50us);
    ExpectBatchedHandOverInOrder(q);
  }
  // A spin far longer than the waits below: neither a deadline nor Close
  // may have to wait for it to run out.
  BoundedQueue<int> q(8, 10s);
  std::deque<int> got;
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 1s));
  auto start = Clock::now();
  EXPECT_FALSE(q.PopAllUntil(got, start + 20ms));
  EXPECT_GE(Clock::now() - start, 15ms);
  EXPECT_LT(Clock::now() - start, 5s);

  ASSERT_TRUE(q.TryPush(2));
  ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 1s));
  std::thread pusher([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(q.TryPush(3));
  });
  ASSERT_TRUE(q.PopAllUntil(got, Clock::now() + 1h));
  pusher.join();
  EXPECT_EQ(got, (std::deque<int>{1, 2, 3}));

  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  start = Clock::now();
  EXPECT_FALSE(q.PopAllUntil(got, Clock::now() + 1h));
  EXPECT_LT(Clock::now() - start, 5s);
  closer.join();
}

}  // namespace
}  // namespace irc::internal
