/*
 * Runs a client against a fake server to check what goes over the connection and which events its
 * life produces. The tests send lines and read them at the server, or write at the server and wait
 * for the recorded events. The first group covers line endings, refused input, arrival times and
 * overlong lines; the rest covers failed dials, reconnecting, write failures and disconnecting.
 * Most tests start the client and then connect and register before they do anything else.
 */
#include "irc/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;
using testing::Recorded;

class ConnectionTest : public ClientFixture {};

TEST_F(ConnectionTest, WithoutConnectionNothingIsSent) {
  Start();
  EXPECT_EQ(client->Send("PING x"), ErrNoConnection);
  EXPECT_EQ(client->Disconnect(), ErrNoConnection);
  EXPECT_FALSE(client->Connected());
}

// A line without a final LF gets CR LF, and one that has it goes out unchanged. A lone CR at the
// end does not count as an ending, so "PING w\r" is sent with two CRs before the LF.
TEST_F(ConnectionTest, LineEndingsOfSend) {
  Start();
  ConnectAndRegister();
  struct Row {
    std::string line;
    std::string wire;
  };
  const Row rows[] = {
      {"PING x", "PING x\r\n"},
      {"PING y\n", "PING y\n"},
      {"PING z\r\n", "PING z\r\n"},
      {"PING w\r", "PING w\r\r\n"},
      {"", "\r\n"},
  };
  std::string want;
  for (const auto& r : rows) {
    ASSERT_FALSE(client->Send(r.line)) << r.line;
    want += r.wire;
  }
  ASSERT_FALSE(client->Send("END"));
  want += "END\r\n";
  // ReadLine drops one CR before each LF; compare on that form.
  std::string norm;
  // Only the CR directly before an LF goes: "PING w\r\r\n" becomes "PING w\r\n", which matches a
  // ReadLine result of "PING w\r" plus the LF added below.
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == '\r' && i + 1 < want.size() && want[i + 1] == '\n') continue;
    norm += want[i];
  }
  std::string got;
  while (got.size() < norm.size()) {
    auto l = server.ReadLine();
    ASSERT_TRUE(l) << got;
    got += *l + "\n";
  }
  EXPECT_EQ(got, norm);
}

TEST_F(ConnectionTest, LineBreaksInsideALineAreRefused) {
  Start();
  ConnectAndRegister();
  // The second line is refused for its inner LF, not for its valid ending. The last needs the
  // explicit length 15, since a string built from the plain literal would stop at the NUL.
  for (const std::string& bad :
       {std::string("PRIVMSG #a :hi\r\nQUIT"),
        std::string("PRIVMSG #a :hi\nQUIT\r\n"),
        std::string("PRIVMSG #a :a\rb"), std::string("PRIVMSG #a :a\0b", 15)}) {
    EXPECT_EQ(client->Send(bad), ErrInvalidLine);
  }
  ASSERT_FALSE(client->Send("NEXT"));
  EXPECT_EQ(server.ReadLine(), "NEXT") << "nothing of the refused lines";
  // A refused line is the caller's error and leaves the connection alone, so no network error is
  // emitted.
  EXPECT_EQ(rec->Count("error.network"), 0u);
}

TEST_F(ConnectionTest, ReceivedLinesLoseEveryCarriageReturn) {
  Start();
  ConnectAndRegister();
  // The second line ends in a bare LF and still counts as complete; the notice has no LF at all
  // and must be dropped when the server closes.
  server.Write("PING :a\rb\r\nPING :second\n:srv NOTICE * :tail-without-lf");
  auto first = rec->WaitFor("packet.ping");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.Text, "ab");
  auto second = rec->WaitFor("packet.ping");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->event.Text, "second");
  server.CloseClient();
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  EXPECT_EQ(rec->Count("packet.notice"), 0u) << "data after the last LF";
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(client->Send("PING x"), ErrNoConnection);
}

// Every received line carries the local clock of its arrival: the lines of
// one write those of their reads, a line sent later a later time.
TEST_F(ConnectionTest, ReceivedLinesCarryTheLocalTimeOfTheirArrival) {
  Start();
  ConnectAndRegister();
  constexpr int kBurst = 300;
  const auto before = std::chrono::system_clock::now();
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += ":srv NOTICE * :burst\r\n";
  server.Write(burst);
  std::vector<Recorded> got;
  for (int i = 0; i < kBurst; ++i) {
    auto r = rec->WaitFor("packet.notice");
    ASSERT_TRUE(r) << i;
    got.push_back(std::move(*r));
  }
  const auto afterBurst = std::chrono::system_clock::now();
  // The pause separates the two time windows, so a late line stamped with the time of the burst
  // would fall before beforeLate and fail.
  std::this_thread::sleep_for(20ms);
  const auto beforeLate = std::chrono::system_clock::now();
  server.Write(":srv NOTICE * :late\r\n");
  auto late = rec->WaitFor("packet.notice");
  ASSERT_TRUE(late);
  const auto afterLate = std::chrono::system_clock::now();
  const std::int32_t offset = Timestamp::Now().offsetSeconds;
  for (const Recorded& r : got) {
    EXPECT_GE(r.event.Time.utc, before);
    EXPECT_LE(r.event.Time.utc, afterBurst);
    EXPECT_EQ(r.event.Time.offsetSeconds, offset);
  }
  EXPECT_EQ(late->event.Text, "late");
  EXPECT_GE(late->event.Time.utc, beforeLate);
  EXPECT_LE(late->event.Time.utc, afterLate);
  EXPECT_EQ(late->event.Time.offsetSeconds, offset);
}

