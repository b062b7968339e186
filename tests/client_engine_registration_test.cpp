// The engine's registration, capability negotiation, nick selection,
// keep-alive, server time and support parameters, against a FakeServer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_engine_fixture.hpp"
#include "engine/engine.hpp"
#include "internal/client_testing.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/event_packet.hpp"
#include "irc/time.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Plays the server's side of a connection and checks what the client answers while it registers,
// negotiates capabilities, looks for a free nick and keeps the connection alive. Start opens a
// session and Connect a further one, and the lines the client registers with are found in
// registration. Tests then send server lines, through Feed when the resulting event matters or
// through WriteLine when only the answers do, and read the answers in order. ExpectNothingSent
// closes many of them, so that a surplus answer fails too. Much of the rest is driven by tables of
// cases, and limits are taken from the engine's own constants.
TEST_F(EngineTest, RegistrationWithoutPassword) {
  Start();
  EXPECT_THAT(registration,
              ElementsAre("CAP LS 302", "NICK Me", "USER meuser 8 * :Real Me"));
}

// The password line has to come before NICK and USER, as the server checks it when registration
// completes; it goes out after the capability request.
TEST_F(EngineTest, RegistrationWithPassword) {
  Config config = DefaultConfig();
  config.Password = "secret";
  Start(config);
  EXPECT_THAT(registration, ElementsAre("CAP LS 302", "PASS :secret", "NICK Me",
                                        "USER meuser 8 * :Real Me"));
}

TEST_F(EngineTest, ReconnectionRegistersWithWelcomedNick) {
  Start();
  // The server welcomes the client under a nick other than the configured one. That nick, not the
  // configured one, is used for the next registration, while the USER line stays the same.
  Welcome("Nick2");
  EXPECT_EQ(client->Nick(), "Nick2");
  Connect();
  EXPECT_THAT(registration, ElementsAre("CAP LS 302", "NICK Nick2",
                                        "USER meuser 8 * :Real Me"));
}

TEST_F(EngineTest, WelcomeWithoutNickIsIgnored) {
  Start();
  // A 001 without parameters names no nick, so the client's nick stays empty, as it is before a
  // welcome.
  Recorded r = Feed(":srv 001", "packet.001");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(client->Nick(), "");
  ExpectNothingSent();
}

struct CapCase {
  const char* name;
  std::vector<std::string> server;  // CAP lines, after ":srv CAP "
  std::vector<std::string> sent;    // the client's answers, in order
  // What CapsRequested answers at the end. A NAK takes names out again, so this can be shorter
  // than the first request sent.
  std::vector<std::string> requested;
  // An entry appears with an ACK. A later DEL sets it to false instead of removing it.
  std::map<std::string, bool> enabled;
  // Holds the names that were offered with a value; a name offered without one has no entry.
  std::map<std::string, std::string> data;
};

class CapTest : public EngineTest,
                public ::testing::WithParamInterface<CapCase> {};

TEST_P(CapTest, Negotiates) {
  const CapCase& c = GetParam();
  Start();
  for (const std::string& line : c.server) {
    Recorded r = Feed(":srv CAP " + line, "packet.cap");
    EXPECT_THAT(r.targetKinds, ElementsAre("status")) << line;
  }
  // The count comes from the case, so a missing answer shows up here and a surplus one in the next
  // line. Cases with no expected answer rely on that next line alone.
  EXPECT_EQ(ReadLines(static_cast<int>(c.sent.size())), c.sent);
  ExpectNothingSent();
  EXPECT_EQ(client->CapsRequested(), c.requested);
  EXPECT_EQ(client->CapEnabled(), c.enabled);
  EXPECT_EQ(client->CapData(), c.data);
}

