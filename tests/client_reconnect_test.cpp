// Staying connected: reconnection after a lost connection with its back-off,
// what stops it, the rejoin, and the ping timeout, against a scripted
// loopback server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/reconnect.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClientFixture;
using testing::FakeServer;

std::chrono::milliseconds msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a);
}

Config reconnecting(std::chrono::milliseconds min,
                    std::chrono::milliseconds max) {
  Config c;
  c.Reconnect = true;
  c.ReconnectMinDelay = min;
  c.ReconnectMaxDelay = max;
  return c;
}

TEST(StayingConnectedConfig, Defaults) {
  struct Case {
    std::chrono::nanoseconds min, max, wantMin, wantMax;
  };
  const Case cases[] = {
      {0s, 0s, 1s, 60s}, {-1s, -1s, 1s, 60s}, {50ms, 200ms, 50ms, 200ms},
      {5s, 0s, 5s, 60s}, {90s, 0s, 90s, 90s}, {2s, 1s, 2s, 2s},
  };
  for (const auto& c : cases) {
    Config in;
    in.ReconnectMinDelay = c.min;
    in.ReconnectMaxDelay = c.max;
    const Config out = in.WithDefaults();
    EXPECT_EQ(out.ReconnectMinDelay, c.wantMin) << c.min.count();
    EXPECT_EQ(out.ReconnectMaxDelay, c.wantMax) << c.max.count();
    EXPECT_FALSE(out.Reconnect);
    EXPECT_EQ(out.PingTimeout, 0s);
  }
  Config c;
  c.Reconnect = true;
  c.ReconnectMinDelay = 3s;
  c.ReconnectMaxDelay = 4s;
  c.PingTimeout = 90s;
  EXPECT_EQ(c.MarshalJSON(), Config{}.MarshalJSON());
}

TEST(StayingConnectedLines, QuitIsRecognisedAfterTagsAndSource) {
  struct Case {
    const char* line;
    bool quit;
  };
  const Case cases[] = {
      {"QUIT", true},
      {"QUIT :bye", true},
      {"quit", true},
      {"Quit bye", true},
      {"QUIT \r\n", true},
      {"QUIT\r\n", true},
      {"  QUIT", true},
      {"@label=1 QUIT :x", true},
      {":me!u@h QUIT", true},
      {"@a=b :me QUIT", true},
      {"QUITS", false},
      {"QUI", false},
      {"", false},
      {"PRIVMSG #a :QUIT", false},
      {"@QUIT", false},
      {":QUIT", false},
      {"TEXT QUIT", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsQuitLine(c.line), c.quit) << c.line;
  }
}

TEST(StayingConnectedLines, JitterStaysWithinAFifthOfTheDelay) {
  EXPECT_EQ(internal::JitteredWait(1s, 0.0), 800ms);
  EXPECT_EQ(internal::JitteredWait(1s, 0.5), 1s);
  EXPECT_EQ(internal::JitteredWait(1s, 1.0), 1200ms);
  EXPECT_EQ(internal::JitteredWait(1s, 7.0), 1200ms);
  EXPECT_EQ(internal::JitteredWait(1s, -1.0), 800ms);
}

class ReconnectTest : public ClientFixture {
 protected:
  void TearDown() override {
    ClientFixture::TearDown();
    internal::SetSettledAfterForTesting(internal::kSettledAfter);
  }

  // Registers on the current connection: welcome and end of MOTD.
  void Welcome() {
    server.Expect("USER ");
    server.WriteLine(":srv 001 Test :Welcome");
    server.WriteLine(":srv 422 Test :No MOTD");
  }
};

// A server that closes every connection at once: the waits between the
// attempts double from the smallest delay to the largest and stay there.
TEST_F(ReconnectTest, BackOffDoublesUpToTheLargestDelay) {
  Start(reconnecting(50ms, 200ms));
  ASSERT_FALSE(client->Connect(server.Address(), false));
  std::vector<Clock::time_point> accepted;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(server.Accept(5s)) << "attempt " << i;
    accepted.push_back(Clock::now());
    server.CloseClient();
  }
  const std::chrono::milliseconds want[] = {50ms,  100ms, 200ms,
                                            200ms, 200ms, 200ms};
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    const auto got = msBetween(accepted[i - 1], accepted[i]);
    const auto d = want[i - 1];
    SCOPED_TRACE("wait " + std::to_string(i) + ": " +
                 std::to_string(got.count()) + " ms");
    EXPECT_GE(got, d * 8 / 10 - 2ms);
    // Generous for a loaded machine, yet below the 1280 ms or more that an
    // uncapped back-off would wait the last time.
    if (i >= 3) {
      EXPECT_LE(got, d * 12 / 10 + 600ms);
    }
  }
  // Each attempt went through the usual connect events.
  EXPECT_TRUE(rec->WaitUntil([](const std::vector<testing::Recorded>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const auto& r) {
             return r.event.Name() == "client.connect";
           }) >= 7;
  }));
  EXPECT_GE(rec->Count("client.connecting"), 7u);
}

