// Registered, WaitRegistered and Quit against a FakeServer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "client_engine_fixture.hpp"
#include "irc/client.hpp"
#include "irc/error.hpp"
#include "irc/handler_subscription.hpp"

namespace irc::testing {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Polls until the client has no connection.
bool WaitDisconnected(Client& client, std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the limit right when the wall clock is changed. The state is read
  // before the deadline, so a client that is already disconnected gives true without a sleep, even
  // with a timeout of zero.
  const auto until = Clock::now() + timeout;
  while (client.Connected()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Quit and WaitRegistered block, so these tests run them on a second thread while the test body
// plays the server.
class LifecycleTest : public EngineTest {
 protected:
  static Config FastConfig() {
    Config config = DefaultConfig();
    // Pacing of the send queue would otherwise add to the times that the Quit tests measure.
    config.SendRate = 1000;
    return config;
  }

  // The launch policy must stay explicit: a deferred task would not start, and wait_for would
  // return deferred instead of the timeout that the callers check for. The lambda holds its own
  // copy of the context pointer, but reaches the client through the fixture, so the client must
  // stay until the future is done.
  std::future<std::error_code> WaitAsync(const ContextPtr& waitCtx) {
    return std::async(std::launch::async, [this, waitCtx] {
      return client->WaitRegistered(waitCtx);
    });
  }

  // Calls Quit("bye", bound) from a handler; expects it to return at once,
  // without an error, and the QUIT to reach the server.
  void QuitFromAHandler(std::chrono::nanoseconds bound) {
    // The handler reports its result through this promise, which takes one value only, so a second
    // "test.quit" event would throw. The subscription is declared later and thus destroyed before
    // the promise it refers to.
    std::promise<std::error_code> got;
    HandlerSubscription sub = client->Handle([&](Event& e, Client& c) {
      if (e.Name() == "test.quit") got.set_value(c.Quit("bye", bound));
    });
    client->Emit(NewEvent("test", "quit"));
    auto f = got.get_future();
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // An error_code converts to false when its value is zero, so EXPECT_FALSE here means success.
    EXPECT_FALSE(f.get());
    EXPECT_EQ(server.ReadLine(), "QUIT :bye");
  }
};

TEST_F(LifecycleTest, WaitRegisteredReturnsAfterTheWelcome) {
  Start();
  EXPECT_FALSE(client->Registered());
  auto wait = WaitAsync(nullptr);
  // Proves that the call is still blocked before the welcome; it has to come before Welcome, or
  // there would be nothing left to wait for.
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  Welcome("Me");
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(wait.get());
  EXPECT_TRUE(client->Registered());
  // Once registered, at once.
  EXPECT_FALSE(client->WaitRegistered(Context::Background()));
  // The end of the connection ends the registration.
  server.CloseClient();
  // The client notices the closed socket on its own time, so the checks below would race with it
  // without this wait.
  ASSERT_TRUE(WaitDisconnected(*client));
  EXPECT_FALSE(client->Registered());
  EXPECT_EQ(client->WaitRegistered(nullptr), ErrNoConnection);
}

TEST_F(LifecycleTest, DisconnectEndsTheRegistrationAtOnce) {
  Start();
  Welcome("Me");
  ASSERT_TRUE(client->Registered());
  ASSERT_FALSE(client->Disconnect());
  // Checked without polling: the registration must be over by the time Disconnect returns.
  EXPECT_FALSE(client->Registered());
}

TEST_F(LifecycleTest, ReconnectionWaitsForTheNewWelcome) {
  Start();
  Welcome("Me");
  // Connects again while the first connection is registered. That registration must not carry
  // over, so a new wait blocks until the second welcome.
  Connect();
  EXPECT_FALSE(client->Registered());
  auto wait = WaitAsync(nullptr);
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  Welcome("Me");
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(wait.get());
}

TEST_F(LifecycleTest, WaitRegisteredFailsWhenTheConnectionDropsFirst) {
  Start();
  auto wait = WaitAsync(nullptr);
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  server.CloseClient();
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait.get(), ErrNoConnection);
  EXPECT_FALSE(client->Registered());
}

TEST_F(LifecycleTest, WaitRegisteredWithoutAConnection) {
  // Start is not used here, because the test needs a client that has never had a connection.
  auto [c, stop] = Context::WithCancel(Context::Background());
  ctx = c;
  cancel = stop;
  client = Client::New(ctx, DefaultConfig());
  EXPECT_EQ(client->WaitRegistered(nullptr), ErrNoConnection);
}

struct EndCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  bool deadline;  // a timeout rather than a cancellation
  std::error_code want;
};

class WaitEndTest : public LifecycleTest,
                    public ::testing::WithParamInterface<EndCase> {};

TEST_P(WaitEndTest, WaitRegisteredEndsWithItsContext) {
  Start();
  ContextPtr waitCtx;
  CancelFunc stop;
  if (GetParam().deadline) {
    // The 100 ms run from here, not from the start of the wait.
    std::tie(waitCtx, stop) = Context::WithTimeout(nullptr, 100ms);
  } else {
    std::tie(waitCtx, stop) = Context::WithCancel(nullptr);
  }
  auto wait = WaitAsync(waitCtx);
  // Only the cancellation is checked for still waiting. On a loaded machine the deadline could
  // pass before a 50 ms check ends, and the test would fail at random.
  if (!GetParam().deadline) {
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    stop();
  }
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait.get(), GetParam().want);
  // The connection is untouched and registers as usual.
  Welcome("Me");
  EXPECT_FALSE(client->WaitRegistered(nullptr));
}