// A "*" before the list announces another line, so MultiLineOffer gets a single request after the
// last line, without the unsupported sasl. A NAK leads to a new request for what remains: after
// refusing multi-prefix, server-time alone is asked for. Names from NEW are requested by
// themselves and do not join the requested list, which stays at server-time. DEL turns chghost to
// false but makes no entry for away-notify, which was not enabled before. LIST and lines that lack
// a parameter change nothing.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CapTest,
    ::testing::Values(
        CapCase{"MultiLineOffer",
                {"* LS * :multi-prefix sasl", "* LS :server-time away-notify"},
                {"CAP REQ :multi-prefix server-time away-notify"},
                {"multi-prefix", "server-time", "away-notify"},
                {},
                {}},
        CapCase{"NothingSupported",
                {"* LS :sasl=PLAIN,EXTERNAL foo"},
                {"CAP END"},
                {},
                {},
                {{"sasl", "PLAIN,EXTERNAL"}}},
        CapCase{"OfferWithValueIsNotRequested",
                {"* LS :server-time=1"},
                {"CAP END"},
                {},
                {},
                {{"server-time", "1"}}},
        CapCase{"EmptyNamesAreSkipped",
                {"* LS : =x  server-time "},
                {"CAP REQ :server-time"},
                {"server-time"},
                {},
                {}},
        CapCase{"Ack",
                {"* ACK :multi-prefix server-time "},
                {"CAP END"},
                {},
                {{"multi-prefix", true}, {"server-time", true}},
                {}},
        CapCase{"NakOfSome",
                {"* LS :multi-prefix server-time", "* NAK :multi-prefix"},
                {"CAP REQ :multi-prefix server-time", "CAP REQ :server-time"},
                {"server-time"},
                {},
                {}},
        // Nothing left to ask for: ending negotiation, not an empty REQ.
        CapCase{"NakOfAll",
                {"* LS :multi-prefix server-time",
                 "* NAK :multi-prefix server-time"},
                {"CAP REQ :multi-prefix server-time", "CAP REQ :"},
                {},
                {},
                {}},
        // The server refused even the empty request: nothing is left to
        // negotiate.
        CapCase{"NakOfTheEmptyRequest",
                {"* LS :multi-prefix server-time",
                 "* NAK :multi-prefix server-time", "* NAK :"},
                {"CAP REQ :multi-prefix server-time", "CAP REQ :", "CAP END"},
                {},
                {},
                {}},
        CapCase{"NewUnsupported", {"* NEW :foo bar"}, {}, {}, {}, {}},
        CapCase{"NewSupported",
                {"* LS :server-time", "* NEW :chghost foo"},
                {"CAP REQ :server-time", "CAP REQ :chghost"},
                {"server-time"},
                {},
                {}},
        CapCase{"DelAfterAck",
                {"* ACK :chghost", "* DEL :chghost away-notify"},
                {"CAP END"},
                {},
                {{"chghost", false}},
                {}},
        CapCase{"ListDoesNothing", {"* LIST :server-time"}, {}, {}, {}, {}},
        CapCase{"TooFewParameters", {"LS :server-time"}, {}, {}, {}, {}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(EngineTest, ReconnectionRequestsEachCapabilityOnce) {
  Start();
  Feed(":srv CAP * LS :server-time multi-prefix", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP REQ :server-time multi-prefix");
  // A new connection negotiates from the start. If the names requested on the old one were kept,
  // they would appear twice in the request and in CapsRequested.
  Connect();
  Feed(":srv CAP * LS :server-time multi-prefix", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP REQ :server-time multi-prefix");
  EXPECT_THAT(client->CapsRequested(),
              ElementsAre("server-time", "multi-prefix"));
}

// Counts names as well as values, because a long list of names takes up room even when the values
// are short.
std::size_t capDataBytes(const std::map<std::string, std::string>& data) {
  std::size_t total = 0;
  for (const auto& [name, value] : data) total += name.size() + value.size();
  return total;
}

// A server that never ends its offer: every line promises another one and
// brings new names with long values.
TEST_F(EngineTest, EndlessCapabilityOfferIsCutOff) {
  Start();
  const std::string value(200, 'v');
  constexpr int kLines = 3000;
  // This first line brings the names that must survive the cut: server-time for the request and
  // sasl with its value for the data.
  ASSERT_TRUE(server.WriteLine(":srv CAP * LS * :server-time sasl=PLAIN"));
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    // With two values of 200 bytes a line, 3000 lines bring over 1.2 million bytes. The name
    // multi-prefix is repeated in each line and must still be requested once.
    ASSERT_TRUE(server.WriteLine(":srv CAP * LS * :a" + n + "=" + value + " b" +
                                 n + "=" + value + " multi-prefix"));
  }
  // Registration goes on as if the offer had ended, once.
  EXPECT_EQ(server.ReadLine(), "CAP REQ :server-time multi-prefix");
  ExpectNothingSent();
  // The server's ACK finishes the negotiation in the usual way, although the offer itself was cut
  // short.
  Feed(":srv CAP * ACK :server-time multi-prefix", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP END");

  const std::map<std::string, std::string> data = client->CapData();
  EXPECT_LE(capDataBytes(data), internal::Engine::kMaxCapDataBytes);
  EXPECT_EQ(data.count("sasl"), 1u);
  // The names of the last line came after the cut and were not stored, while sasl from the first
  // line was.
  EXPECT_EQ(data.count("a" + std::to_string(kLines - 1)), 0u);

  // The offer's real end changes nothing; a later offer is read afresh.
  Feed(":srv CAP * LS :chghost", "packet.cap");
  ExpectNothingSent();
  Feed(":srv CAP * LS * :away-notify", "packet.cap");
  Feed(":srv CAP * LS :chghost", "packet.cap");
  // The new offer adds to the names already requested on this connection. That chghost stands
  // after away-notify shows that it was taken from the new offer and not from the closing line
  // before, which would have put it first.
  EXPECT_EQ(server.ReadLine(),
            "CAP REQ :server-time multi-prefix away-notify chghost");
}

// One long line can carry more than a whole offer should: values are kept up
// to a total size; those already kept may still change.
TEST_F(EngineTest, CapabilityValuesStayWithinTheirBound) {
  Start();
  const std::string value(400, 'v');
  // Enough tokens for their values alone to reach about twice the bound, so some have to be
  // dropped within the single line.
  const int tokens =
      static_cast<int>(2 * internal::Engine::kMaxCapDataBytes / value.size());
  std::string offer = ":srv CAP * LS * :";
  for (int i = 0; i < tokens; ++i) {
    offer += "k" + std::to_string(i) + "=" + value + " ";
  }
  Feed(offer, "packet.cap");
  const std::size_t full = capDataBytes(client->CapData());
  EXPECT_LE(full, internal::Engine::kMaxCapDataBytes);
  // Values are taken as long as they fit. An entry is 400 bytes plus a short name, so the room
  // left over is smaller than one entry and well below the 800 bytes allowed here.
  EXPECT_GT(full, internal::Engine::kMaxCapDataBytes - 2 * value.size());

  // Replacing the value of k0 by "short" frees 395 bytes. Together with the room left before, that
  // is less than 1195 bytes, so "big" with its 1600 does not fit, whichever of the two is handled
  // first.
  Feed(":srv CAP * LS :k0=short big=" + value + value + value + value +
           " server-time",
       "packet.cap");
  // The bound applies to stored values and does not stop a capability without a value from being
  // requested.
  EXPECT_EQ(server.ReadLine(), "CAP REQ :server-time");
  const std::map<std::string, std::string> data = client->CapData();
  EXPECT_EQ(data.at("k0"), "short");
  EXPECT_EQ(data.count("big"), 0u);
  EXPECT_EQ(data.count("k" + std::to_string(tokens - 1)), 0u);
  EXPECT_LE(capDataBytes(data), internal::Engine::kMaxCapDataBytes);
}

// A server that refuses every request, also the empty one.
TEST_F(EngineTest, RefusingEveryRequestEndsNegotiationOnce) {
  Start();
  ASSERT_TRUE(server.WriteLine(":srv CAP * LS :multi-prefix server-time"));
  int requests = 0;
  int ends = 0;
  // The exchange is watched for a fixed second instead of ending at the first CAP END, so that a
  // client that goes on asking, or ends twice, is caught.
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::optional<std::string> line = server.ReadLine(left);
    if (!line) break;
    constexpr std::string_view kReq = "CAP REQ :";
    if (line->rfind(kReq, 0) == 0) {
      ++requests;
      // Refuses exactly what was asked for by sending the list back. After the empty request the
      // rest of the line is empty, which gives a NAK of nothing.
      server.WriteLine(":srv CAP * NAK :" + line->substr(kReq.size()));
    } else if (*line == "CAP END") {
      ++ends;
    }
  }
  // The first request names both capabilities and the second is empty. The refusal of the empty
  // one brings CAP END in place of a third request.
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(ends, 1);
}

struct NickCase {
  const char* name;
  const char* line;
  const char* want;  // a regular expression, or "" for nothing sent
};

class NickInUseTest : public EngineTest,
                      public ::testing::WithParamInterface<NickCase> {};

// The client has already sent NICK Test while registering. What it tries next depends on the nick
// that the 433 line names, so the cases can start at any point of the chain without playing
// through the steps before it.
TEST_P(NickInUseTest, TriesTheNextNick) {
  Config config = DefaultConfig();
  config.Nick = "Test";
  config.Alternatives = {"Test1", "Test2"};
  Start(config);
  Feed(GetParam().line, "packet.433");
  if (std::string(GetParam().want).empty()) {
    ExpectNothingSent();
  } else {
    // When no line arrives, the empty string fails the match and the test reports it, instead of
    // reading an empty optional.
    EXPECT_THAT(server.ReadLine().value_or(""), MatchesRegex(GetParam().want));
  }
}

// The chain runs from Test to Test1 to Test2, then to Test with five random digits. A refused nick
// that is not found in the chain, such as an earlier random one, also leads to a random one. The
// comparison is exact, so "test" counts as not found. With one parameter missing the line names no
// refused nick and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Chain, NickInUseTest,
    ::testing::Values(
        NickCase{"Preferred", ":srv 433 * Test :in use", "NICK Test1"},
        NickCase{"FirstAlternative", ":srv 433 * Test1 :in use", "NICK Test2"},
        NickCase{"LastAlternative", ":srv 433 * Test2 :in use",
                 "NICK Test[0-9]{5}"},
        NickCase{"OtherCase", ":srv 433 * test :in use", "NICK Test[0-9]{5}"},
        NickCase{"RandomRefused", ":srv 433 * Test01234 :in use",
                 "NICK Test[0-9]{5}"},
        NickCase{"TooFewParameters", ":srv 433 Test :in use", ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Once welcomed, the client has a nick, and a refusal does not start the search for another. This
// still holds on the next connection, because the nick from the first welcome is kept.
TEST_F(EngineTest, NickInUseAfterWelcomeIsIgnored) {
  Start();
  Welcome("Me");
  Feed(":srv 433 Me Other :in use", "packet.433");
  ExpectNothingSent();
  Connect();
  Feed(":srv 433 * Me :in use", "packet.433");
  ExpectNothingSent();
}

// A server that refuses every nick, whatever it is.
TEST_F(EngineTest, RefusedNicksArePacedButNeverGivenUp) {
  Config config = DefaultConfig();
  config.Nick = "Test";
  config.Alternatives = {"Test1", "Test2"};
  Start(config);
  using Clock = std::chrono::steady_clock;
  constexpr auto kWatch = 3s;
  const auto start = Clock::now();
  // Holds the nick that was sent last. Refusing that one, and not a fixed name, moves the client
  // along its chain in each round.
  std::string last = "Test";
  int nicks = 1;  // the registration's own
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + kWatch - Clock::now());
    if (left.count() <= 0) break;
    ASSERT_TRUE(server.WriteLine(":srv 433 * " + last + " :in use"));
    // Waits no longer than what remains of the watch, so a pause between paced nicks ends the loop
    // at the deadline.
    std::optional<std::string> line = server.ReadLine(left);
    if (!line) break;
    ASSERT_EQ(line->rfind("NICK ", 0), 0u) << *line;
    last = line->substr(5);
    ++nicks;
  }
  // The nicks that may come without a pause: the registration's own, the two alternatives, and the
  // random ones that the engine allows at once.
  const int immediate = 1 + static_cast<int>(config.Alternatives.size()) +
                        internal::Engine::kImmediateRandomNicks;
  const int seconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(kWatch).count());
  // Beyond those, up to two nicks a second are accepted, which is 6 for the 3 seconds watched. The
  // margin keeps a slow or uneven machine from failing the test.
  EXPECT_LE(nicks, immediate + 2 * seconds);
  // Still retrying, about once a second.
  EXPECT_GE(nicks, immediate + 1);
}

// The server refuses the preferred nick again and again.
TEST_F(EngineTest, WelcomeCancelsAPacedNick) {
  Config config = DefaultConfig();
  config.Alternatives = {"Alt"};
  Start(config);
  // Naming the preferred nick each time makes "Alt" the answer each time. This many answers come
  // at once; they use up the nicks that are sent without a pause.
  for (int i = 0; i < 1 + internal::Engine::kImmediateRandomNicks; ++i) {
    Feed(":srv 433 * Me :in use", "packet.433");
    EXPECT_EQ(server.ReadLine(), "NICK Alt");
  }
  // This refusal is the first whose answer has to wait, and the welcome arrives during that wait.
  Feed(":srv 433 * Me :in use", "packet.433");
  Welcome("Alt");
  // Longer than the pause between paced nicks.
  std::this_thread::sleep_for(internal::Engine::kNickRetryPeriod + 500ms);
  ExpectNothingSent();
  // The retry did not even surface as an event, so it was cancelled before it came due.
  EXPECT_EQ(recorder->Count("info.nickretry"), 0u);
}

struct PingCase {
  const char* line;
  const char* answer;
};

class PongTest : public EngineTest,
                 public ::testing::WithParamInterface<PingCase> {};

TEST_P(PongTest, Answers) {
  Start();
  Feed(GetParam().line, "packet.ping");
  EXPECT_EQ(server.ReadLine(), GetParam().answer);
}

// The answer repeats what follows the command word as it was written: a colon stays where the
// server put it and is not added where there was none. A PING without parameters gets a bare PONG,
// and message tags in front are not sent back.
INSTANTIATE_TEST_SUITE_P(
    Forms, PongTest,
    ::testing::Values(PingCase{"PING :abc", "PONG :abc"},
                      PingCase{"PING a b", "PONG a b"},
                      PingCase{"PING a :b c", "PONG a :b c"},
                      PingCase{"PING", "PONG"},
                      PingCase{"@time=x PING :t", "PONG :t"}));

// One state of the connection at the moment of a tick, and whether that tick has to send a PING.
struct TickCase {
  const char* name;
  std::optional<std::chrono::seconds> idle;  // nothing: never sent
  bool pings;
};

class KeepAliveTest : public EngineTest,
                      public ::testing::WithParamInterface<TickCase> {};

TEST_P(KeepAliveTest, PingsOnlyAnIdleConnection) {
  Start();
  // The registration's own sends record their time until the engine is done
  // with "client.connect"; only then is the time set here the last one.
  ASSERT_TRUE(recorder->WaitFor("client.connect"));
  const std::optional<std::chrono::seconds>& idle = GetParam().idle;
  // A default time_point stands for a connection on which nothing was sent, and this counts as
  // idle. Otherwise the last send is moved back by the given seconds, so the test does not have to
  // wait for them.
  internal::Engine::SetLastSendForTesting(
      *client, idle ? std::chrono::steady_clock::now() - *idle
                    : std::chrono::steady_clock::time_point{});
  client->Emit(NewEvent("hook", "tick"));
  std::optional<Recorded> tick = recorder->WaitFor("hook.tick");
  ASSERT_TRUE(tick);
  EXPECT_THAT(tick->targetKinds, ElementsAre("status"));
  if (GetParam().pings) {
    // The token differs from run to run, so just its form is checked: 3 to 48 lowercase hex
    // digits.
    EXPECT_THAT(server.ReadLine().value_or(""),
                MatchesRegex("PING :[0-9a-f]{3,48}"));
  }
  // Also run after a PING was read, so that one tick cannot send two.
  ExpectNothingSent();
}

// The limit lies above 100 and at or below 121 seconds without a send.
INSTANTIATE_TEST_SUITE_P(
    Idle, KeepAliveTest,
    ::testing::Values(TickCase{"NeverSent", std::nullopt, true},
                      TickCase{"LongIdle", std::chrono::seconds(121), true},
                      TickCase{"ShortIdle", std::chrono::seconds(100), false}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The registration lines were sent a moment ago, so the connection is not idle and the tick has no
// PING to send.
TEST_F(EngineTest, HookTickRightAfterRegistrationSendsNothing) {
  Start();
  client->Emit(NewEvent("hook", "tick"));
  recorder->WaitFor("hook.tick");
  ExpectNothingSent();
}

TEST_F(EngineTest, ClientTickNeverPings) {
  // The period is not tied to one client, so it is shortened just for this Start and raised again
  // right after it. Left at 20 milliseconds, it would fill later tests with ticks.
  internal::SetTickPeriodForTesting(std::chrono::milliseconds(20));
  Start();
  internal::SetTickPeriodForTesting(std::chrono::seconds(30));
  std::optional<Recorded> tick = recorder->WaitFor("client.tick");
  ASSERT_TRUE(tick);
  EXPECT_THAT(tick->targetKinds, ElementsAre("status"));
  ExpectNothingSent();
}

struct TimeCase {
  const char* value;
  // Whether the tag's value becomes the time of the event; otherwise the value is ignored.
  bool taken;
};

class ServerTimeTest : public EngineTest,
                       public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ServerTimeTest, TakesTheTimeTag) {
  Start();
  std::string escaped;
  for (char ch : std::string(GetParam().value)) {
    // A space would end the tags of an IRC line, so it is written as "\s", the escape that message
    // tags define for it. Without this the case with a space would test a broken line and not a
    // bad time.
    escaped += ch == ' ' ? std::string("\\s") : std::string(1, ch);
  }
  Recorded r = Feed("@time=" + escaped + " :srv NOTICE * :hi", "packet.notice");
  // Parsed for the refused cases too, but looked at just for the others: a refused value can be
  // well formed and merely too old.
  std::optional<Timestamp> written = ParseRFC3339(GetParam().value);
  if (GetParam().taken) {
    ASSERT_TRUE(written);
    EXPECT_EQ(r.event.Time, *written);
  } else {
    // The event keeps the time it was made at.
    auto age = std::chrono::system_clock::now() - r.event.Time.utc;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(10));
  }
}

// The oldest year taken is 2001, by the date as written and not in UTC.
// "2001-01-01T00:30:00+01:00" is 23:30 on the last day of 2000 in UTC and is taken, while
// "2000-12-31T23:30:00-01:00" is already 2001 in UTC and is not. A space in place of the "T" and a
// fraction of ten digits are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Tags, ServerTimeTest,
    ::testing::Values(TimeCase{"2019-03-01T10:20:30.123Z", true},
                      TimeCase{"2019-03-01T10:20:30+02:00", true},
                      TimeCase{"2001-01-01T00:30:00+01:00", true},
                      TimeCase{"2019-03-01 10:20:30", false},
                      TimeCase{"1999-12-31T23:59:59Z", false},
                      TimeCase{"2000-12-31T23:30:00-01:00", false},
                      TimeCase{"2019-03-01T10:20:30.1234567890Z", false}));

TEST_F(EngineTest, ServerTimeKeepsTheWrittenZone) {
  Start();
  Recorded r = Feed("@time=2019-03-01T10:20:30+02:00 :srv NOTICE * :hi",
                    "packet.notice");
  // Two hours are 7200 seconds. The offset is kept beside the instant, so the time can be shown as
  // the server wrote it.
  EXPECT_EQ(r.event.Time.offsetSeconds, 7200);
}

// The time tag is taken wherever the event comes from: a received line, an
// event the program emits, and one a handler emits again from a received
// one (after changing its tag).
TEST_F(EngineTest, ServerTimeIsTakenFromReceivedAndEmittedEvents) {
  Start();
  const std::string first = "2019-03-01T10:20:30.123Z";
  const std::string second = "2020-05-06T07:08:09+01:00";
  const std::string third = "2021-01-02T03:04:05Z";
  auto again = client->Handle([&](Event& e, Client& c) {
    // The check on the text keeps the handler from answering its own event, which has the text
    // "again" and would otherwise be emitted without end.
    if (e.Name() == "packet.notice" && e.Text == "received") {
      Event copy = e;
      copy.Text = "again";
      // The copy already has a Time, taken from the first tag. The new value must replace it when
      // the copy is emitted.
      copy.Tags["time"] = third;
      c.EmitNonBlocking(std::move(copy));
    }
  });
  Recorded received =
      Feed("@time=" + first + " :srv NOTICE * :received", "packet.notice");
  EXPECT_EQ(received.event.Time, *ParseRFC3339(first));
  std::optional<Recorded> repeated = recorder->WaitFor("packet.notice");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->event.Text, "again");
  EXPECT_EQ(repeated->event.Time, *ParseRFC3339(third));

  Event emitted;
  // ParsePacket reports an error through its result, so false means that the line was read into
  // the event.
  ASSERT_FALSE(
      ParsePacket("@time=" + second + " :srv NOTICE * :emitted", emitted));
  client->Emit(std::move(emitted));
  std::optional<Recorded> r = recorder->WaitFor("packet.notice");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->event.Text, "emitted");
  EXPECT_EQ(r->event.Time, *ParseRFC3339(second));
  EXPECT_EQ(r->event.Time.offsetSeconds, 3600);
}

