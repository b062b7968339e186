/*
 * Exercises cancellation contexts that form a tree: an end, by cancel function or by deadline,
 * spreads from a context to its descendants, and the first reason recorded stays. Callbacks added
 * with OnDone run at that end, and their Subscription decides whether they still may. The later
 * tests race cancels, deadlines and subscriptions across threads. Waits for a deadline are mostly
 * capped at five seconds, so that a lost wakeup fails the test instead of hanging it.
 */
#include "irc/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "irc/error.hpp"

namespace irc {

// Declared in irc, not in the unnamed namespace below, so that a friend declaration there can name
// it.
struct ContextTestPeer {
  static std::size_t Registered(const ContextPtr& ctx) {
    return ctx->registeredCount();
  }
  static bool TimerRunning() { return Context::timerThreadRunning(); }
};

namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

const std::error_code kCanceled = make_error_code(Errc::kCanceled);
const std::error_code kDeadline = make_error_code(Errc::kDeadlineExceeded);

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->WaitUntil(Clock::now() + 10ms));
}

TEST(ContextTest, CancelEndsWithCanceledAndMessage) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Done());
  cancel();
  // A second cancel must be harmless, as callers may hold several copies of the function.
  cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err(), kCanceled);
  EXPECT_EQ(ctx->Err().message(), "context canceled");
  EXPECT_EQ(kDeadline.message(), "context deadline exceeded");
}

// The tree is root over a and b, a over a1, and a1 over a1x. Cancelling a1 must go down to a1x but
// not up to a; the deadline of root then takes a and b, which have none of their own.
TEST(ContextTest, CancellationReachesAllDescendantsWithParentReason) {
  auto [root, cancelRoot] = Context::WithTimeout(Context::Background(), 20ms);
  auto [a, cancelA] = Context::WithCancel(root);
  auto [b, cancelB] = Context::WithCancel(root);
  auto [a1, cancelA1] = Context::WithCancel(a);
  auto [a1x, cancelA1x] = Context::WithTimeout(a1, 1h);
  auto [sibling, cancelSibling] = Context::WithCancel(Context::Background());

  cancelA1();
  EXPECT_EQ(a1->Err(), kCanceled);
  EXPECT_EQ(a1x->Err(), kCanceled);
  EXPECT_FALSE(a->Done());

  ASSERT_TRUE(root->WaitUntil(Clock::now() + 5s));
  b->Wait();
  EXPECT_EQ(root->Err(), kDeadline);
  EXPECT_EQ(a->Err(), kDeadline);
  EXPECT_EQ(b->Err(), kDeadline);
  EXPECT_EQ(a1->Err(), kCanceled);  // first reason wins
  EXPECT_FALSE(sibling->Done());
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnceWithParentReason) {
  // A negative timeout lies in the past already, so the context has ended by the time WithTimeout
  // returns, without any wait.
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(parent->Err(), kDeadline);
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_EQ(child->Err(), kDeadline);
  auto [timed, cancelTimed] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(timed->Err(), kDeadline);
  cancelChild();
  EXPECT_EQ(child->Err(), kDeadline);
}

TEST(ContextTest, FirstReasonWins) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  cancel();
  // Sleeps well past the 10ms deadline, so that a timer that still fired would have had time to
  // overwrite the reason.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ctx->Err(), kCanceled);
}

TEST(ContextTest, DeadlineFiresWithinTolerantBounds) {
  const auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // The zero time point means "not fired yet". Declared before the subscription, so it is
  // destroyed after it and the callback cannot write to a dead variable.
  std::atomic<Clock::time_point> firedAt{};
  auto sub = ctx->OnDone([&firedAt] { firedAt = Clock::now(); });
  ASSERT_TRUE(ctx->WaitUntil(start + 5s));
  EXPECT_EQ(ctx->Err(), kDeadline);
  // The bound is 10ms below the timeout to leave room for timer tolerance; start is taken before
  // the context exists, so setup time only adds to the difference.
  EXPECT_GE(Clock::now() - start, 40ms);
  // The callback runs on the timer thread right after the end is published.
  while (firedAt.load() == Clock::time_point{} && Clock::now() < start + 5s) {
    std::this_thread::yield();
  }
  EXPECT_GE(firedAt.load() - start, 40ms);
}

