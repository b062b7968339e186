// SASL during registration against a FakeServer: the request, the
// AUTHENTICATE exchange with its 400-byte pieces, the outcomes, and the
// bound on a server that never answers.
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_engine_fixture.hpp"
#include "engine/engine.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;

// The case's name as the test's.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

std::string Decode(const std::string& base64) {
  // Four base64 characters stand for three bytes, so the buffer is sized for the longest result.
  // The decoder writes padding as zero bytes too, and they need room as well.
  std::string out(base64.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(base64.data()),
                      static_cast<int>(base64.size()));
  // A negative count means the input was malformed. The marker text makes the caller's comparison
  // fail with something readable instead of resizing to a huge length.
  if (n < 0) return "<invalid base64>";
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the bytes the padding stands for.
  if (base64.ends_with("==")) {
    // The "Short" case sends 28 characters ending in "==". They decode to 21 bytes, and dropping
    // two leaves the real 19: 2 * 5 for the user, 7 for the password and 2 NULs.
    out.resize(out.size() - 2);
  } else if (base64.ends_with("=")) {
    out.resize(out.size() - 1);
  }
  return out;
}

class SaslTest : public EngineTest {
 protected:
  static Config PlainConfig(const std::string& user,
                            const std::string& password) {
    Config config = DefaultConfig();
    config.SASLUser = user;
    config.SASLPassword = password;
    return config;
  }

  void TearDown() override {
    // The bound is set through a static member of the engine, so a value left by one test would
    // reach the next one in the same process. Tests that shorten it rely on this reset.
    internal::Engine::SetSaslTimeoutForTesting(std::chrono::nanoseconds(0));
  }

  // Offers sasl, acknowledges the request and expects AUTHENTICATE mech.
  void BeginExchange(const std::string& mech) {
    // The offer names both mechanisms, so the same steps serve PLAIN and EXTERNAL, and mech only
    // decides which line is expected. On return the client has named its mechanism and waits for
    // the server's challenge.
    Feed(":srv CAP * LS :multi-prefix sasl=PLAIN,EXTERNAL", "packet.cap");
    EXPECT_EQ(server.ReadLine(), "CAP REQ :multi-prefix sasl");
    Feed(":srv CAP * ACK :multi-prefix sasl", "packet.cap");
    EXPECT_EQ(server.ReadLine(), "AUTHENTICATE " + mech);
    EXPECT_EQ(client->CapEnabled().at("sasl"), true);
  }
};

// The fields depend on each other: pieces must match the base64 length that user and password
// produce, and emptyLast is true exactly when the last piece is a full 400 characters.
struct PlainCase {
  const char* name;
  std::string user;
  std::string password;
  // Lengths of the base64 pieces, in order.
  std::vector<std::size_t> pieces;
  // Ends with "AUTHENTICATE +".
  bool emptyLast;
};

class PlainTest : public SaslTest,
                  public ::testing::WithParamInterface<PlainCase> {};

TEST_P(PlainTest, SendsCredentialsInPiecesAndEndsAfterSuccess) {
  const PlainCase& c = GetParam();
  Start(PlainConfig(c.user, c.password));
  BeginExchange("PLAIN");
  Feed("AUTHENTICATE +", "packet.authenticate");
  std::string joined;
  for (std::size_t size : c.pieces) {
    const std::optional<std::string> line = server.ReadLine();
    // An assertion that stops the test is needed here, because the lines below dereference the
    // optional.
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->starts_with("AUTHENTICATE ")) << *line;
    // "AUTHENTICATE " is 13 characters long, and the rest is the piece itself. The pieces are cut
    // from one base64 text, so they are joined first and decoded once at the end.
    const std::string piece = line->substr(13);
    EXPECT_EQ(piece.size(), size);
    joined += piece;
  }
  // A piece of 400 characters tells the server that more follows. When the last piece is exactly
  // that long, a lone "+" has to close the response, or the server would keep waiting. With 400
  // and 136 the shorter piece ends it already.
  if (c.emptyLast) {
    EXPECT_EQ(server.ReadLine(), "AUTHENTICATE +");
  }
  // The NULs are built with a count and a character, since a literal "\0" converted to a string
  // would be empty and the separators would vanish from the expectation.
  EXPECT_EQ(Decode(joined), c.user + std::string(1, '\0') + c.user +
                                std::string(1, '\0') + c.password);
  // Registration waits for the outcome.
  ExpectNothingSent();
  // Numeric 900 only reports the login. The negotiation must stay open until 903, so nothing may
  // go out in between.
  Feed(":srv 900 Me Me!meuser@host " + c.user + " :You are now logged in",
       "packet.900");
  ExpectNothingSent();
  Feed(":srv 903 Me :SASL authentication successful", "packet.903");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  // A second challenge is not answered: the credentials go out once.
  Feed("AUTHENTICATE +", "packet.authenticate");
  ExpectNothingSent();
  // No event carries the secret or its encoding.
  for (const Recorded& r : recorder->All()) {
    // The password must not be empty in any case, because an empty string is found at position 0
    // of every text. The next check uses only the first 16 characters of the encoding, so an event
    // that held just the start of it would be caught too.
    EXPECT_EQ(r.json.find(c.password), std::string::npos) << r.json;
    EXPECT_EQ(r.json.find(joined.substr(0, 16)), std::string::npos) << r.json;
  }
}

