/*
 * Checks the command-line layer of the client with tables of inputs and exact expected results:
 * text arguments become an Options value, and that value becomes an irc::Config. ParseOptions is
 * tested for the options it fills in, the arguments it leaves over and the wording of its errors.
 * The duration and nick-list helpers are then tested by themselves on edge cases that the option
 * tables touch only lightly. The tests share no state, and most tables are walked by a loop that
 * attaches the failing input to the report. Error and usage texts are compared character for
 * character, so a change of wording has to be made here too.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillet {
namespace {

using Status = ParseResult::Status;
using namespace std::chrono_literals;

// One successful parse. The expected value is a whole Options, not just the field under test, so
// an argument that also changes some other compared field makes the case fail.
struct OkCase {
  std::vector<std::string> args;
  Options want;
  // Arguments left over once parsing stops, in their original order and including any that look
  // like options.
  std::vector<std::string> rest;
};

// Builds an expected value from the defaults plus one edit, so a case names only what differs. The
// parameter is a plain function pointer: a lambda passed here converts to it only if it captures
// nothing.
Options with(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

// Parsing ends at the first argument that is not an option, and that argument stays in the rest:
// "-nick A x -user B" sets only nick and leaves "x -user B". A lone "-" and an empty argument stop
// it in the same way. A "--" also stops it but is itself consumed, so "-ssl -- --" leaves a single
// "--".
TEST(ParseOptions, AcceptsEveryForm) {
  // When an option is repeated the last one wins. The cases that turn a boolean off rely on this:
  // they first set it to true and then to false, since false alone would equal the default and
  // prove nothing. Only the first "=" splits name from value, so "-nick=a=b" gives "a=b".
  const std::vector<OkCase> cases = {
      {{}, Options{}, {}},
      {{"-nick", "Bob"}, with([](Options& o) { o.nick = "Bob"; }), {}},
      {{"--nick", "Bob"}, with([](Options& o) { o.nick = "Bob"; }), {}},
      {{"-nick=Bob"}, with([](Options& o) { o.nick = "Bob"; }), {}},
      {{"--nick=Bob"}, with([](Options& o) { o.nick = "Bob"; }), {}},
      {{"-nick="}, with([](Options& o) { o.nick = ""; }), {}},
      {{"-nick=a=b"}, with([](Options& o) { o.nick = "a=b"; }), {}},
      // A separate value is taken as it is, even when it looks like an option.
      {{"-nick", "-user"}, with([](Options& o) { o.nick = "-user"; }), {}},
      {{"-alts", "A,B", "-user=u", "-pass", "pw", "-server", "h:1"},
       with([](Options& o) {
         // Both ways of giving a value are mixed in one command line here, which shows that a
         // value taken from the next argument does not disturb the option after it.
         o.alts = "A,B";
         o.user = "u";
         o.pass = "pw";
         o.server = "h:1";
       }),
       {}},
      {{"-nick", "A", "-nick", "B"},
       with([](Options& o) { o.nick = "B"; }),
       {}},
      {{"-ssl"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"--ssl"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"-ssl=true"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"-ssl=1"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"-ssl=t"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"-ssl=TRUE"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"-ssl=True"}, with([](Options& o) { o.ssl = true; }), {}},
      {{"-ssl", "-ssl=false"}, Options{}, {}},
      {{"-ssl", "-ssl=0"}, Options{}, {}},
      {{"-ssl", "-ssl=f"}, Options{}, {}},
      {{"-ssl", "-ssl=FALSE"}, Options{}, {}},
      {{"-ssl", "-ssl=False"}, Options{}, {}},
      // The boolean never takes the next argument as its value.
      {{"-ssl", "false"}, with([](Options& o) { o.ssl = true; }), {"false"}},
      {{"-nick", "A", "x", "-user", "B"},
       with([](Options& o) { o.nick = "A"; }),
       {"x", "-user", "B"}},
      {{"--", "-nick", "A"}, Options{}, {"-nick", "A"}},
      {{"-ssl", "--", "--"}, with([](Options& o) { o.ssl = true; }), {"--"}},
      {{"-", "-nick", "A"}, Options{}, {"-", "-nick", "A"}},
      {{"-nick", "A", ""}, with([](Options& o) { o.nick = "A"; }), {""}},
      {{"-dial-timeout", "500ms"},
       with([](Options& o) { o.dialTimeout = 500ms; }),
       {}},
      {{"--dial-timeout", "2m"},
       with([](Options& o) { o.dialTimeout = 2min; }),
       {}},
      {{"-dial-timeout=1.5s"},
       with([](Options& o) { o.dialTimeout = 1500ms; }),
       {}},
      {{"--dial-timeout=0"}, with([](Options& o) { o.dialTimeout = 0s; }), {}},
      {{"-ctcp-replies"}, with([](Options& o) { o.ctcpReplies = true; }), {}},
      {{"--ctcp-replies"}, with([](Options& o) { o.ctcpReplies = true; }), {}},
      {{"-ctcp-replies=true"},
       with([](Options& o) { o.ctcpReplies = true; }),
       {}},
      {{"-ctcp-replies", "-ctcp-replies=false"}, Options{}, {}},
      {{"-ctcp-replies", "-ctcp-replies=0"}, Options{}, {}},
      {{"-ctcp-replies", "false"},
       with([](Options& o) { o.ctcpReplies = true; }),
       {"false"}},
      {{"-sasl-user", "acct", "--sasl-pass=p w"},
       with([](Options& o) {
         // The space in the value survives, because arguments arrive already split and are not
         // split again.
         o.saslUser = "acct";
         o.saslPass = "p w";
       }),
       {}},
      {{"-sasl-external"}, with([](Options& o) { o.saslExternal = true; }), {}},
      {{"--sasl-external=false"}, Options{}, {}},
      {{"-cert", "c.pem", "-key=k.pem", "--cafile", "ca.pem"},
       with([](Options& o) {
         o.cert = "c.pem";
         o.key = "k.pem";
         o.cafile = "ca.pem";
       }),
       {}},
      {{"-skip-verify"}, with([](Options& o) { o.skipVerify = true; }), {}},
      {{"--skip-verify=1", "-skip-verify=f"}, Options{}, {}},
      {{"-reconnect"}, with([](Options& o) { o.reconnect = true; }), {}},
      {{"--reconnect"}, with([](Options& o) { o.reconnect = true; }), {}},
      {{"-reconnect=true"}, with([](Options& o) { o.reconnect = true; }), {}},
      {{"-reconnect", "-reconnect=false"}, Options{}, {}},
      {{"-reconnect", "no"},
       with([](Options& o) { o.reconnect = true; }),
       {"no"}},
      {{"-ping-timeout", "90s"},
       with([](Options& o) { o.pingTimeout = 90s; }),
       {}},
      {{"--ping-timeout=500ms"},
       with([](Options& o) { o.pingTimeout = 500ms; }),
       {}},
      {{"-ping-timeout", "2m"},
       with([](Options& o) { o.pingTimeout = 2min; }),
       {}},
      {{"-ping-timeout=0"}, Options{}, {}},
      {{"-reconnect", "-ping-timeout", "1m30s"},
       with([](Options& o) {
         // The compound duration 1m30s is 60 + 30 seconds, hence 90s. The boolean before it must
         // not swallow "-ping-timeout" as its value.
         o.reconnect = true;
         o.pingTimeout = 90s;
       }),
       {}},
      {{"-compact"}, with([](Options& o) { o.compact = true; }), {}},
      {{"--compact"}, with([](Options& o) { o.compact = true; }), {}},
      {{"-compact=true"}, with([](Options& o) { o.compact = true; }), {}},
      {{"--compact=1"}, with([](Options& o) { o.compact = true; }), {}},
      {{"-compact", "-compact=false"}, Options{}, {}},
      {{"-compact", "-compact=F"}, Options{}, {}},
      {{"-compact", "false"},
       with([](Options& o) { o.compact = true; }),
       {"false"}},
      {{"-compact", "-ssl", "-nick", "A"},
       with([](Options& o) {
         // Two booleans in a row followed by an option with a value: each boolean takes up exactly
         // one argument, so "A" still reaches nick.
         o.compact = true;
         o.ssl = true;
         o.nick = "A";
       }),
       {}},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the argument list is what identifies a failing one.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    // A failed parse leaves nothing worth comparing, so this ends the whole test, including the
    // cases not yet run, and prints the parser's own message.
    ASSERT_EQ(r.status, Status::kOk) << r.error;
    // Fields are compared one by one. A field added to Options goes unchecked in this table until
    // it gets a line here.
    EXPECT_EQ(r.options.nick, c.want.nick);
    EXPECT_EQ(r.options.alts, c.want.alts);
    EXPECT_EQ(r.options.user, c.want.user);
    EXPECT_EQ(r.options.pass, c.want.pass);
    EXPECT_EQ(r.options.server, c.want.server);
    EXPECT_EQ(r.options.ssl, c.want.ssl);
    EXPECT_EQ(r.options.dialTimeout, c.want.dialTimeout);
    EXPECT_EQ(r.options.ctcpReplies, c.want.ctcpReplies);
    EXPECT_EQ(r.options.saslUser, c.want.saslUser);
    EXPECT_EQ(r.options.saslPass, c.want.saslPass);
    EXPECT_EQ(r.options.saslExternal, c.want.saslExternal);
    EXPECT_EQ(r.options.cert, c.want.cert);
    EXPECT_EQ(r.options.key, c.want.key);
    EXPECT_EQ(r.options.cafile, c.want.cafile);
    EXPECT_EQ(r.options.skipVerify, c.want.skipVerify);
    EXPECT_EQ(r.options.reconnect, c.want.reconnect);
    EXPECT_EQ(r.options.pingTimeout, c.want.pingTimeout);
    EXPECT_EQ(r.options.compact, c.want.compact);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// Pins the defaults as literals. The table above cannot do this, because both its expected and its
// parsed values start from the same defaults, so a changed default would go unnoticed there.
TEST(ParseOptions, Defaults) {
  const Options o;
  EXPECT_EQ(o.nick, "Test");
  EXPECT_EQ(o.alts, "Test2,Test3,Test4,Test5");
  EXPECT_EQ(o.user, "test");
  EXPECT_EQ(o.pass, "");
  EXPECT_EQ(o.server, "localhost:6667");
  EXPECT_FALSE(o.ssl);
  EXPECT_EQ(o.dialTimeout, 30s);
  EXPECT_FALSE(o.ctcpReplies);
  EXPECT_EQ(o.saslUser, "");
  EXPECT_EQ(o.saslPass, "");
  EXPECT_FALSE(o.saslExternal);
  EXPECT_EQ(o.cert, "");
  EXPECT_EQ(o.key, "");
  EXPECT_EQ(o.cafile, "");
  EXPECT_FALSE(o.skipVerify);
  EXPECT_FALSE(o.reconnect);
  // Zero is the value that the usage text describes as never closing the connection.
  EXPECT_EQ(o.pingTimeout, 0s);
  EXPECT_FALSE(o.compact);
}

// Messages name the option with a single dash however it was typed, and without its value: "--x=1"
// is reported as "-x". Bad syntax is the exception and quotes the argument as given, as in
// "---nick". A help request ends parsing at once, so the unknown "-x" after "-h" is not reported.
TEST(ParseOptions, RejectsWithAMessageOrAsksForHelp) {
  struct Case {
    std::vector<std::string> args;
    Status status;
    // Stays empty for a help request, which is a status of its own and not an error.
    std::string error;
  };
  // An empty value is fine for a string option but not for a boolean or a duration, so "-ssl=" and
  // "-dial-timeout=" fail where "-nick=" passes. Durations need a unit unless they are zero: "30"
  // is refused although "0" is accepted.
  const std::vector<Case> cases = {
      {{"-h"}, Status::kHelp, ""},
      {{"--h"}, Status::kHelp, ""},
      {{"-help"}, Status::kHelp, ""},
      {{"--help"}, Status::kHelp, ""},
      {{"-nick", "A", "-h", "-x"}, Status::kHelp, ""},
      {{"-x"}, Status::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, Status::kError, "flag provided but not defined: -x"},
      // No abbreviations, and names are case-sensitive.
      {{"-ni", "A"}, Status::kError, "flag provided but not defined: -ni"},
      {{"-Nick", "A"}, Status::kError, "flag provided but not defined: -Nick"},
      {{"-nick"}, Status::kError, "flag needs an argument: -nick"},
      {{"-user", "u", "--server"},
       Status::kError,
       "flag needs an argument: -server"},
      {{"-ssl=yes"},
       Status::kError,
       "invalid boolean value \"yes\" for -ssl: parse error"},
      {{"-ssl="},
       Status::kError,
       "invalid boolean value \"\" for -ssl: parse error"},
      {{"-ctcp-replies=yes"},
       Status::kError,
       "invalid boolean value \"yes\" for -ctcp-replies: parse error"},
      {{"-compact=yes"},
       Status::kError,
       "invalid boolean value \"yes\" for -compact: parse error"},
      {{"--compact="},
       Status::kError,
       "invalid boolean value \"\" for -compact: parse error"},
      {{"---nick", "A"}, Status::kError, "bad flag syntax: ---nick"},
      {{"-=A"}, Status::kError, "bad flag syntax: -=A"},
      {{"-dial-timeout"},
       Status::kError,
       "flag needs an argument: -dial-timeout"},
      {{"-dial-timeout", "soon"},
       Status::kError,
       "invalid value \"soon\" for flag -dial-timeout: parse error"},
      {{"--dial-timeout=-1s"},
       Status::kError,
       "invalid value \"-1s\" for flag -dial-timeout: parse error"},
      {{"-dial-timeout="},
       Status::kError,
       "invalid value \"\" for flag -dial-timeout: parse error"},
      {{"-dial-timeout", "30"},
       Status::kError,
       "invalid value \"30\" for flag -dial-timeout: parse error"},
      {{"-sasl-external=maybe"},
       Status::kError,
       "invalid boolean value \"maybe\" for -sasl-external: parse error"},
      {{"-skip-verify=yes"},
       Status::kError,
       "invalid boolean value \"yes\" for -skip-verify: parse error"},
      {{"-sasl-user"}, Status::kError, "flag needs an argument: -sasl-user"},
      {{"-cert"}, Status::kError, "flag needs an argument: -cert"},
      {{"-ping-timeout"},
       Status::kError,
       "flag needs an argument: -ping-timeout"},
      {{"-ping-timeout", "soon"},
       Status::kError,
       "invalid value \"soon\" for flag -ping-timeout: parse error"},
      {{"-ping-timeout=-90s"},
       Status::kError,
       "invalid value \"-90s\" for flag -ping-timeout: parse error"},
      {{"-ping-timeout", "90"},
       Status::kError,
       "invalid value \"90\" for flag -ping-timeout: parse error"},
      {{"-reconnect=yes"},
       Status::kError,
       "invalid boolean value \"yes\" for -reconnect: parse error"},
  };
  // Both checks let the loop go on, so one run reports all the wrong cases. The options of a
  // failed parse are not examined.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
  }
}

// A default is shown only where it says something: empty strings, false booleans and the zero ping
// timeout have none. String defaults are quoted, the duration is not. A new option must be
// inserted at its alphabetical place in this text.
TEST(Usage, ListsEveryOptionAlphabeticallyWithNonEmptyDefaults) {
  // Adjacent literals join into one string, so only "\n" ends a line of output; the other breaks
  // just keep the source narrow.
  EXPECT_EQ(Usage(),
            "Usage of quillet:\n"
            "  -alts string\n"
            "    \tAlternative nicks to use (default "
            "\"Test2,Test3,Test4,Test5\")\n"
            "  -cafile string\n"
            "    \tPEM file of the authorities trusted instead of the "
            "system's\n"
            "  -cert string\n"
            "    \tPEM client certificate presented on TLS connections "
            "(CertFP)\n"
            "  -compact\n"
            "    \tPrint each event as one compact JSON document per line\n"
            "  -ctcp-replies\n"
            "    \tWhether to answer CTCP VERSION, PING, TIME and CLIENTINFO\n"
            "  -dial-timeout duration\n"
            "    \tHow long connecting to the server may take (default 30s)\n"
            "  -key string\n"
            "    \tPEM private key of -cert, when it is not in the -cert file\n"
            "  -nick string\n"
            "    \tThe client nick (default \"Test\")\n"
            "  -pass string\n"
            "    \tThe server password\n"
            "  -ping-timeout duration\n"
            "    \tClose the connection when nothing arrives for this long, "
            "pinging the server at half of it (0: never)\n"
            "  -reconnect\n"
            "    \tReconnect after a lost connection\n"
            "  -sasl-external\n"
            "    \tAuthenticate with SASL EXTERNAL (the client certificate)\n"
            "  -sasl-pass string\n"
            "    \tThe SASL PLAIN password\n"
            "  -sasl-user string\n"
            "    \tAuthenticate with SASL PLAIN as this user\n"
            "  -server string\n"
            "    \tThe server to connect to (default \"localhost:6667\")\n"
            "  -skip-verify\n"
            "    \tAccept any server certificate\n"
            "  -ssl\n"
            "    \tWether to connect securely\n"
            "  -user string\n"
            "    \tThe client user/ident (default \"test\")\n");
}

// A duration is a sum of number and unit pairs, where a number may have a fraction and may lack
// digits on one side of the point. For example, 2m30.25s is 120000 + 30250 = 150250 ms.
// Microseconds may be written with "u", the micro sign or the Greek mu, which are different
// characters.
TEST(ParseDuration, AcceptsNumbersWithUnits) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  // The last entry is the largest whole number of hours that fits: a signed 64-bit count of
  // nanoseconds ends at about 2562047.79 hours.
  const std::vector<Case> cases = {
      {"0", 0s},
      {"+0", 0s},
      {"0s", 0s},
      {"30s", 30s},
      {"+30s", 30s},
      {"500ms", 500ms},
      {"2m", 2min},
      {"1h", 1h},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"2m30.25s", 150250ms},
      {"1h2m3s", 1h + 2min + 3s},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\u00b5s", 7us},
      {"7\u03bcs", 7us},
      {"1.000000001s", 1000000001ns},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    const auto got = ParseDuration(c.in);
    // Must come before the dereference below, since a rejected input yields no value to read.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A minus sign is refused even for zero, while "+0" is valid. Units are case-sensitive, and spaces
// and exponents are not allowed. The last two inputs lie just past the range: 2562048h is one hour
// above the largest accepted whole hour, and 9223372036854775808ns is 2^63, one more than a signed
// 64-bit count can hold.
TEST(ParseDuration, RejectsEverythingElse) {
  for (const char* in : {"",         "+",
                         "30",       "s",
                         ".s",       ".",
                         "abc",      "1x",
                         "1.2.3s",   "-1s",
                         "-0",       " 1s",
                         "1s ",      "1 s",
                         "1S",       "1sec",
                         "1e3s",     "9999999999999h",
                         "2562048h", "9223372036854775808ns"}) {
    EXPECT_FALSE(ParseDuration(in)) << in;
  }
}

// From a minute up, the smaller units are written even when zero, so 2min gives "2m0s" and 1h
// gives "1h0m0s". Below a second the largest unit that fits is used with a fraction, so 1250us
// gives "1.25ms". Zero is written in seconds.
TEST(FormatDuration, ShortForms) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0s, "0s"},        {30s, "30s"},   {90s, "1m30s"}, {1500ms, "1.5s"},
      {500ms, "500ms"},  {2min, "2m0s"}, {1h, "1h0m0s"}, {1h + 5s, "1h0m5s"},
      {7us, "7\u00b5s"}, {12ns, "12ns"}, {-2s, "-2s"},   {1250us, "1.25ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  }
}

// There is one piece more than there are commas, so "a,,b," gives four pieces, two of them empty,
// and an empty input gives one empty piece. Spaces are not trimmed.
TEST(SplitAlternatives, KeepsEveryPieceAsItIs) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Test2,Test3,Test4,Test5", {"Test2", "Test3", "Test4", "Test5"}},
      {"", {""}},
      {"a", {"a"}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {" a , b", {" a ", " b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitAlternatives(c.in), c.want) << c.in;
  }
}

// Besides the copied fields, this checks that settings without a matching option, such as RealName
// and SendRate, stay empty or zero.
TEST(MakeConfig, CopiesTheOptionsAndLeavesTheRestUnset) {
  Options o;
  o.nick = "N";
  o.user = "U";
  o.alts = "A,,B";
  o.pass = "P";
  o.server = "example.org:6697";
  o.ssl = true;
  const irc::Config c = MakeConfig(o);
  EXPECT_EQ(c.Nick, "N");
  EXPECT_EQ(c.User, "U");
  // The empty piece between the two commas is passed on to the configuration, not dropped.
  EXPECT_EQ(c.Alternatives, (std::vector<std::string>{"A", "", "B"}));
  EXPECT_EQ(c.Password, "P");
  EXPECT_EQ(c.RealName, "");
  EXPECT_FALSE(c.SkipSSLVerification);
  EXPECT_EQ(c.SendRate, 0);
  EXPECT_EQ(c.DialTimeout, 30s);
  EXPECT_EQ(c.WriteTimeout, 0s);
  EXPECT_FALSE(c.CTCPReplies);
  EXPECT_EQ(c.Version, "");
  // The configuration made earlier is a separate value, so this edit shows up only in a fresh
  // MakeConfig call. The checks on c further down still describe the first conversion.
  o.dialTimeout = 250ms;
  EXPECT_EQ(MakeConfig(o).DialTimeout, 250ms);
  o.ctcpReplies = true;
  EXPECT_TRUE(MakeConfig(o).CTCPReplies);
  EXPECT_EQ(c.SASLUser, "");
  EXPECT_FALSE(c.SASLExternal);
  EXPECT_EQ(c.TLSCertFile, "");
}

// Each string has a distinct value, so two fields copied into each other's place, such as the
// certificate and the key, would be noticed.
TEST(MakeConfig, CopiesSaslAndTlsSettings) {
  Options o;
  o.saslUser = "acct";
  o.saslPass = "pw";
  o.saslExternal = true;
  o.cert = "c.pem";
  o.key = "k.pem";
  o.cafile = "ca.pem";
  o.skipVerify = true;
  const irc::Config c = MakeConfig(o);
  EXPECT_EQ(c.SASLUser, "acct");
  EXPECT_EQ(c.SASLPassword, "pw");
  EXPECT_TRUE(c.SASLExternal);
  EXPECT_EQ(c.TLSCertFile, "c.pem");
  EXPECT_EQ(c.TLSKeyFile, "k.pem");
  EXPECT_EQ(c.TLSCAFile, "ca.pem");
  EXPECT_TRUE(c.SkipSSLVerification);
  // Neither option has been set yet, so these two check that the defaults carry over before the
  // values are changed below.
  EXPECT_FALSE(c.Reconnect);
  EXPECT_EQ(c.PingTimeout, 0s);
  o.dialTimeout = 250ms;
  EXPECT_EQ(MakeConfig(o).DialTimeout, 250ms);
  o.reconnect = true;
  o.pingTimeout = 90s;
  EXPECT_TRUE(MakeConfig(o).Reconnect);
  EXPECT_EQ(MakeConfig(o).PingTimeout, 90s);
}

}  // namespace
}  // namespace quillet