TEST_F(ReconnectTest, WithoutTheSettingALostConnectionStaysLost) {
  Start();
  ConnectAndRegister();
  server.CloseClient();
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  EXPECT_FALSE(server.Accept(1500ms));
  EXPECT_EQ(rec->Count("client.connecting"), 1u);
}

TEST_F(ReconnectTest, ReconnectsAndRejoinsItsChannels) {
  Start(reconnecting(50ms, 1s));
  ConnectAndRegister();
  server.WriteLine(":srv 001 Test :Welcome");
  server.WriteLine(":srv 422 Test :No MOTD");
  ASSERT_TRUE(rec->WaitFor("info.rejoin"));
  server.WriteLine(":Test!u@h JOIN #a");
  ASSERT_TRUE(rec->WaitFor("packet.join"));
  server.CloseClient();

  ASSERT_TRUE(server.Accept(5s));
  server.Expect("CAP LS 302");
  EXPECT_EQ(server.Expect("NICK "), "NICK Test");
  Welcome();
  EXPECT_EQ(server.Expect("JOIN "), "JOIN #a");
  auto rejoined = rec->WaitFor("info.rejoin");
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(rejoined->targetNames, std::vector<std::string>{"#a"});
  EXPECT_EQ(rec->Count("client.disconnect"), 1u);
  EXPECT_EQ(rec->Count("client.connect"), 2u);
  EXPECT_TRUE(client->Connected());
}

// After a lost connection the server may still hold the nick for the old
// session: the reconnected client takes the next one rather than stalling.
TEST_F(ReconnectTest, ANickStillHeldByTheOldSessionIsNotWaitedFor) {
  Config config = reconnecting(50ms, 1s);
  config.Nick = "Test";
  config.Alternatives = {"Test_"};
  Start(config);
  ConnectAndRegister();
  server.WriteLine(":srv 001 Test :Welcome");
  ASSERT_TRUE(rec->WaitFor("packet.001"));
  server.CloseClient();

  ASSERT_TRUE(server.Accept(5s));
  EXPECT_EQ(server.Expect("NICK "), "NICK Test");
  server.WriteLine(":srv 433 * Test :Nickname is already in use");
  EXPECT_EQ(server.Expect("NICK "), "NICK Test_");
  server.WriteLine(":srv 001 Test_ :Welcome");
  ASSERT_TRUE(rec->WaitFor("packet.001"));
  EXPECT_EQ(client->Nick(), "Test_");
  // Once welcomed, a refusal is an answer to the program's own NICK.
  server.WriteLine(":srv 433 Test_ Other :Nickname is already in use");
  ASSERT_TRUE(rec->WaitFor("packet.433"));
  server.WriteLine("PING :sync");
  while (auto line = server.ReadLine()) {
    if (*line == "PONG :sync") break;
    EXPECT_FALSE(line->starts_with("NICK")) << *line;
  }
}

// Nothing listens on the port for a while: each refused attempt reports its
// error and the next one waits longer, until the server is back.
TEST_F(ReconnectTest, KeepsTryingWhileTheServerRefusesThenConnects) {
  Start(reconnecting(50ms, 400ms));
  auto first = std::make_unique<FakeServer>();
  const std::uint16_t port = first->Port();
  ASSERT_FALSE(client->Connect(first->Address(), false));
  ASSERT_TRUE(first->Accept());
  ASSERT_TRUE(rec->WaitFor("client.connect"));
  first.reset();  // closes the listener and the connection
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  for (int i = 0; i < 3; ++i) {
    auto err = rec->WaitFor("error.network", 5s);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->event.Text.empty());
  }
  FakeServer again(port);
  ASSERT_EQ(again.Port(), port);
  ASSERT_TRUE(again.Accept(5s));
  again.Expect("CAP LS 302");
  again.Expect("USER ");
  ASSERT_TRUE(rec->WaitFor("client.connect"));
  EXPECT_TRUE(client->Connected());
}