// PLAIN sends user NUL user NUL password: 2 * user + password + 2 bytes,
// whose base64 is 4 * ceil(n / 3) characters.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PlainTest,
    ::testing::Values(
        PlainCase{"Short", "alice", "s3cret!", {28}, false},
        // 300 bytes: exactly 400 characters.
        PlainCase{"ExactlyOnePiece", "u", std::string(296, 'p'), {400}, true},
        PlainCase{
            "ExactlyTwoPieces", "u", std::string(596, 'p'), {400, 400}, true},
        // 400 bytes: 536 characters.
        PlainCase{"LongerThanOnePiece",
                  "u",
                  std::string(396, 'p'),
                  {400, 136},
                  false}),
    CaseName<PlainCase>);

// Calls the splitter directly, without a server. Even an empty payload has to yield one line,
// because the server waits for a response. Three bytes become four characters, far below 400, so
// no closing "+" follows.
TEST(AuthenticateLinesTest, EmptyPayloadIsOnePlus) {
  EXPECT_THAT(internal::Engine::AuthenticateLines(""),
              ElementsAre("AUTHENTICATE +"));
  EXPECT_THAT(internal::Engine::AuthenticateLines("abc"),
              ElementsAre("AUTHENTICATE YWJj"));
}

struct OutcomeCase {
  const char* name;
  std::string line;
};

class OutcomeTest : public SaslTest,
                    public ::testing::WithParamInterface<OutcomeCase> {};

// Each numeric ends the exchange after the credentials went out, and the client must then finish
// registration without being logged in rather than hang or disconnect.
TEST_P(OutcomeTest, FailureEndsNegotiationAndRegistrationGoesOn) {
  Start(PlainConfig("alice", "wrong"));
  BeginExchange("PLAIN");
  Feed("AUTHENTICATE +", "packet.authenticate");
  // Takes the credentials line off the stream, so that the next line read is the reaction to the
  // outcome.
  ASSERT_TRUE(server.ReadLine());
  // ":srv " is five characters, so the numeric sits at positions 5 to 7, as in "904". A case with
  // a prefix of another length would wait for the wrong event name.
  const std::string numeric = GetParam().line.substr(5, 3);
  Recorded r = Feed(GetParam().line, "packet." + numeric);
  EXPECT_THAT(r.targetKinds, ElementsAre("status"));
  EXPECT_EQ(server.ReadLine(), "CAP END");
  Welcome("Me");
  EXPECT_EQ(client->Nick(), "Me");
  // Later outcomes of nothing change nothing.
  Feed(":srv 904 Me :SASL authentication failed", "packet.904");
  ExpectNothingSent();
}

INSTANTIATE_TEST_SUITE_P(
    Numerics, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"Failed", ":srv 904 Me :SASL authentication failed"},
        OutcomeCase{"Locked", ":srv 902 Me :You must use a nick assigned"},
        OutcomeCase{"TooLong", ":srv 905 Me :SASL message too long"},
        OutcomeCase{"Aborted", ":srv 906 Me :SASL authentication aborted"},
        OutcomeCase{"Already", ":srv 907 Me :You have already authenticated"}),
    CaseName<OutcomeCase>);

struct OfferCase {
  const char* name;
  bool external;
  std::vector<std::string> offer;  // CAP lines, after ":srv CAP "
  std::string answer;
};

class OfferTest : public SaslTest,
                  public ::testing::WithParamInterface<OfferCase> {};