// The first parameter of a 005 line is the client's nick and not a setting, so "Me" must not be
// stored. EXCEPTS, sent without a value, is stored as an empty string, which differs from the
// nullopt of an unknown name. CHANTYPES takes effect at once: "&x" counts as a channel name
// afterwards.
TEST_F(EngineTest, SupportParametersAreStored) {
  Start();
  Recorded r =
      Feed(":srv 005 Me CHANTYPES=#& EXCEPTS NETWORK=a=b :are supported",
           "packet.005");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(client->ISupport().Raw("CHANTYPES"), "#&");
  EXPECT_EQ(client->ISupport().Raw("EXCEPTS"), "");
  EXPECT_EQ(client->ISupport().Raw("NETWORK"), "");
  EXPECT_EQ(client->ISupport().Raw("Me"), std::nullopt);
  EXPECT_TRUE(client->ISupport().IsChannel("&x"));
}

// The trailing text is a remark for people. When it is the only parameter, its words must not be
// taken for settings.
TEST_F(EngineTest, SupportParametersWithoutParametersAreIgnored) {
  Start();
  Recorded r = Feed(":srv 005 :are supported", "packet.005");
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(client->ISupport().Raw("are"), std::nullopt);
}

TEST_F(EngineTest, UnroutedEventsCarryTheStatusIdentifier) {
  Start();
  Recorded r = Feed(":srv 001 Me :Welcome", "packet.001");
  ASSERT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(r.targetIds[0], client->TargetID(*client->Status()));
  // Without this check the comparison above would also hold if both identifiers were empty.
  EXPECT_FALSE(r.targetIds[0].empty());
}

}  // namespace
}  // namespace irc::testing