TEST_F(ConnectionTest, OverlongLineIsDiscardedAndReadingGoesOn) {
  Start();
  ConnectAndRegister();
  // 3 << 20 is 3145728 characters, and the line's end only comes with the second write.
  std::string huge(3u << 20, 'x');
  server.Write(":srv NOTICE * :" + huge);
  server.Write("\r\n:srv NOTICE * :after\r\n");
  auto notice = rec->WaitFor("packet.notice", 20s);
  ASSERT_TRUE(notice);
  // The first notice to arrive is the one after the huge line, so no shortened form of that line
  // was delivered either.
  EXPECT_EQ(notice->event.Text, "after");
  EXPECT_TRUE(client->Connected());
}

TEST_F(ConnectionTest, RefusedDialReturnsTheErrorAndOnlyConnecting) {
  Start();
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    testing::FakeServer gone;
    addr = gone.Address();
  }
  auto ec = client->Connect(addr, false);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
  EXPECT_FALSE(client->Connected());
  ASSERT_TRUE(rec->WaitFor("client.connecting"));
  // A sync emit afterwards proves nothing else is still queued.
  ASSERT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "mark")));
  // The exact list also rules out a disconnect event for a connection that never came about.
  EXPECT_EQ(rec->Names(),
            (std::vector<std::string>{"client.connecting", "test.mark"}));
}

TEST_F(ConnectionTest, ReconnectKeepsTheNewConnection) {
  Start();
  ConnectAndRegister();
  // Connects again without a Disconnect, so the first connection is still open when the second
  // begins.
  ASSERT_FALSE(client->Connect(server.Address(), false));
  ASSERT_TRUE(server.Accept());
  server.Expect("USER ");
  // The old reader ends and reports its disconnect; the new one stays.
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  ASSERT_TRUE(rec->WaitFor("client.connect"));
  // Events queued earlier are handled before this returns, so the check below sees the state after
  // the old reader's disconnect.
  ASSERT_FALSE(
      client->EmitSync(Context::Background(), NewEvent("test", "mark")));
  EXPECT_TRUE(client->Connected());
  ASSERT_FALSE(client->Send("PING still"));
  EXPECT_EQ(server.Expect("PING"), "PING still");
}

TEST_F(ConnectionTest, WriteFailureEmitsNetworkErrorThenDisconnect) {
  // The event loop is held in a handler so the reader, stuck on the full
  // event queue, cannot notice the reset before the write does.
  std::atomic<bool> release{false};
  Start();
  // The handler refers to release, which is declared first and so outlives the blocker.
  testing::Recorder blocker(*client, [&](Event& e, Client&) {
    if (e.Name() == "test.block") {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    }
  });
  ConnectAndRegister();
  client->EmitNonBlocking(NewEvent("test", "block"));
  // More lines than the queue and one hand-over of the reader hold together.
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += "PING :f\r\n";
  server.Write(flood);
  // Gives the reader time to fill the queue and block before the connection is reset.
  std::this_thread::sleep_for(300ms);
  server.ResetClient();
  std::error_code ec;
  // A write can still succeed just after the reset, so sending is retried, 100 times at most with
  // 10 ms between, about one second.
  for (int i = 0; i < 100 && !ec; ++i) {
    ec = client->Send("PRIVMSG x :filler");
    if (!ec) std::this_thread::sleep_for(10ms);
  }
  // Must come before the next ASSERT: a failed one would leave the test with the handler still
  // spinning.
  release = true;
  ASSERT_TRUE(ec);
  // ErrNoConnection would mean that the client had already dropped the connection, so no write
  // would have failed.
  ASSERT_NE(ec, ErrNoConnection);
  auto err = rec->WaitFor("error.network");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->event.Kind(), "error");
  EXPECT_EQ(err->event.Text, ec.message());
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  EXPECT_FALSE(client->Connected());
  auto names = rec->Names();
  auto e = std::find(names.begin(), names.end(), "error.network");
  auto d = std::find(names.begin(), names.end(), "client.disconnect");
  EXPECT_LT(e - names.begin(), d - names.begin());
}

// Closing from the client's side is reported by the same disconnect event as a close by the
// server, and the server sees the connection end.
TEST_F(ConnectionTest, DisconnectEndsTheReader) {
  Start();
  ConnectAndRegister();
  EXPECT_FALSE(client->Disconnect());
  ASSERT_TRUE(rec->WaitFor("client.disconnect"));
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(server.WaitClosed());
}

}  // namespace
}  // namespace irc