// User and password are set in every case, so a case with external true also checks precedence:
// EXTERNAL is then the only acceptable mechanism, and there is no fallback to PLAIN.
TEST_P(OfferTest, RequestsSaslOnlyWithTheMechanism) {
  const OfferCase& c = GetParam();
  Config config = PlainConfig("alice", "pw");
  config.SASLExternal = c.external;
  Start(config);
  // A "*" before the colon marks an offer that continues on another line. The client may answer
  // only after the last one, so the first line read below must already cover the whole offer.
  for (const std::string& line : c.offer) {
    Feed(":srv CAP " + line, "packet.cap");
  }
  EXPECT_EQ(server.ReadLine(), c.answer);
  ExpectNothingSent();
}

// A bare "sasl" names no mechanisms and is requested on trust, while a list without the wanted
// mechanism drops sasl from the request. If nothing is left to ask for, the answer is "CAP END" at
// once. The last case offers sasl first, yet it is requested after server-time.
INSTANTIATE_TEST_SUITE_P(
    Offers, OfferTest,
    ::testing::Values(
        OfferCase{
            "NoSasl", false, {"* LS :multi-prefix"}, "CAP REQ :multi-prefix"},
        OfferCase{"NothingElse", false, {"* LS :sasl"}, "CAP REQ :sasl"},
        OfferCase{"NothingAtAll", false, {"* LS :foo"}, "CAP END"},
        OfferCase{"OtherMechanismsOnly",
                  false,
                  {"* LS :multi-prefix sasl=EXTERNAL,SCRAM-SHA-256"},
                  "CAP REQ :multi-prefix"},
        OfferCase{
            "OtherMechanismsAlone", false, {"* LS :sasl=EXTERNAL"}, "CAP END"},
        OfferCase{"MechanismInOtherCase",
                  false,
                  {"* LS :sasl=plain"},
                  "CAP REQ :sasl"},
        OfferCase{
            "ExternalWinsOverPlain", true, {"* LS :sasl=PLAIN"}, "CAP END"},
        OfferCase{
            "External", true, {"* LS :sasl=PLAIN,EXTERNAL"}, "CAP REQ :sasl"},
        OfferCase{"MultiLineOffer",
                  false,
                  {"* LS * :sasl=PLAIN", "* LS :server-time"},
                  "CAP REQ :server-time sasl"}),
    CaseName<OfferCase>);

