/*
 * Runs a client against a fake server and checks what its event loop guarantees: handler order,
 * default actions, event lifetimes, idle calls, ticks and shutdown. Events come from the test
 * thread or from lines the server writes, and the handlers see them on the loop's own thread. What
 * handlers and test share is therefore atomic or guarded by a mutex. A test lines up with the loop
 * through EmitSync, which returns once the handlers are done, or by polling with a limit. Settings
 * and thread counts that concern a client have to be taken before it starts.
 */
#include "irc/client.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/client_testing.hpp"
#include "irc/channel.hpp"
#include "irc/handle.hpp"
#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;
using testing::Recorder;

class EventLoopTest : public ClientFixture {};

TEST_F(EventLoopTest, EmitSyncReturnsAfterEveryHandler) {
  Start();
  std::atomic<int> seen{0};
  Recorder slow(*client, [&](Event& e, Client&) {
    if (e.Name() == "test.sync") {
      // The delay makes an early return visible: if EmitSync did not wait for this handler, seen
      // would still be 0 at the check.
      std::this_thread::sleep_for(50ms);
      seen = 1;
    }
  });
  EXPECT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "sync")));
  EXPECT_EQ(seen.load(), 1);
}

TEST_F(EventLoopTest, EmitSyncWithEndedContextStillDeliversTheEvent) {
  Start();
  std::atomic<bool> release{false};
  Recorder blocker(*client, [&](Event& e, Client&) {
    if (e.Name() == "test.block") {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
  });
  // Must not wait for the handlers, since this one holds the loop until release is set further
  // down.
  client->EmitNonBlocking(NewEvent("test", "block"));
  auto [waitCtx, cancelWait] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancelWait] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // The event queues behind the blocked one, so its handlers cannot run yet and only the
  // cancellation after 50 ms can end this wait.
  auto err = client->EmitSync(waitCtx, NewEvent("test", "late"));
  canceller.join();
  EXPECT_EQ(err, make_error_code(Errc::kCanceled));
  // Set only after the wait has ended. Released earlier, the loop could reach the event in time
  // and the call would succeed instead of reporting the cancellation.
  release = true;
  EXPECT_TRUE(rec->WaitFor("test.late")) << "the event is still processed";
}

TEST_F(EventLoopTest, HandlersRunInOrderAndLateRegistrationWaitsOneEvent) {
  Start();
  // Handlers outlive the test: they recognise this client by its random
  // identifier, never by an address a later client may reuse.
  const std::string self = client->ID();
  std::mutex mu;
  std::vector<std::string> calls;
  auto log = [&](std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  };
  std::atomic<bool> added{false};
  // Registers for every client in the process and is never removed. The identifier is captured by
  // value and compared first, so once the test is over the references to its locals are not
  // touched.
  Handle([&, self](Event& e, Client& c) {
    if (c.ID() != self || e.Kind() != "test") return;
    log("A:" + e.Verb());
    // This handler runs for both events, and the exchange lets only the first run register C.
    // Without it a second C would be added during "two".
    if (!added.exchange(true)) {
      Handle([&, self](Event& e2, Client& c2) {
        if (c2.ID() == self && e2.Kind() == "test") log("C:" + e2.Verb());
      });
    }
  });
  Handle([&, self](Event& e, Client& c) {
    if (c.ID() == self && e.Kind() == "test") log("B:" + e.Verb());
  });
  ASSERT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "one")));
  ASSERT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "two")));
  std::lock_guard lk(mu);
  // C is added while "one" is being delivered, so it misses that event. From "two" on it runs
  // last, because it was registered after B.
  EXPECT_EQ(calls, (std::vector<std::string>{"A:one", "B:one", "A:two", "B:two",
                                             "C:two"}));
}

