// The engine's answers to CTCP requests: what each answer says, when none
// is sent (off, a CTCP reply, the own echo, a flood), and the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_engine_fixture.hpp"
#include "engine/engine.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/time.hpp"
#include "irc/version.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Each test feeds raw server lines to a connected client and compares the lines that leave its
// send queue afterwards. StartWith has to run first, as it creates the client with the settings
// under test and welcomes it as Me. Feed returns once the handlers have seen the request, and
// Queued then collects what was written before its own marker, so a missing answer shows as an
// empty list rather than a timeout. Answers are limited in time per client, which is why a test
// expecting several of them has to wait. CtcpConfigTest and CtcpTimeTest need no connection.
class CtcpTest : public EngineTest {
 protected:
  // An empty version is passed on as it is, so that the default version takes its place.
  static Config Answering(const std::string& version = "testbot 1.0") {
    Config config = DefaultConfig();
    config.SendRate = 1000;
    config.CTCPReplies = true;
    config.Version = version;
    return config;
  }

  // StartWelcomed would not do here: it always starts with DefaultConfig, and the settings must be
  // in place when the client is created.
  void StartWith(const Config& config) {
    Start(config);
    Welcome("Me");
    Feed(":srv 005 Me CHANTYPES=# PREFIX=(ov)@+ :are supported", "packet.005");
  }
};

// The version is what the client is configured with, and event is the name Feed waits for, which
// is in lower case even when the line is not.
struct AnswerCase {
  std::string name;
  std::string version;
  std::string line;
  std::string event;
  std::string answer;  // a regular expression
};

// Every case gets a fresh fixture with its own server and client, so an answer given in one case
// does not use up the allowance of the next.
class CtcpAnswerTest : public CtcpTest,
                       public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CtcpAnswerTest, AnswersWithANoticeToTheSender) {
  const AnswerCase& c = GetParam();
  StartWith(Answering(c.version));
  Recorded r = Feed(c.line, c.event);
  // The request still reaches the program, on the status target.
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  // Exactly one line may be queued, and the expression must match all of it, so a second answer or
  // trailing text fails the case.
  EXPECT_THAT(Queued(), ElementsAre(MatchesRegex(c.answer)));
}

// Only the form of the date can be checked against a running clock; CtcpTimeTest checks exact
// values. The parentheses keep the alternatives together once the pattern is joined to the text
// around it.
const std::string kDay = "(Mon|Tue|Wed|Thu|Fri|Sat|Sun)";
const std::string kMonth = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";

// Some literals are split after \x01 because a hexadecimal escape runs on through every hex digit:
// the C of CLIENTINFO or the b of the framing case would become part of it. Dots in versions are
// escaped to match only dots, so the default case turns 1.0 into 1\.0. An own PING addressed to
// the own nick is answered, unlike the own echoes in the test of unanswered requests.
INSTANTIATE_TEST_SUITE_P(
    Requests, CtcpAnswerTest,
    ::testing::Values(
        AnswerCase{"version", "testbot 1.0",
                   ":bob!b@h PRIVMSG Me :\x01VERSION\x01", "ctcp.version",
                   "NOTICE bob :\x01VERSION testbot 1\\.0\x01"},
        AnswerCase{"version in lower case", "testbot 1.0",
                   ":bob!b@h PRIVMSG Me :\x01version\x01", "ctcp.version",
                   "NOTICE bob :\x01VERSION testbot 1\\.0\x01"},
        AnswerCase{"version through a channel", "testbot 1.0",
                   ":bob!b@h PRIVMSG #chan :\x01VERSION\x01", "ctcp.version",
                   "NOTICE bob :\x01VERSION testbot 1\\.0\x01"},
        AnswerCase{"default version", "",
                   ":bob!b@h PRIVMSG Me :\x01VERSION\x01", "ctcp.version",
                   std::string("NOTICE bob :\x01VERSION quillet ") +
                       std::regex_replace(IRC_VERSION_STRING, std::regex("\\."),
                                          "\\.") +
                       "\x01"},
        AnswerCase{"version without framing bytes",
                   "a\x01"
                   "b\nc\rd",
                   ":bob!b@h PRIVMSG Me :\x01VERSION\x01", "ctcp.version",
                   "NOTICE bob :\x01VERSION abcd\x01"},
        AnswerCase{"ping", "",
                   ":bob!b@h PRIVMSG Me :\x01PING 1734700000 123\x01",
                   "ctcp.ping", "NOTICE bob :\x01PING 1734700000 123\x01"},
        AnswerCase{"ping without argument", "",
                   ":bob!b@h PRIVMSG Me :\x01PING\x01", "ctcp.ping",
                   "NOTICE bob :\x01PING\x01"},
        AnswerCase{"ping of the own nick", "",
                   ":Me!m@h PRIVMSG Me :\x01PING 7\x01", "ctcp.ping",
                   "NOTICE Me :\x01PING 7\x01"},
        AnswerCase{"time", "", ":bob!b@h PRIVMSG Me :\x01TIME\x01", "ctcp.time",
                   "NOTICE bob :\x01TIME " + kDay + ", [0-9]{2} " + kMonth +
                       " [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\x01"},
        AnswerCase{"clientinfo", "",
                   ":bob!b@h PRIVMSG Me :\x01"
                   "CLIENTINFO\x01",
                   "ctcp.clientinfo",
                   "NOTICE bob :\x01"
                   "CLIENTINFO ACTION CLIENTINFO PING TIME "
                   "VERSION\x01"}));