// What ends the connection on purpose ends the reconnection with it.
TEST_F(ReconnectTest, StopsOnDisconnectQuitAndTheClientsEnd) {
  struct Case {
    const char* name;
    void (*act)(Client&);
    // The line the server then reads and closes on; none when the client
    // closes.
    const char* quit;
  };
  const Case cases[] = {
      {"Disconnect", [](Client& c) { (void)c.Disconnect(); }, nullptr},
      {"Send QUIT", [](Client& c) { (void)c.Send("QUIT :bye"); }, "QUIT :bye"},
      {"SendQueued quit", [](Client& c) { c.SendQueued("quit"); }, "quit"},
      {"typed /quit", [](Client& c) { (void)c.EmitInput("/quit bye", {}); },
       "QUIT bye"},
      {"Cancel", [](Client& c) { c.Cancel(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    auto [life, cancelLife] = Context::WithCancel(Context::Background());
    auto cl = Client::New(life, reconnecting(50ms, 100ms));
    testing::Recorder r(*cl);
    ASSERT_FALSE(cl->Connect(srv.Address(), false));
    ASSERT_TRUE(srv.Accept());
    srv.Expect("USER ");
    c.act(*cl);
    if (c.quit != nullptr) {
      EXPECT_EQ(srv.Expect(c.quit), c.quit);
      srv.CloseClient();
    } else {
      EXPECT_TRUE(srv.WaitClosed(5s));
    }
    EXPECT_FALSE(srv.Accept(600ms)) << "reconnected";
    EXPECT_EQ(r.Count("client.connecting"), 1u);
    cancelLife();
  }
}

// The program's Disconnect, and the client's end, while a wait is pending:
// no attempt follows, and the end does not wait for the delay.
TEST_F(ReconnectTest, DisconnectOrEndDuringTheWaitStopsIt) {
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "end" : "Disconnect");
    FakeServer srv;
    auto [life, cancelLife] = Context::WithCancel(Context::Background());
    auto cl = Client::New(life, reconnecting(1500ms, 3s));
    auto r = std::make_unique<testing::Recorder>(*cl);
    ASSERT_FALSE(cl->Connect(srv.Address(), false));
    ASSERT_TRUE(srv.Accept());
    srv.CloseClient();
    ASSERT_TRUE(r->WaitFor("client.disconnect"));
    std::this_thread::sleep_for(100ms);  // the wait has begun
    const auto before = Clock::now();
    if (end) {
      cl->Cancel();
      r.reset();
      cl.reset();  // joins every thread of the client
      EXPECT_LT(msBetween(before, Clock::now()), 1000ms);
    } else {
      EXPECT_EQ(cl->Disconnect(), ErrNoConnection);
      EXPECT_FALSE(srv.Accept(2500ms)) << "reconnected";
      EXPECT_EQ(r->Count("client.connecting"), 1u);
    }
    cancelLife();
  }
}

// A listener whose backlog is full leaves the connect hanging; the
// client's end and Disconnect stop that dial at once.
TEST_F(ReconnectTest, DisconnectOrEndDuringADialStopsIt) {
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "end" : "Disconnect");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len),
              0);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    auto [life, cancelLife] = Context::WithCancel(Context::Background());
    auto cl = Client::New(life, reconnecting(50ms, 100ms));
    auto r = std::make_unique<testing::Recorder>(*cl);
    ASSERT_FALSE(cl->Connect(addr, false));
    int first = -1;
    for (int i = 0; i < 500 && first < 0; ++i) {
      first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (first < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(first, 0);
    // Fill the backlog with connections nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&sa), len);
      fillers.push_back(f);
    }
    std::this_thread::sleep_for(100ms);
    ::close(first);
    ASSERT_TRUE(r->WaitFor("client.disconnect"));
    ASSERT_TRUE(r->WaitFor("client.connecting"));  // the first Connect's
    ASSERT_TRUE(r->WaitFor("client.connecting"));  // the attempt's
    std::this_thread::sleep_for(300ms);            // dialling now
    const bool dialling = r->Count("client.connect") == 1;
    const auto before = Clock::now();
    if (end) {
      cl->Cancel();
      r.reset();
      cl.reset();
      EXPECT_LT(msBetween(before, Clock::now()), 1000ms);
    } else {
      (void)cl->Disconnect();
      // The backlog frees up: a dial that went on would connect with its
      // next SYN (sent 1 s and 3 s after the first).
      for (int f : fillers) ::close(f);
      fillers.clear();
      std::vector<int> drained;
      for (const auto until = Clock::now() + 3500ms; Clock::now() < until;) {
        int d =
            ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (d >= 0) {
          drained.push_back(d);
        } else {
          std::this_thread::sleep_for(10ms);
        }
      }
      for (int d : drained) ::close(d);
      EXPECT_EQ(r->Count("client.connect"), 1u);
      EXPECT_EQ(r->Count("error.network"), 0u);
      EXPECT_FALSE(cl->Connected());
    }
    EXPECT_TRUE(dialling) << "the attempt was not dialling";
    for (int f : fillers) ::close(f);
    ::close(listener);
    cancelLife();
  }
}

