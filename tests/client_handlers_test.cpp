// A client's own handlers: order against the global ones, adding and
// removing from inside a handler, removal from another thread, and
// subscriptions that outlive their client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/handle.hpp"
#include "irc/handler_subscription.hpp"

namespace irc::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What every handler of a test wrote, in order; filled on the loop thread,
// read by the test thread after EmitSync (which orders the two).
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

// The process-wide handler writes "global" into the log of its client, when
// the test gave it one.
std::mutex globalMu;
std::unordered_map<const Client*, Log*>& globalLogs() {
  static std::unordered_map<const Client*, Log*> logs;
  return logs;
}
void WatchGlobally(const Client& client, Log* log) {
  static std::once_flag once;
  std::call_once(once, [] {
    Handle([](Event& e, Client& c) {
      if (e.Kind() != "test") return;
      std::lock_guard lk(globalMu);
      auto it = globalLogs().find(&c);
      if (it != globalLogs().end()) it->second->Add("global " + e.Verb());
    });
  });
  std::lock_guard lk(globalMu);
  if (log) {
    globalLogs()[&client] = log;
  } else {
    globalLogs().erase(&client);
  }
}

class OwnHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, stop] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = stop;
    client = Client::New(ctx, Config{});
  }
  void TearDown() override {
    if (client) WatchGlobally(*client, nullptr);
    cancel();
    client.reset();
  }

  void Emit(const std::string& verb) {
    ASSERT_FALSE(
        client->EmitSync(Context::Background(), NewEvent("test", verb)));
  }

  // A handler that logs "<name> <verb>" for the test's events.
  Handler Logging(const std::string& name) {
    return [this, name](Event& e, Client&) {
      if (e.Kind() == "test") log.Add(name + " " + e.Verb());
    };
  }

  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<Client> client;
  Log log;
};

TEST_F(OwnHandlerTest, RunAfterGlobalHandlersInRegistrationOrder) {
  WatchGlobally(*client, &log);
  HandlerSubscription a = client->Handle(Logging("a"));
  HandlerSubscription b = client->Handle(Logging("b"));
  HandlerSubscription c = client->Handle(Logging("c"));
  Emit("one");
  EXPECT_THAT(log.Take(), ElementsAre("global one", "a one", "b one", "c one"));
  b.Reset();
  EXPECT_FALSE(b.Active());
  EXPECT_TRUE(a.Active());
  Emit("two");
  EXPECT_THAT(log.Take(), ElementsAre("global two", "a two", "c two"));
}

TEST_F(OwnHandlerTest, DestructorAndMoveEndTheRightHandler) {
  std::optional<HandlerSubscription> a = client->Handle(Logging("a"));
  HandlerSubscription b = client->Handle(Logging("b"));
  HandlerSubscription moved = std::move(b);
  EXPECT_FALSE(b.Active());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.Active());
  Emit("one");
  EXPECT_THAT(log.Take(), ElementsAre("a one", "b one"));
  a.reset();
  Emit("two");
  EXPECT_THAT(log.Take(), ElementsAre("b two"));
  // Assigning over a subscription ends the handler it held.
  moved = client->Handle(Logging("c"));
  Emit("three");
  EXPECT_THAT(log.Take(), ElementsAre("c three"));
}

// Handlers that change the list while an event is being delivered: "self"
// ends itself, "remover" ends "victim" (registered after it) and adds
// "late", all during the first event.
TEST_F(OwnHandlerTest, AddAndRemoveFromInsideAHandler) {
  HandlerSubscription self, victim, late, remover;
  self = client->Handle([&](Event& e, Client&) {
    if (e.Kind() != "test") return;
    log.Add("self " + e.Verb());
    self.Reset();
  });
  remover = client->Handle([&](Event& e, Client& c) {
    if (e.Kind() != "test") return;
    log.Add("remover " + e.Verb());
    if (e.Verb() != "one") return;
    victim.Reset();
    late = c.Handle(Logging("late"));
  });
  victim = client->Handle(Logging("victim"));
  Emit("one");
  EXPECT_THAT(log.Take(), ElementsAre("self one", "remover one"));
  Emit("two");
  EXPECT_THAT(log.Take(), ElementsAre("remover two", "late two"));
  EXPECT_FALSE(self.Active());
  EXPECT_FALSE(victim.Active());
  EXPECT_TRUE(late.Active());
}