TEST_F(CtcpTest, LongPingArgumentIsCutToOneLine) {
  StartWith(Answering());
  // With 450 characters the request is 480 bytes including its line ending, so it is a legal line
  // itself and only the answer needs cutting.
  const std::string arg(450, 'x');
  Feed(":bob!b@h PRIVMSG Me :\x01PING " + arg + "\x01", "ctcp.ping");
  const std::vector<std::string> lines = Queued();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The closing \x01 must survive the cut, or the answer would no longer be a complete CTCP
  // message.
  EXPECT_THAT(line, MatchesRegex("NOTICE bob :\x01PING x+\x01"));
  // Relayed from the longest identity assumed while the own is unknown.
  const std::string relayed =
      ":Me!" + std::string(11, 'u') + "@" + std::string(63, 'h') + " " + line;
  // The 2 stands for CR LF. The assumed source takes 80 bytes with its space, which leaves 430 for
  // the line; 19 of those are fixed text, so at most 411 of the 450 characters may remain.
  EXPECT_LE(relayed.size() + 2, 512u);
}

TEST_F(CtcpTest, NoAnswerToRepliesEchoesOrOtherCommands) {
  StartWith(Answering());
  struct Case {
    std::string line;
    std::string event;
  };
  // In order: two replies, which come as NOTICE; two echoes of the user's own requests to others;
  // two commands without an answer; and a request without a source, which leaves nobody to answer.
  const std::vector<Case> cases = {
      {":bob!b@h NOTICE Me :\x01VERSION other 2.0\x01", "ctcp-reply.version"},
      {":bob!b@h NOTICE Me :\x01PING 1\x01", "ctcp-reply.ping"},
      {":Me!m@h PRIVMSG #chan :\x01VERSION\x01", "ctcp.version"},
      {":Me!m@h PRIVMSG bob :\x01PING 1\x01", "ctcp.ping"},
      {":bob!b@h PRIVMSG Me :\x01"
       "FINGER\x01",
       "ctcp.finger"},
      {":bob!b@h PRIVMSG Me :\x01SOURCE\x01", "ctcp.source"},
      {"PRIVMSG Me :\x01VERSION\x01", "ctcp.version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Feed(c.line, c.event);
    EXPECT_THAT(Queued(), IsEmpty());
  }
  // Nothing above took the one answer a second.
  Feed(":bob!b@h PRIVMSG Me :\x01PING 2\x01", "ctcp.ping");
  EXPECT_THAT(Queued(), ElementsAre("NOTICE bob :\x01PING 2\x01"));
}

TEST_F(CtcpTest, AtMostOneAnswerASecond) {
  StartWith(Answering());
  // A flood in one write: handled well within a second.
  std::string flood;
  // The numbers tell the requests apart, so the check below can see that the first one was
  // answered and not a later one.
  for (int i = 0; i < 50; ++i) {
    flood += ":bob!b@h PRIVMSG Me :\x01PING " + std::to_string(i) + "\x01\r\n";
  }
  flood += ":carol!c@h PRIVMSG Me :\x01VERSION\x01\r\n";
  // Taken before the write, so the measured span covers the handling of the whole flood.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Write(flood));
  ASSERT_TRUE(recorder->WaitFor("ctcp.version"));
  const auto handled = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> lines = Queued();
  // On a slow machine the flood may outlast the period and further answers are then correct, so
  // the exact check applies only to a quick run.
  if (handled < internal::Engine::kCtcpReplyPeriod) {
    EXPECT_THAT(lines, ElementsAre("NOTICE bob :\x01PING 0\x01"));
  } else {
    EXPECT_GE(lines.size(), 1u);
  }
  // One answer at the start and one for each full second: handling that took 2.4 seconds allows at
  // most three.
  EXPECT_LE(
      lines.size(),
      1 + std::chrono::duration_cast<std::chrono::seconds>(handled).count());

  // A second later the next request is answered again.
  std::this_thread::sleep_for(internal::Engine::kCtcpReplyPeriod + 100ms);
  Feed(":bob!b@h PRIVMSG Me :\x01TIME\x01", "ctcp.time");
  EXPECT_THAT(Queued(),
              ElementsAre(::testing::StartsWith("NOTICE bob :\x01TIME ")));
}

TEST_F(CtcpTest, OffByDefault) {
  Config config = DefaultConfig();
  config.SendRate = 1000;
  StartWith(config);
  for (const std::string request :
       {"VERSION", "PING 1", "TIME", "CLIENTINFO"}) {
    SCOPED_TRACE(request);
    // Without a space find returns npos and substr keeps the whole request; "PING 1" becomes
    // "PING" and so the event "ctcp.ping".
    const std::string verb = request.substr(0, request.find(' '));
    std::string name = "ctcp.";
    // Shifting by the distance between the cases holds only for the letters A to Z, which is all
    // these verbs contain.
    for (char ch : verb) name += static_cast<char>(ch - 'A' + 'a');
    Recorded r = Feed(":bob!b@h PRIVMSG Me :\x01" + request + "\x01", name);
    EXPECT_THAT(r.targetKinds, ElementsAre("status"));
    EXPECT_THAT(Queued(), IsEmpty());
  }
}

TEST(CtcpConfigTest, DefaultsAndSettings) {
  // WithDefaults fills the version only where it is empty, and leaves one that was set alone.
  const Config empty = Config{}.WithDefaults();
  EXPECT_FALSE(empty.CTCPReplies);
  EXPECT_EQ(empty.Version, std::string("quillet ") + IRC_VERSION_STRING);
  Config set;
  set.CTCPReplies = true;
  set.Version = "mybot 3";
  const Config filled = set.WithDefaults();
  EXPECT_TRUE(filled.CTCPReplies);
  EXPECT_EQ(filled.Version, "mybot 3");
  // Neither has a JSON key.
  EXPECT_EQ(set.MarshalJSON(), Config{}.MarshalJSON());
}

TEST(CtcpTimeTest, Rfc1123InEnglishWithTheZone) {
  struct Case {
    std::int64_t unix;
    std::int32_t offset;
    std::string want;
  };
  // One instant is shown in several zones. An offset of -34200 seconds is nine and a half hours
  // west and must read -0930, not -0950; 50400 seconds pass midnight, so weekday and date have to
  // move along with the hour.
  const std::vector<Case> cases = {
      {0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {1797778249, 3600, "Sun, 20 Dec 2026 15:50:49 +0100"},
      {1797778249, -34200, "Sun, 20 Dec 2026 05:20:49 -0930"},
      {1797778249, 50400, "Mon, 21 Dec 2026 04:50:49 +1400"},
  };
  for (const Case& c : cases) {
    Timestamp t;
    t.utc = Timestamp::Point(std::chrono::seconds(c.unix));
    t.offsetSeconds = c.offset;
    EXPECT_EQ(internal::Engine::Rfc1123(t), c.want);
  }
}

}  // namespace
}  // namespace irc::testing