// The last argument names each test after its case, as in
// Ends/WaitEndTest.WaitRegisteredEndsWithItsContext/Cancelled.
INSTANTIATE_TEST_SUITE_P(
    Ends, WaitEndTest,
    ::testing::Values(
        EndCase{"Cancelled", false, make_error_code(Errc::kCanceled)},
        EndCase{"Deadline", true, make_error_code(Errc::kDeadlineExceeded)}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(LifecycleTest, WaitRegisteredOnTheEventLoopFailsAtOnce) {
  Start();
  std::promise<std::error_code> got;
  // A wait inside a handler would hold up the loop that has to process the welcome, so the call
  // must refuse. No welcome is sent here: a call that blocked would show up as the 10 s timeout
  // below.
  HandlerSubscription sub = client->Handle([&](Event& e, Client& c) {
    if (e.Name() == "test.wait") got.set_value(c.WaitRegistered(nullptr));
  });
  client->Emit(NewEvent("test", "wait"));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(),
            std::make_error_code(std::errc::resource_deadlock_would_occur));
}

TEST_F(LifecycleTest, QuitSendsAfterTheQueuedLinesAndWaitsForTheEnd) {
  Start(FastConfig());
  Welcome("Me");
  for (int i = 1; i <= 3; ++i)
    client->SendQueued("PRIVMSG #a :" + std::to_string(i));
  // Started after the three lines are queued, so that the order read below shows QUIT going out
  // behind them and not overtaking them.
  auto quit = std::async(std::launch::async,
                         [this] { return client->Quit("gone fishing"); });
  EXPECT_EQ(server.ReadLine(), "PRIVMSG #a :1");
  EXPECT_EQ(server.ReadLine(), "PRIVMSG #a :2");
  EXPECT_EQ(server.ReadLine(), "PRIVMSG #a :3");
  EXPECT_EQ(server.ReadLine(), "QUIT :gone fishing");
  // Quit waits for the server to close.
  EXPECT_EQ(quit.wait_for(50ms), std::future_status::timeout);
  server.CloseClient();
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(quit.get());
  EXPECT_FALSE(client->Registered());
  EXPECT_TRUE(WaitDisconnected(*client));
}

TEST_F(LifecycleTest, QuitWithAnEndlessBoundWaitsForTheServer) {
  Start(FastConfig());
  auto quit = std::async(std::launch::async, [this] {
    // Adding this largest value to the current time would overflow, and the bound could look long
    // past. The 50 ms check below catches a Quit that gives up early for that reason.
    return client->Quit("bye", std::chrono::nanoseconds::max());
  });
  EXPECT_EQ(server.ReadLine(), "QUIT :bye");
  EXPECT_EQ(quit.wait_for(50ms), std::future_status::timeout);
  server.CloseClient();
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(quit.get());
}

TEST_F(LifecycleTest, QuitClosesAtItsBoundWhenTheServerDoesNot) {
  Start(FastConfig());
  const auto start = Clock::now();
  EXPECT_EQ(client->Quit("", 200ms), make_error_code(Errc::kDeadlineExceeded));
  const auto took = Clock::now() - start;
  // The lower limit leaves 10 ms of slack under the 200 ms bound; the upper one is wide enough for
  // a loaded machine.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(client->Registered());
  // Read only after Quit has returned, so the line must have gone out before the client closed the
  // connection.
  EXPECT_EQ(server.ReadLine(), "QUIT");
  EXPECT_TRUE(server.WaitClosed());
  EXPECT_TRUE(WaitDisconnected(*client));
}

// A handler cannot wait: Quit queues and returns, and the bound still
// closes a connection that the server keeps open.
TEST_F(LifecycleTest, QuitFromAHandlerReturnsAtOnce) {
  Start(FastConfig());
  QuitFromAHandler(200ms);
  EXPECT_TRUE(server.WaitClosed());
  EXPECT_TRUE(WaitDisconnected(*client));
}

// The bound's timer outlives neither the client nor its connection: the
// client ends (and is destroyed) long before a pending bound.
TEST_F(LifecycleTest, TheClientMayEndBeforeAQuitsBound) {
  Start(FastConfig());
  QuitFromAHandler(1h);
  const auto start = Clock::now();
  cancel();
  client.reset();
  // With a bound of one hour, an end that waited for the timer would go far beyond these 10 s.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(server.WaitClosed());
}

TEST_F(LifecycleTest, QuitRefusesALineBreakInTheReason) {
  Start(FastConfig());
  // The view with the NUL needs its explicit length 3; built from the pointer alone it would stop
  // at "a", which is a valid reason.
  for (std::string_view reason :
       {std::string_view("a\r\nJOIN #x"), std::string_view("a\nb"),
        std::string_view("a\0b", 3)}) {
    EXPECT_EQ(client->Quit(reason, 100ms), ErrInvalidLine);
  }
  // The refusal comes before anything is queued, and a refused Quit leaves the connection open.
  ExpectNothingSent();
  EXPECT_TRUE(client->Connected());
}

TEST_F(LifecycleTest, QuitWithoutAConnection) {
  Start(FastConfig());
  ASSERT_FALSE(client->Disconnect());
  EXPECT_EQ(client->Quit("bye"), ErrNoConnection);
}

}  // namespace
}  // namespace irc::testing