// The one-hour deadline is pending first. A timer that slept on without looking at the newer,
// earlier one would miss the five-second limit.
TEST(ContextTest, EarlierDeadlineAddedLaterFiresFirst) {
  auto [late, cancelLate] = Context::WithTimeout(Context::Background(), 1h);
  auto [soon, cancelSoon] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(soon->WaitUntil(Clock::now() + 5s));
  EXPECT_FALSE(late->Done());
}

TEST(ContextTest, TimerThreadExitsWhenNoDeadlineIsPending) {
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    EXPECT_TRUE(ContextTestPeer::TimerRunning());
    cancel();
  }
  const auto until = Clock::now() + 5s;
  // Polls because the thread ends some time after the cancel. The question is not tied to one
  // context, so a deadline still pending elsewhere in the process would keep the answer true.
  while (ContextTestPeer::TimerRunning() && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ContextTestPeer::TimerRunning());
  // And it starts again for the next deadline.
  auto [again, cancelAgain] = Context::WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(again->WaitUntil(Clock::now() + 5s));
}

TEST(ContextTest, WaitReturnsWhenAnotherThreadCancels) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx->Wait();
  EXPECT_EQ(ctx->Err(), kCanceled);
  t.join();
}

TEST(ContextTest, OnDoneRunsOnceOrAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  auto sub = ctx->OnDone([&runs] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);

  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  // Read right after OnDone returns, with no synchronisation: on an ended context the callback
  // must have run inside the call, on the calling thread.
  auto late = ctx->OnDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, caller);
}

TEST(ContextTest, CallbacksRunInRegistrationOrder) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> order;
  auto s1 = ctx->OnDone([&order] { order.push_back(1); });
  auto s2 = ctx->OnDone([&order] { order.push_back(2); });
  auto s3 = ctx->OnDone([&order] { order.push_back(3); });
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Covers the ways a subscription can end or change hands: Reset, destruction and move. The moved
// one adds 10 and the others 1, so a total of 10 shows that it ran once and that the others did
// not run.
TEST(ContextTest, ResetOrDroppedSubscriptionNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int runs = 0;
  auto sub = ctx->OnDone([&runs] { ++runs; });
  sub.Reset();
  {
    auto dropped = ctx->OnDone([&runs] { ++runs; });
  }
  Context::Subscription moved = ctx->OnDone([&runs] { runs += 10; });
  Context::Subscription target;
  target = std::move(moved);
  EXPECT_EQ(ContextTestPeer::Registered(ctx), 1U);
  cancel();
  EXPECT_EQ(runs, 10);
}

TEST(ContextTest, CallbackMayResetItsOwnAndLaterSubscriptions) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Context::Subscription self;
  Context::Subscription later;
  bool laterRan = false;
  self = ctx->OnDone([&] {
    self.Reset();   // must not wait for itself
    later.Reset();  // has not run yet: must not run at all
  });
  // Registered second, so it comes after the first callback in the run that cancel starts, and is
  // still pending when that one resets it.
  later = ctx->OnDone([&laterRan] { laterRan = true; });
  cancel();
  EXPECT_FALSE(laterRan);
}

// Calling back into contexts from a callback must not deadlock, even on the context that is just
// ending. That context already counts as ended here: the new child is born cancelled, and the
// inner callback runs at once.
TEST(ContextTest, CallbackMayCancelCreateAndSubscribe) {
  auto [a, cancelA] = Context::WithCancel(Context::Background());
  auto [b, cancelB] = Context::WithCancel(Context::Background());
  ContextPtr created;
  Context::Subscription inner;
  bool innerRan = false;
  auto sub = a->OnDone([&, cancelB = cancelB, a = a] {
    cancelB();
    auto child = Context::WithCancel(a);
    created = child.first;
    inner = a->OnDone([&innerRan] { innerRan = true; });
  });
  cancelA();
  EXPECT_TRUE(b->Done());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Err(), kCanceled);
  EXPECT_TRUE(innerRan);
}

TEST(ContextTest, ResetWaitsForCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto sub = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  sub.Reset();
  // True only if Reset blocked through the callback's 50ms sleep. Owners rely on this to destroy
  // what a callback uses once Reset has returned.
  EXPECT_TRUE(finished);
  t.join();
}

