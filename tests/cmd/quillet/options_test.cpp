#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet {
namespace {

using Status = ParseResult::Status;

struct OkCase {
  std::vector<std::string> args;
  Options want;
  std::vector<std::string> rest;
};

Options with(void (*edit)(Options&)) {
  Options o;
  edit(o);
  return o;
}

TEST(ParseOptions, AcceptsEveryForm) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    ASSERT_EQ(r.status, Status::kOk) << r.error;
    EXPECT_EQ(r.options.nick, c.want.nick);
    EXPECT_EQ(r.options.alts, c.want.alts);
    EXPECT_EQ(r.options.user, c.want.user);
    EXPECT_EQ(r.options.pass, c.want.pass);
    EXPECT_EQ(r.options.server, c.want.server);
    EXPECT_EQ(r.options.ssl, c.want.ssl);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(ParseOptions, Defaults) {
  const Options o;
  EXPECT_EQ(o.nick, "Test");
  EXPECT_EQ(o.alts, "Test2,Test3,Test4,Test5");
  EXPECT_EQ(o.user, "test");
  EXPECT_EQ(o.pass, "");
  EXPECT_EQ(o.server, "localhost:6667");
  EXPECT_FALSE(o.ssl);
}

TEST(ParseOptions, RejectsWithAMessageOrAsksForHelp) {
  struct Case {
    std::vector<std::string> args;
    Status status;
    std::string error;
  };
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
      {{"---nick", "A"}, Status::kError, "bad flag syntax: ---nick"},
      {{"-=A"}, Status::kError, "bad flag syntax: -=A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseResult r = ParseOptions(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Usage, ListsEveryOptionAlphabeticallyWithNonEmptyDefaults) {
  EXPECT_EQ(Usage(),
            "Usage of quillet:\n"
            "  -alts string\n"
            "    \tAlternative nicks to use (default "
            "\"Test2,Test3,Test4,Test5\")\n"
            "  -nick string\n"
            "    \tThe client nick (default \"Test\")\n"
            "  -pass string\n"
            "    \tThe server password\n"
            "  -server string\n"
            "    \tThe server to connect to (default \"localhost:6667\")\n"
            "  -ssl\n"
            "    \tWether to connect securely\n"
            "  -user string\n"
            "    \tThe client user/ident (default \"test\")\n");
}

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
  EXPECT_EQ(c.Alternatives, (std::vector<std::string>{"A", "", "B"}));
  EXPECT_EQ(c.Password, "P");
  EXPECT_EQ(c.RealName, "");
  EXPECT_FALSE(c.SkipSSLVerification);
  EXPECT_EQ(c.SendRate, 0);
}

}  // namespace
}  // namespace quillet