// With neither a user nor EXTERNAL configured, an offered sasl is left out of the request. A
// challenge or a success numeric that arrives anyway finds no exchange and must draw no reply.
TEST_F(SaslTest, NothingOfItWithoutSettings) {
  Start();
  Feed(":srv CAP * LS :multi-prefix sasl", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP REQ :multi-prefix");
  Feed(":srv CAP * ACK :multi-prefix", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  Feed("AUTHENTICATE +", "packet.authenticate");
  Feed(":srv 903 Me :SASL authentication successful", "packet.903");
  ExpectNothingSent();
}

TEST_F(SaslTest, ExternalAnswersWithAnEmptyResponse) {
  Config config = DefaultConfig();
  config.SASLExternal = true;
  Start(config);
  BeginExchange("EXTERNAL");
  Feed("AUTHENTICATE +", "packet.authenticate");
  // EXTERNAL has no credentials to send, so the response is the empty payload, written as a lone
  // "+".
  EXPECT_EQ(server.ReadLine(), "AUTHENTICATE +");
  ExpectNothingSent();
  Feed(":srv 903 Me :SASL authentication successful", "packet.903");
  EXPECT_EQ(server.ReadLine(), "CAP END");
}

TEST_F(SaslTest, RefusedSaslIsNotAskedForAgain) {
  Start(PlainConfig("alice", "pw"));
  Feed(":srv CAP * LS :multi-prefix sasl", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP REQ :multi-prefix sasl");
  Feed(":srv CAP * NAK :multi-prefix sasl", "packet.cap");
  // The refusal named both capabilities, so the repeated request has none left. Its
  // acknowledgement is what closes the negotiation.
  EXPECT_EQ(server.ReadLine(), "CAP REQ :");
  Feed(":srv CAP * ACK :", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  ExpectNothingSent();
}

TEST_F(SaslTest, AcknowledgementWithoutSaslEndsAsUsual) {
  Start(PlainConfig("alice", "pw"));
  Feed(":srv CAP * LS :multi-prefix sasl", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP REQ :multi-prefix sasl");
  // The server confirms only part of the request. Without sasl among the confirmed names there is
  // no exchange to wait for, so the negotiation closes directly.
  Feed(":srv CAP * ACK :multi-prefix", "packet.cap");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  // Too late for an exchange.
  Feed(":srv CAP * ACK :sasl", "packet.cap");
  // The late acknowledgement is answered with another "CAP END", not with an AUTHENTICATE line.
  EXPECT_EQ(server.ReadLine(), "CAP END");
  ExpectNothingSent();
}

TEST_F(SaslTest, OtherAcknowledgementsDuringTheExchangeDoNotEndIt) {
  Start(PlainConfig("alice", "pw"));
  BeginExchange("PLAIN");
  // Outside an exchange an acknowledgement leads to "CAP END". Here that would cut the login
  // short, so the client must stay silent until an outcome arrives.
  Feed(":srv CAP * ACK :away-notify", "packet.cap");
  ExpectNothingSent();
  Feed(":srv 904 Me :SASL authentication failed", "packet.904");
  EXPECT_EQ(server.ReadLine(), "CAP END");
}

struct SilenceCase {
  const char* name;
  // What the server still says before it falls silent.
  bool challenges;
};

class SilenceTest : public SaslTest,
                    public ::testing::WithParamInterface<SilenceCase> {};

// The bound has to cover both waits, the one for the challenge and the one for the outcome after
// the credentials were sent.
TEST_P(SilenceTest, UnansweredExchangeIsAbortedAtItsBound) {
  using Clock = std::chrono::steady_clock;
  internal::Engine::SetSaslTimeoutForTesting(std::chrono::milliseconds(300));
  Start(PlainConfig("alice", "pw"));
  // Taken before the exchange begins, so the measured time includes the whole wait. The check
  // below asks for 250 ms of the 300, which leaves some slack but still catches an abort sent
  // right away.
  const auto start = Clock::now();
  BeginExchange("PLAIN");
  if (GetParam().challenges) {
    Feed("AUTHENTICATE +", "packet.authenticate");
    ASSERT_TRUE(server.ReadLine());
  }
  // "AUTHENTICATE *" is how a client aborts an exchange. It has to go out before "CAP END", and
  // the welcome at the end shows that registration still completes.
  EXPECT_EQ(server.ReadLine(), "AUTHENTICATE *");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
  ExpectNothingSent();
  Welcome("Me");
}

INSTANTIATE_TEST_SUITE_P(Points, SilenceTest,
                         ::testing::Values(SilenceCase{"NoChallenge", false},
                                           SilenceCase{"NoOutcome", true}),
                         CaseName<SilenceCase>);

TEST_F(SaslTest, OutcomeCancelsTheBound) {
  internal::Engine::SetSaslTimeoutForTesting(std::chrono::milliseconds(200));
  Start(PlainConfig("alice", "pw"));
  BeginExchange("PLAIN");
  Feed(":srv 904 Me :SASL authentication failed", "packet.904");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  // Past the bound nothing more goes out, and no wake-up event came.
  EXPECT_FALSE(server.ReadLine(std::chrono::milliseconds(600)));
  EXPECT_EQ(recorder->Count("info.sasltimeout"), 0u);
}

// A server may complete registration without ever answering the exchange. The welcome must then
// drop the exchange and its bound: no abort and no "CAP END" follow, and a success that comes
// later is ignored.
TEST_F(SaslTest, WelcomeInTheMiddleEndsTheExchange) {
  internal::Engine::SetSaslTimeoutForTesting(std::chrono::milliseconds(200));
  Start(PlainConfig("alice", "pw"));
  BeginExchange("PLAIN");
  Welcome("Me");
  EXPECT_FALSE(server.ReadLine(std::chrono::milliseconds(600)));
  Feed(":srv 903 Me :SASL authentication successful", "packet.903");
  ExpectNothingSent();
}

TEST_F(SaslTest, EveryConnectionAuthenticatesAgain) {
  Start(PlainConfig("alice", "pw"));
  BeginExchange("PLAIN");
  Feed(":srv 903 Me :SASL authentication successful", "packet.903");
  EXPECT_EQ(server.ReadLine(), "CAP END");
  // The first connection ended in success. The second must start from a fresh state and go through
  // offer, request and credentials again, even though credentials go out only once within a
  // connection.
  Connect();
  BeginExchange("PLAIN");
  Feed("AUTHENTICATE +", "packet.authenticate");
  EXPECT_EQ(server.ReadLine(), "AUTHENTICATE YWxpY2UAYWxpY2UAcHc=");
}

}  // namespace
}  // namespace irc::testing