TEST_F(EventLoopTest, InputDefaultActionQueuesTheLine) {
  Config cfg;
  cfg.SendRate = 100;
  Start(cfg);
  // Prevents the default action of one command only, so "/secret x" must leave no line between the
  // JOIN and the QUIT read below.
  testing::Recorder preventer(*client, [](Event& e, Client&) {
    if (e.Name() == "input.secret") e.PreventDefault();
  });
  ConnectAndRegister();
  auto chan = Channel::New("#a", &client->ISupport());
  std::string chanId = client->AddTarget(chan).first;
  client->EmitInput("/join #a", nullptr);
  client->EmitInput("/secret x", nullptr);
  client->EmitInput("/quit", chan);
  client->EmitInput("hello world", nullptr);
  EXPECT_EQ(server.ReadLine(), "JOIN #a");
  // The command has no arguments, but the space that separates them from the verb is still sent.
  EXPECT_EQ(server.ReadLine(), "QUIT ");
  EXPECT_EQ(server.ReadLine(), "TEXT hello world");
  auto join = rec->WaitFor("input.join");
  ASSERT_TRUE(join);
  // Input given without a target is attributed to the status target, whereas the quit below keeps
  // the channel it was given.
  EXPECT_EQ(join->targetIds,
            std::vector<std::string>{client->TargetID(*client->Status())});
  auto quit = rec->WaitFor("input.quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->targetIds, std::vector<std::string>{chanId});
  // A packet never triggers the default action.
  client->Emit(NewEvent("packet", "join"));
  client->SendQueued("MARK");
  EXPECT_EQ(server.ReadLine(), "MARK");
}

// A received line's lifetime is made only when asked for; asked for, it
// means what an emitted event's does: alive while handlers run, ended once
// the loop is done, and shared by copies.
TEST_F(EventLoopTest, ReceivedLinesHaveLifetimesThatEndAfterTheLoop) {
  Start();
  std::mutex mu;
  std::vector<ContextPtr> lifetimes;
  std::vector<bool> aliveInHandler;
  std::vector<std::unique_ptr<Event>> copies;
  Recorder keeper(*client, [&](Event& e, Client&) {
    if (e.Name() != "packet.notice") return;
    std::lock_guard lk(mu);
    // The copy is taken before the lifetime is first asked for. The two must share it all the
    // same, which the comparison at the end checks for each notice.
    copies.push_back(std::make_unique<Event>(e));
    lifetimes.push_back(e.Lifetime());
    aliveInHandler.push_back(e.Lifetime() && !e.Lifetime()->Done());
  });
  ConnectAndRegister();
  std::string burst;
  // All 300 lines go out in one write, so the client receives many at once and not one event at a
  // time.
  for (int i = 0; i < 300; ++i) burst += ":srv NOTICE * :n\r\n";
  ASSERT_TRUE(server.Write(burst));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rec->Count("packet.notice") < 300 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Past the last notice: the loop is done with every one of them.
  ASSERT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "mark")));
  std::lock_guard lk(mu);
  ASSERT_EQ(lifetimes.size(), 300u);
  for (std::size_t i = 0; i < lifetimes.size(); ++i) {
    EXPECT_TRUE(aliveInHandler[i]);
    ASSERT_NE(lifetimes[i], nullptr);
    EXPECT_TRUE(lifetimes[i]->Done());
    // A lifetime ends by cancellation, so this error is its normal end and not a sign of failure.
    EXPECT_EQ(lifetimes[i]->Err(), make_error_code(Errc::kCanceled));
    EXPECT_EQ(copies[i]->Lifetime(), lifetimes[i]);
  }
}