// A connection that stayed registered long enough starts the back-off
// again from the smallest delay; a short-lived one does not.
TEST_F(ReconnectTest, ASettledConnectionResetsTheBackOff) {
  internal::SetSettledAfterForTesting(300ms);
  Start(reconnecting(100ms, 3200ms));
  ASSERT_FALSE(client->Connect(server.Address(), false));
  // Four short-lived connections grow the delay to 1600 ms.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(server.Accept(5s));
    server.CloseClient();
  }
  ASSERT_TRUE(server.Accept(5s));
  Welcome();
  std::this_thread::sleep_for(500ms);
  server.CloseClient();
  const auto lost = Clock::now();
  ASSERT_TRUE(server.Accept(5s));
  EXPECT_LT(msBetween(lost, Clock::now()), 600ms)
      << "the 1600 ms wait of the grown back-off";
}

class PingTimeoutTest : public ClientFixture {};

TEST_F(PingTimeoutTest, ASilentServerIsPingedThenDropped) {
  Config config;
  config.PingTimeout = 400ms;
  Start(config);
  ConnectAndRegister();
  const auto lastWrite = Clock::now();
  server.WriteLine(":srv 001 Test :Welcome");
  ASSERT_TRUE(rec->WaitFor("packet.001"));
  std::string ping = server.Expect("PING", 5s);
  const auto pinged = Clock::now();
  EXPECT_EQ(ping.rfind("PING :", 0), 0u) << ping;
  EXPECT_GT(std::stoll(ping.substr(6)), 1'600'000'000'000LL) << "Unix ms";
  EXPECT_GE(msBetween(lastWrite, pinged), 190ms);
  auto err = rec->WaitFor("error.network", 5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->event.Text, "ping timeout: nothing received for 400 ms");
  EXPECT_GE(msBetween(lastWrite, Clock::now()), 390ms);
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  EXPECT_TRUE(server.WaitClosed(5s));
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(rec->Count("error.network"), 1u);
}

TEST_F(PingTimeoutTest, AnAnsweringServerStaysConnected) {
  Config config;
  config.PingTimeout = 600ms;
  Start(config);
  ConnectAndRegister();
  const auto until = Clock::now() + 2500ms;
  int pings = 0;
  while (Clock::now() < until) {
    auto line = server.ReadLine(100ms);
    if (line && line->rfind("PING :", 0) == 0) {
      ++pings;
      server.WriteLine(":srv PONG srv :" + line->substr(6));
    }
  }
  EXPECT_GE(pings, 3);
  EXPECT_EQ(rec->Count("error.network"), 0u);
  EXPECT_EQ(rec->Count("client.disconnect"), 0u);
  EXPECT_TRUE(client->Connected());
  EXPECT_GE(rec->Count("packet.pong"), 3u);
}

TEST_F(PingTimeoutTest, TheTimeoutIsFollowedByAReconnect) {
  Config config = reconnecting(50ms, 100ms);
  config.PingTimeout = 300ms;
  Start(config);
  ConnectAndRegister();
  ASSERT_TRUE(rec->WaitFor("error.network", 5s));
  ASSERT_TRUE(server.Accept(5s));
  server.Expect("CAP LS 302");
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  ASSERT_TRUE(rec->WaitFor("client.connect"));
}

TEST_F(PingTimeoutTest, WithoutATimeoutNothingIsSent) {
  Start();
  ConnectAndRegister();
  server.WriteLine(":srv 001 Test :Welcome");
  server.Expect("WHO Test");
  EXPECT_FALSE(server.ReadLine(1500ms));
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(rec->Count("error.network"), 0u);
}

}  // namespace
}  // namespace irc