// Reset on another thread returns only once the handler's call under way
// has returned, so what it uses may go right after.
TEST_F(OwnHandlerTest, ResetWaitsForTheCallUnderWay) {
  std::atomic<bool> inside{false}, release{false}, finished{false};
  HandlerSubscription sub = client->Handle([&](Event& e, Client&) {
    if (e.Kind() != "test") return;
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  (void)client->Emit(NewEvent("test", "block"));
  for (int i = 0; i < 10000 && !inside; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inside);
  std::atomic<bool> resetDone{false};
  bool finishedAtReset = false;
  std::thread resetter([&] {
    sub.Reset();
    finishedAtReset = finished;
    resetDone = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resetDone);
  release = true;
  resetter.join();
  EXPECT_TRUE(finishedAtReset);
}

// Handlers come and go on the test thread while events flow through the
// loop: none is called once its Reset has returned.
TEST_F(OwnHandlerTest, NoCallAfterResetReturnsWhileEventsFlow) {
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) (void)client->Emit(NewEvent("test", "flow"));
  });
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
  for (int i = 0; i < 300; ++i) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    HandlerSubscription sub =
        client->Handle([gone, &calls, &late](Event&, Client&) {
          ++calls;
          if (*gone) ++late;
        });
    if (i == 0) {
      for (int j = 0; j < 10000 && calls == 0; ++j) {
        std::this_thread::sleep_for(1ms);
      }
    } else if (i % 3 == 0) {
      std::this_thread::sleep_for(100us);
    }
    sub.Reset();
    gone->store(true);
  }
  stop = true;
  feeder.join();
  EXPECT_EQ(late, 0);
  EXPECT_GT(calls, 0);
}

TEST_F(OwnHandlerTest, EachClientSeesOnlyItsOwnEvents) {
  auto other = Client::New(ctx, Config{});
  Log otherLog;
  HandlerSubscription mine = client->Handle(Logging("mine"));
  HandlerSubscription theirs = other->Handle([&](Event& e, Client& c) {
    if (e.Kind() == "test")
      otherLog.Add(e.Verb() + (&c == other.get() ? "" : " wrong client"));
  });
  Emit("one");
  ASSERT_FALSE(other->EmitSync(Context::Background(), NewEvent("test", "two")));
  EXPECT_THAT(log.Take(), ElementsAre("mine one"));
  EXPECT_THAT(otherLog.Take(), ElementsAre("two"));
  theirs.Reset();
  other.reset();
}

// The handler sees the client's last event; afterwards the client drops it
// (and what it captured) though the subscription lives on, and ending the
// subscription then does nothing.
TEST_F(OwnHandlerTest, SubscriptionOutlivesItsClient) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> sawDestroy{false};
  HandlerSubscription sub =
      client->Handle([token, &sawDestroy](Event& e, Client&) {
        if (e.Name() == "client.destroy") sawDestroy = true;
      });
  EXPECT_EQ(token.use_count(), 2);
  cancel();
  client.reset();  // joins the loop
  EXPECT_TRUE(sawDestroy);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(sub.Active());
  sub.Reset();
  HandlerSubscription moved = std::move(sub);
}

TEST_F(OwnHandlerTest, HandleAfterTheClientEndedIsEmpty) {
  auto token = std::make_shared<int>(0);
  cancel();
  // The loop ends on its own thread; wait until it has dropped the list.
  HandlerSubscription sub;
  for (int i = 0; i < 10000; ++i) {
    sub = client->Handle([token](Event&, Client&) {});
    if (!sub.Active()) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(sub.Active());
  EXPECT_EQ(token.use_count(), 1);
}

// A handler that holds its own client strongly keeps it alive; cancelling
// the client ends the cycle.
TEST_F(OwnHandlerTest, CancellingEndsACycleThroughACapture) {
  std::weak_ptr<Client> weak = client;
  HandlerSubscription sub =
      client->Handle([strong = client](Event&, Client&) {});
  client.reset();
  EXPECT_FALSE(weak.expired());
  cancel();
  for (int i = 0; i < 10000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace irc::testing