TEST_F(EventLoopTest, IdleRunsOnTheLoopAfterABurst) {
  Start();
  std::atomic<int> notices{0};
  std::atomic<int> idleAfterAll{0};
  std::atomic<bool> onLoop{true};
  // Not atomic, because it is written by handlers and read by the idle callback, and both are
  // expected on the loop thread.
  std::thread::id loop;
  Recorder counter(*client, [&](Event& e, Client&) {
    loop = std::this_thread::get_id();
    if (e.Name() == "packet.notice") ++notices;
  });
  client->OnIdle([&] {
    if (std::this_thread::get_id() != loop) onLoop = false;
    // Idle calls made while the burst is still arriving do not count. Only one that finds all 500
    // notices handled shows that the loop went idle after its work.
    if (notices == 500) ++idleAfterAll;
  });
  ConnectAndRegister();
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += ":srv NOTICE * :n\r\n";
  ASSERT_TRUE(server.Write(burst));
  EXPECT_TRUE(rec->WaitFor("packet.notice"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (idleAfterAll == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(idleAfterAll.load(), 1);
  EXPECT_TRUE(onLoop);
  // Removed, it is not called again.
  client->OnIdle({});
  // Read after the callback was removed, so it is the final count to compare with once another
  // notice and a synchronous event have passed.
  const int before = idleAfterAll;
  ASSERT_TRUE(server.Write(":srv NOTICE * :n\r\n"));
  ASSERT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "mark")));
  EXPECT_EQ(idleAfterAll.load(), before);
}

TEST_F(EventLoopTest, TicksArriveWithoutTraffic) {
  internal::SetTickPeriodForTesting(100ms);
  Start();
  // The period is not tied to one client, so the short one is in force only while this client
  // starts. It is raised again at once to keep later clients from ticking every 100 ms.
  internal::SetTickPeriodForTesting(30s);
  ASSERT_TRUE(rec->WaitFor("client.tick"));
  ASSERT_TRUE(rec->WaitFor("client.tick"));
}

// A sanitizer's runtime starts a helper thread with the first thread of the
// process; a throwaway thread first keeps it out of the counts.
int threadCount() {
  // A static local is initialised once, so the throwaway thread runs on the first call only and is
  // joined before anything is counted.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  // Linux lists each thread of the process as an entry in this directory. Names starting with a
  // dot are the directory's own "." and ".." and are skipped. If the directory cannot be opened
  // the result is 0.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

TEST_F(EventLoopTest, DestroyIsTheLastEventAndTheThreadsEnd) {
  // Counted before the client starts, so its threads are not part of the number that must be
  // reached again.
  int before = threadCount();
  Start();
  ConnectAndRegister();
  cancelRoot();
  ASSERT_TRUE(rec->WaitFor("client.destroy"));
  // After the end, emitting returns at once and nothing is delivered.
  auto lifetime = client->Emit(NewEvent("test", "after"));
  EXPECT_TRUE(lifetime->Done());
  EXPECT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "sync")));
  for (int i = 0; i < 100; ++i) client->EmitNonBlocking(NewEvent("test", "x"));
  // Every thread of the client ends within about a second, before the client
  // object itself is released.
  bool ended = false;
  // Up to 300 rounds of 10 ms give the threads about three seconds. Fewer threads than before also
  // pass, as an unrelated one may have ended meanwhile.
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = threadCount() <= before;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << threadCount() << " threads, " << before << " before";
  auto names = rec->Names();
  EXPECT_EQ(names.back(), "client.destroy");
  EXPECT_EQ(rec->Count("client.destroy"), 1u);
  EXPECT_EQ(rec->Count("test.after"), 0u);
}

// The last reference goes away on the loop's own thread, inside a handler. The client cannot join
// that thread from there, yet it must still deliver its final event and end its threads.
TEST_F(EventLoopTest, HandlerMayDropTheLastReference) {
  int before = threadCount();
  auto owner = Client::New(Context::Background(), Config{});
  // The reference goes only once this thread is out of the client's call:
  // a caller must hold its own reference while it calls.
  std::promise<void> emitted;
  auto out = emitted.get_future().share();
  // Takes the owner by reference, because a captured copy of the pointer would itself keep the
  // client alive. The recorder is read after the client is gone, so it has to work without it.
  Recorder r(*owner, [&owner, out](Event& e, Client&) {
    if (e.Name() == "test.drop") {
      out.wait();
      owner.reset();
    }
  });
  owner->EmitNonBlocking(NewEvent("test", "drop"));
  // The handler waits for this, which makes sure the emitting call has returned before the client
  // can be released.
  emitted.set_value();
  ASSERT_TRUE(r.WaitFor("client.destroy"));
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = threadCount() <= before;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.Names().back(), "client.destroy");
}

}  // namespace
}  // namespace irc