TEST(ContextTest, CancelAfterContextIsGoneDoesNothing) {
  CancelFunc cancel;
  {
    auto pair = Context::WithCancel(Context::Background());
    // Keeps the cancel function alone; the context goes away with the pair at the end of the
    // block.
    cancel = pair.second;
  }
  cancel();
}

TEST(ContextTest, ShortLivedChildrenDoNotAccumulateInParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1'000'000; ++i) {
    auto [child, cancelChild] = Context::WithCancel(parent);
    // Even rounds leave the parent by ending, odd ones by being destroyed, so both ways of
    // unregistering are covered.
    if (i % 2 == 0) cancelChild();  // leaves on ending or on destruction
  }
  EXPECT_EQ(ContextTestPeer::Registered(parent), 0U);
  auto [kept, cancelKept] = Context::WithCancel(parent);
  auto [timed, cancelTimed] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(ContextTestPeer::Registered(parent), 2U);
  cancelKept();
  EXPECT_EQ(ContextTestPeer::Registered(parent), 1U);
  // Drops the last handle while cancelTimed is still alive: a cancel function must not keep its
  // context registered.
  timed.reset();
  EXPECT_EQ(ContextTestPeer::Registered(parent), 0U);
}

TEST(ContextTest, ConcurrentCancelSubscribeAndCreate) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    auto [root, cancelRoot] = Context::WithCancel(Context::Background());
    std::atomic<int> runs{0};
    std::atomic<int> subscribed{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // The captured copies give each thread its own handle on root. Thread 0 cancels root halfway
      // through its loop, so children made after that, in any thread, start out ended.
      threads.emplace_back([&, t, root = root, cancelRoot = cancelRoot] {
        std::vector<Context::Subscription> subs;
        std::vector<std::pair<ContextPtr, CancelFunc>> children;
        for (int i = 0; i < 20; ++i) {
          // Every third child gets a timeout from 0 to 4ms: i = 0 gives 0ms, i = 3 gives 3ms, i =
          // 6 gives 1ms. Deadlines thus fire among the cancels.
          children.push_back(i % 3 == 0
                                 ? Context::WithTimeout(root, 1ms * (i % 5))
                                 : Context::WithCancel(root));
          subs.push_back(children.back().first->OnDone([&runs] { ++runs; }));
          ++subscribed;
          // Picks an older entry, which may have ended already: i = 8 cancels child 4, and i = 14
          // below resets subscription 7.
          if (i % 4 == 0) children[i / 2].second();
          if (i % 7 == 0) subs[i / 2].Reset();
          if (t == 0 && i == 10) cancelRoot();
        }
        root->Wait();
        // Hangs if a child missed the cancellation of root, for example one created at the very
        // moment it ended.
        for (auto& child : children) child.first->Wait();
      });
    }
    for (auto& t : threads) t.join();
    // Not an equality, because a Reset may remove a callback before it runs. More runs than
    // subscriptions would mean that one ran twice.
    EXPECT_LE(runs.load(), subscribed.load());
    EXPECT_EQ(ContextTestPeer::Registered(root), 0U);
  }
}

TEST(ContextTest, EveryCallbackRunsExactlyOnceUnderRacingCancels) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancelParent] = Context::WithCancel(Context::Background());
    // Three ends compete for this context: its own deadline, its cancel and that of its parent.
    // The deadline may even pass while the callbacks are being added; those added late then run at
    // once on this thread.
    auto [ctx, cancel] = Context::WithTimeout(parent, 1ms);
    std::atomic<int> runs{0};
    std::vector<Context::Subscription> subs;
    subs.reserve(8);
    for (int i = 0; i < 8; ++i)
      subs.push_back(ctx->OnDone([&runs] { ++runs; }));
    std::thread t1([cancel = cancel] { cancel(); });
    std::thread t2([cancelParent = cancelParent] { cancelParent(); });
    ctx->Wait();
    t1.join();
    t2.join();
    // Done is visible before the ending thread has run every callback.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (runs.load() < 8 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // Only after the wait above, since clearing earlier could drop callbacks that have yet to run.
    // It also waits for one still running, so the count is final when compared.
    subs.clear();
    EXPECT_EQ(runs.load(), 8);
  }
}

}  // namespace
}  // namespace irc
