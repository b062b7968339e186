/*
 * Checks how ParsePacket turns one line into an event, and that an event which held another line
 * gives the same result as a new one. Tables pair lines with the fields or the error they must
 * give; loops build lines of many lengths and the expected fields beside them. Several tests parse
 * the same line into a fresh and a used event. ReuseLines supplies the lines for the tests that
 * pair old content with new, within one thread and across two, and ExpectSameParse compares the
 * outcomes.
 */
#include "irc/event_packet.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/event_access.hpp"
#include "irc/error.hpp"

namespace irc {
namespace {

// The rows are filled by position, so a change in the order of these members shifts the values in
// the table.
struct PacketRow {
  std::string line;
  std::string kind;
  std::string verb;
  std::string name;
  std::string nick;
  std::string user;
  std::string host;
  // Holds the parameters before the trailing one; what follows " :" is expected in text instead.
  std::vector<std::string> args;
  std::string text;
  StringMap tags;
};

TEST(ParsePacketTest, Fields) {
  // In tag values \s stands for a space, \: for a semicolon and a double backslash for one, so
  // x\sy\:z\\w becomes "x y;z\w". A backslash before another letter, as in \q, or at the very end
  // stays. Keys are not unescaped: a\s remains a\s. Doubled spaces are not merged either: "CMD  a"
  // has an empty first argument, and a line that starts with a space has an empty verb. A source
  // without "!" is all nick, even with an "@" in it.
  const PacketRow rows[] = {
      {"PING :abc", "packet", "PING", "packet.ping", "", "", "", {}, "abc", {}},
      {":nick!user@host PRIVMSG #chan :hello :) bye",
       "packet",
       "PRIVMSG",
       "packet.privmsg",
       "nick",
       "user",
       "host",
       {"#chan"},
       "hello :) bye",
       {}},
      {":server 001 me :Welcome",
       "packet",
       "001",
       "packet.001",
       "server",
       "",
       "",
       {"me"},
       "Welcome",
       {}},
      {"@account=bob;flag :n!u@h PRIVMSG #c :hi",
       "packet",
       "PRIVMSG",
       "packet.privmsg",
       "n",
       "u",
       "h",
       {"#c"},
       "hi",
       {{"account", "bob"}, {"flag", ""}}},
      {"@a=x\\sy\\:z\\\\w;b=end\\ :s X",
       "packet",
       "X",
       "packet.x",
       "s",
       "",
       "",
       {},
       "",
       {{"a", "x y;z\\w"}, {"b", "end\\"}}},
      {"@a=\\r\\n\\q\\\\s;a\\s=1 X",
       "packet",
       "X",
       "packet.x",
       "",
       "",
       "",
       {},
       "",
       {{"a", "\r\n\\q\\s"}, {"a\\s", "1"}}},
      // Empty tokens, a repeated key, an empty value, "=" inside a value.
      {"@;k=1;k=2;e=;v=a=b X",
       "packet",
       "X",
       "packet.x",
       "",
       "",
       "",
       {},
       "",
       {{"", ""}, {"k", "2"}, {"e", ""}, {"v", "a=b"}}},
      {"@ X", "packet", "X", "packet.x", "", "", "", {}, "", {{"", ""}}},
      {":n!u@h PRIVMSG #c :\x01"
       "ACTION waves\x01",
       "ctcp",
       "ACTION",
       "ctcp.action",
       "n",
       "u",
       "h",
       {"#c"},
       "waves",
       {}},
      {":n!u@h NOTICE me :\x01VERSION x 1.0\x01",
       "ctcp-reply",
       "VERSION",
       "ctcp-reply.version",
       "n",
       "u",
       "h",
       {"me"},
       "x 1.0",
       {}},
      {":n!u@h PRIVMSG #c :\x01PING\x01",
       "ctcp",
       "PING",
       "ctcp.ping",
       "n",
       "u",
       "h",
       {"#c"},
       "",
       {}},
      // Without the closing delimiter; a third 0x01 stays.
      {"PRIVMSG #c :\x01"
       "ACTION x",
       "ctcp",
       "ACTION",
       "ctcp.action",
       "",
       "",
       "",
       {"#c"},
       "x",
       {}},
      {"PRIVMSG #c :\x01"
       "A\x01 b\x01",
       "ctcp",
       "A",
       "ctcp.a",
       "",
       "",
       "",
       {"#c"},
       "b\x01",
       {}},
      // The second delimiter may stand inside the command word.
      {"PRIVMSG #c :\x01"
       "AC\x01TION x",
       "ctcp",
       "ACTION",
       "ctcp.action",
       "",
       "",
       "",
       {"#c"},
       "x",
       {}},
      {"PRIVMSG #c :\x01", "ctcp", "", "ctcp.", "", "", "", {"#c"}, "", {}},
      {"privmsg #c :\x01"
       "ACTION x",
       "packet",
       "privmsg",
       "packet.privmsg",
       "",
       "",
       "",
       {"#c"},
       "\x01"
       "ACTION x",
       {}},
      {"PRIVMSG #c :x\x01y\x01",
       "packet",
       "PRIVMSG",
       "packet.privmsg",
       "",
       "",
       "",
       {"#c"},
       "x\x01y\x01",
       {}},
      {":n!u@h@x CMD",
       "packet",
       "CMD",
       "packet.cmd",
       "n",
       "u",
       "h",
       {},
       "",
       {}},
      {":n!u@h!z CMD",
       "packet",
       "CMD",
       "packet.cmd",
       "n",
       "u",
       "h",
       {},
       "",
       {}},
      {":n!@ CMD", "packet", "CMD", "packet.cmd", "n", "", "", {}, "", {}},
      {":a@b CMD", "packet", "CMD", "packet.cmd", "a@b", "", "", {}, "", {}},
      {"CMD  a", "packet", "CMD", "packet.cmd", "", "", "", {"", "a"}, "", {}},
      {"CMD a ", "packet", "CMD", "packet.cmd", "", "", "", {"a", ""}, "", {}},
      {":nick ", "packet", "", "packet.", "nick", "", "", {}, "", {}},
      {" X", "packet", "", "packet.", "", "", "", {"X"}, "", {}},
      {"CMD a b c d e f",
       "packet",
       "CMD",
       "packet.cmd",
       "",
       "",
       "",
       {"a", "b", "c", "d", "e", "f"},
       "",
       {}},
      {"CMD a :", "packet", "CMD", "packet.cmd", "", "", "", {"a"}, "", {}},
      {"CMD a :b :c  ",
       "packet",
       "CMD",
       "packet.cmd",
       "",
       "",
       "",
       {"a"},
       "b :c  ",
       {}},
      {"CMD :", "packet", "CMD", "packet.cmd", "", "", "", {}, "", {}},
      // Only a space before the colon starts the trailing parameter.
      {"CMD a:b :c",
       "packet",
       "CMD",
       "packet.cmd",
       "",
       "",
       "",
       {"a:b"},
       "c",
       {}},
      {":s :x", "packet", ":x", "packet.:x", "s", "", "", {}, "", {}},
      // Unicode simple lower-casing of the verb; the verb keeps its case.
      {"\xC3\x84Rger x",
       "packet",
       "\xC3\x84Rger",
       "packet.\xC3\xA4rger",
       "",
       "",
       "",
       {"x"},
       "",
       {}},
      {"A\xFF"
       "B",
       "packet",
       "A\xFF"
       "B",
       "packet.a\xFF"
       "b",
       "",
       "",
       "",
       {},
       "",
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    Event e;
    // Stops the whole test, since the fields of a refused line have nothing to be compared with.
    ASSERT_FALSE(ParsePacket(r.line, e));
    EXPECT_EQ(e.Kind(), r.kind);
    EXPECT_EQ(e.Verb(), r.verb);
    EXPECT_EQ(e.Name(), r.name);
    EXPECT_EQ(e.Nick, r.nick);
    EXPECT_EQ(e.User, r.user);
    EXPECT_EQ(e.Host, r.host);
    EXPECT_EQ(e.Args, r.args);
    EXPECT_EQ(e.Text, r.text);
    EXPECT_EQ(e.Tags, r.tags);
    // Parsing alone fills neither of these, whatever the line.
    EXPECT_TRUE(e.RenderTags.empty());
    EXPECT_TRUE(e.Targets().empty());
  }
}

// The name lower-cases an ASCII verb of any length; a verb with other
// bytes is lowered as text. One event parses every row in turn, so the name
// changes length in both directions and follows a ctcp or an input event.
TEST(ParsePacketTest, NamesOfEveryVerbLength) {
  struct NameRow {
    std::string line;
    std::string name;
  };
  // The word has 31 letters, so the rows that add Q and QR reach 32 and 33 and cover both sides of
  // 32.
  const std::string v31 = "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdE";
  std::string l31 = v31;
  // tolower is given ASCII letters only, so the signedness of char does not matter here.
  for (char& c : l31) c = static_cast<char>(std::tolower(c));
  const NameRow rows[] = {
      {"PING x", "packet.ping"},
      {":n!u@h " + v31 + " x", "packet." + l31},
      {":n!u@h " + v31 + "Q x", "packet." + l31 + "q"},
      {":n!u@h " + v31 + "QR x", "packet." + l31 + "qr"},
      {"X", "packet.x"},
      {":n!u@h PRIVMSG #c :\x01"
       "ACTION waves\x01",
       "ctcp.action"},
      {":n!u@h PRIVMSG #c :hi", "packet.privmsg"},
      {"\xc3\x89T\xc3\x89 x", "packet.\xc3\xa9t\xc3\xa9"},
      {v31 + "\xc3\x89 x", "packet." + l31 + "\xc3\xa9"},
      {"Pr\x7fvmsg x", "packet.pr\x7fvmsg"},
      {"PRIVMSG #c :x", "packet.privmsg"},
  };
  // Starts with another kind but a verb that a later row uses, so the first parse has to replace
  // the kind as well as the verb.
  Event reused = NewEvent("input", "PRIVMSG");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    // Each row goes through a new event too, which tells a wrong lower-casing from something left
    // over by the previous row.
    Event fresh;
    ASSERT_FALSE(ParsePacket(r.line, fresh));
    EXPECT_EQ(fresh.Name(), r.name);
    ASSERT_FALSE(ParsePacket(r.line, reused));
    EXPECT_EQ(reused.Name(), r.name);
  }
}

// Verbs of every length up to past the longest lowered inline, made of the
// letters and the bytes next to them, and with a non-ASCII letter last.
TEST(ParsePacketTest, LowersVerbsOfEveryLength) {
  // '@' and '[' stand next to 'A' and 'Z', '`' and '{' next to 'a' and 'z'. A range check that is
  // off by one would change one of them.
  const std::string cycle = "@AZ[`az{MmQq09";
  Event reused;
  for (std::size_t n = 1; n <= 34; ++n) {
    std::string verb;
    std::string lower;
    for (std::size_t i = 0; i < n; ++i) {
      // The step 5 has no common factor with the 14 characters, so any 14 positions in a row use
      // each of them once. Adding n moves the start: n = 1 begins with 'A', n = 2 with 'Z'.
      const char c = cycle[(i * 5 + n) % cycle.size()];
      verb += c;
      // Lowered by hand for ASCII only, independent of the locale and of the code under test.
      lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The accented form ends in the two bytes of a capital E with acute, which must come out as
    // the small letter: C3 89 becomes C3 A9.
    for (const bool accented : {false, true}) {
      const std::string v = accented ? verb + "\xc3\x89" : verb;
      const std::string want =
          "packet." + (accented ? lower + "\xc3\xa9" : lower);
      SCOPED_TRACE(v);
      Event fresh;
      ASSERT_FALSE(ParsePacket(":n!u@h " + v + " x", fresh));
      EXPECT_EQ(fresh.Name(), want);
      EXPECT_EQ(fresh.Verb(), v);
      // A different source from the line above; the name must depend on the verb alone.
      ASSERT_FALSE(ParsePacket(":s " + v + " x", reused));
      EXPECT_EQ(reused.Name(), want);
    }
  }
}

// A field written over one of the same length takes every byte of the new
// one, at each length around the sizes copied in pieces.
TEST(ParsePacketTest, FieldsOverFieldsOfTheSameLength) {
  Event e;
  for (std::size_t n = 1; n <= 40; ++n) {
    // The second pass writes a word of the same length in which each byte differs: for n = 3,
    // "abc" is followed by "ABC". A byte that was not copied would show as a small letter.
    for (char base : {'a', 'A'}) {
      std::string word;
      for (std::size_t i = 0; i < n; ++i) {
        word += static_cast<char>(base + static_cast<char>(i % 26));
      }
      const std::string line =
          ":" + word + "!" + word + "@" + word + " CMD " + word + " :" + word;
      SCOPED_TRACE(line);
      ASSERT_FALSE(ParsePacket(line, e));
      EXPECT_EQ(e.Nick, word);
      EXPECT_EQ(e.User, word);
      EXPECT_EQ(e.Host, word);
      // Must be fatal, because the next line reads the first element.
      ASSERT_EQ(e.Args.size(), 1U);
      EXPECT_EQ(e.Args[0], word);
      EXPECT_EQ(e.Text, word);
    }
  }
}

// A field written over one that was longer or shorter takes exactly the new
// bytes, for every pair of lengths around the sizes copied in pieces and the
// capacity of a short string.
TEST(ParsePacketTest, FieldsOverLongerAndShorterFields) {
  // The values sit on both sides of 4, 8, 16 and 32, and 15 is the most libstdc++ keeps inside a
  // string object. Pairs of equal lengths are included.
  const std::size_t lengths[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 100};
  // Puts the same word into a tag value, the nick, user and host, one argument and the text, so
  // one line tests all of them with the same length.
  const auto lineOf = [](std::size_t n, char c) {
    const std::string w(n, c);
    return "@k=" + w + " :" + w + "!" + w + "@" + w + " CMD " + w + " :" + w;
  };
  for (const std::size_t before : lengths) {
    for (const std::size_t after : lengths) {
      // A new event for each pair makes sure that its strings were last written with exactly the
      // length before. The letters differ, so an old byte that remains shows up as an 'a'.
      Event used;
      ASSERT_FALSE(ParsePacket(lineOf(before, 'a'), used));
      const std::string line = lineOf(after, 'b');
      SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after));
      ASSERT_FALSE(ParsePacket(line, used));
      const std::string w(after, 'b');
      EXPECT_EQ(used.Nick, w);
      EXPECT_EQ(used.User, w);
      EXPECT_EQ(used.Host, w);
      EXPECT_EQ(used.Args, std::vector<std::string>{w});
      EXPECT_EQ(used.Text, w);
      EXPECT_EQ(used.Tags, (StringMap{{"k", w}}));
    }
  }
}

struct ErrorRow {
  std::string line;
  Errc err;
  std::string message;
};

TEST(ParsePacketTest, Errors) {
  // Close neighbours get different codes. "@a=b" ends inside the tag block and is incomplete,
  // while "@a=b " has the space that ends the block and lacks only a command. A "!" in the source
  // demands an "@" after it, and a second "!" before that "@" is refused.
  const ErrorRow rows[] = {
      {"", Errc::kEmptyLine, "irc: empty line"},
      {"@a=b", Errc::kIncompletePacket, "irc: incomplete packet"},
      {"@", Errc::kIncompletePacket, "irc: incomplete packet"},
      {":nick", Errc::kIncompletePrefix, "ParsePacket: incomplete packet"},
      {"@a=b :nick", Errc::kIncompletePrefix, "ParsePacket: incomplete packet"},
      {":a!b PRIVMSG x", Errc::kInvalidUserHost,
       "ParsePacket: invalid user@host format"},
      {":a!b!c@d X", Errc::kInvalidUserHost,
       "ParsePacket: invalid user@host format"},
      {":a! X", Errc::kInvalidUserHost,
       "ParsePacket: invalid user@host format"},
      {"@a=b ", Errc::kMissingCommand, "irc: tag block without a command"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    Event e;
    const std::error_code ec = ParsePacket(r.line, e);
    EXPECT_EQ(ec, make_error_code(r.err));
    // The texts are checked as well as the codes, so rewording a message in the library breaks
    // this test.
    EXPECT_EQ(ec.message(), r.message);
  }
}

// The least a Target must implement; it serves only as something to attach, and handling an event
// does nothing.
class NullTarget : public Target {
 public:
  void Handle(Event&, Client&) override {}
  std::string Kind() const override { return "query"; }
  std::string Name() const override { return "x"; }
};

TEST(ParsePacketTest, ReusedEventKeepsNothingOfItsPast) {
  Event e;
  // Fills tags, source and arguments and makes the event a ctcp one. The lines after it set what a
  // parse does not fill by itself: render tags, both flags and a target.
  ASSERT_FALSE(ParsePacket("@a=1 :n!u@h PRIVMSG #c :\x01X y\x01", e));
  e.RenderTags["prefixedNick"] = "@n";
  e.PreventDefault();
  e.SetHidden(true);
  internal::EventAccess::Attach(e, std::make_shared<NullTarget>(), "id");
  // This line has no tags, source or arguments of its own, so whatever is found in those fields
  // below would come from the first parse.
  ASSERT_FALSE(ParsePacket("PING :z", e));
  EXPECT_EQ(e.Name(), "packet.ping");
  EXPECT_EQ(e.Kind(), "packet");
  EXPECT_TRUE(e.Tags.empty());
  EXPECT_TRUE(e.RenderTags.empty());
  EXPECT_TRUE(e.Nick.empty() && e.User.empty() && e.Host.empty());
  EXPECT_TRUE(e.Args.empty());
  EXPECT_EQ(e.Text, "z");
  EXPECT_TRUE(e.Targets().empty());
  EXPECT_FALSE(e.DefaultPrevented());
  EXPECT_FALSE(e.Hidden());
}

TEST(ParsePacketTest, StampsTheTimeOfParsing) {
  // Taken before the parse, so the stamp must lie between this reading and the one in the last
  // check.
  const auto before = std::chrono::system_clock::now();
  Event e;
  ASSERT_FALSE(ParsePacket("PING :x", e));
  EXPECT_GE(e.Time.utc, before);
  EXPECT_LE(e.Time.utc, std::chrono::system_clock::now());
}

// Lines whose fields differ in every way a parse into a used event could
// leave behind: tags added, dropped, repeated and escaped, sources with and
// without user and host, argument counts, CTCP, failures.
const std::vector<std::string>& ReuseLines() {
  // Built once on the first call and kept for the whole run, so the returned reference stays
  // valid, in other threads too.
  static const std::vector<std::string> lines = [] {
    // Kept as a separate string because a hex escape takes every hex digit that follows:
    // "\x01ACTION" in one literal would read the A and C as part of the number.
    const std::string ctcp = "\x01";
    std::vector<std::string> v = {
        std::string("@time=2026-12-20T10:00:00.000Z;account=bob ") +
            ":bob!~b@host PRIVMSG #chan :hello there",
        std::string("@account=alice;time=2026-12-20T10:00:01.5Z ") +
            ":alice!a@h PRIVMSG #chan :hi",
        std::string("@time=x;time=y;a;=v;b=\\s\\:\\\\\\ ") +
            ":n!u@h NOTICE #c :" + ctcp + "VERSION x 1.0" + ctcp,
        "@msgid=abc :irc.example.net 353 me = #chan :@alice +bob",
        "@ X",
        "@a;;a=2 CMD  a ",
        ":nick!user@host@x PRIVMSG #chan :" + ctcp + "ACTION waves" + ctcp,
        ":server 001 me :Welcome",
        "PING :irc.example.net",
        "CMD a b c d e f g h :trailing text with : colons",
        ":a!b!c@d X",
        "@a=b",
        "@a=b ",
        ":nick",
        "",
        ":n!u@h PRIVMSG #c :\xc3\x89T\xc3\x89",
        "@z=1 :n!u@h \xc3\x89T\xc3\x89 x",
    };
    // More tokens than are sorted, in a short block and in a long one.
    v.push_back("@a;b;c;d;e;f;g;h;i;j;k;l;m;n;o;p;q;r=1;a=2 :n!u@h X y");
    // A block of 64 bytes that ends in a ";", and one of 65.
    v.push_back("@k=" + std::string(59, 'v') + ";z=; CMD");
    v.push_back("@k=" + std::string(60, 'v') + ";z=; CMD");
    std::string many = "@";
    // The remainder makes the last three keys repeat the first three. For example k0 is given 0
    // and then 17, and a later value replaces the earlier one.
    for (int i = 0; i < 20; ++i) {
      many += "k" + std::to_string(i % 17) + "=" + std::to_string(i) + ";";
    }
    many += "last :n!u@h PRIVMSG #c :many tags";
    v.push_back(many);
    return v;
  }();
  return lines;
}

// The time is left out, since each parse stamps its own. Render tags and targets are required to
// be empty rather than equal, because no line can set them.
void ExpectSameParse(const Event& got, const Event& want) {
  EXPECT_EQ(got.Kind(), want.Kind());
  EXPECT_EQ(got.Verb(), want.Verb());
  EXPECT_EQ(got.Name(), want.Name());
  EXPECT_EQ(got.Nick, want.Nick);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Args, want.Args);
  EXPECT_EQ(got.Text, want.Text);
  EXPECT_EQ(got.Tags, want.Tags);
  EXPECT_TRUE(got.RenderTags.empty());
  EXPECT_TRUE(got.Targets().empty());
}

// An event that held any line parses the next one exactly as a new event
// does, and a line that fails leaves nothing for the one after it.
TEST(ParsePacketTest, AUsedEventParsesEveryLineAsANewOne) {
  // Goes through all ordered pairs, a line after itself included, so each line is parsed over the
  // remains of each other one.
  for (const std::string& before : ReuseLines()) {
    for (const std::string& line : ReuseLines()) {
      SCOPED_TRACE("after [" + before + "]: [" + line + "]");
      Event fresh;
      // The result of the fresh event is the standard, error or not; the test needs no table of
      // expected fields.
      const std::error_code want = ParsePacket(line, fresh);
      Event used;
      (void)ParsePacket(before, used);
      // Set by hand because a parse never adds render tags, so only this shows whether they are
      // cleared.
      used.RenderTags["prefixedNick"] = "@x";
      EXPECT_EQ(ParsePacket(line, used), want);
      // After a refused line only the error codes are compared; the fields it leaves in the event
      // are not looked at.
      if (!want) ExpectSameParse(used, fresh);
    }
  }
}

// Tags kept on one thread and parsed on another come out the same.
TEST(ParsePacketTest, EventsMovedBetweenThreadsParseAsNewOnes) {
  // Sized before the threads start and not resized later, so the references to its elements stay
  // valid. The call also builds the shared lines while there is only one thread.
  std::vector<Event> events(ReuseLines().size());
  std::thread first([&events] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      (void)ParsePacket(ReuseLines()[i], events[i]);
    }
  });
  // The first thread must have ended before the second starts, since both write the same events
  // without a lock.
  first.join();
  std::thread second([&events] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Lines are taken from the end, so the event that held the first line now gets the last one.
      const std::string& line = ReuseLines()[events.size() - 1 - i];
      Event fresh;
      const std::error_code want = ParsePacket(line, fresh);
      EXPECT_EQ(ParsePacket(line, events[i]), want) << line;
      if (!want) ExpectSameParse(events[i], fresh);
    }
  });
  second.join();
}

// The lengths around the 16-byte steps of the scan: every separator is found
// wherever it falls.
TEST(ParsePacketTest, FieldsAtEveryOffset) {
  // Pads from 0 to 39 move the first "=" from index 2 to 41, across more than two steps of 16
  // bytes, and the later separators move further still.
  for (std::size_t pad = 0; pad < 40; ++pad) {
    const std::string word(pad, 'w');
    // The letter in front of the padding keeps each field non-empty when pad is 0 and gives it a
    // start of its own, so fields that were swapped would be noticed.
    const std::string line = "@k" + word + "=v" + word + ";t :n" + word + "!u" +
                             word + "@h" + word + " CMD" + word + " a" + word +
                             " :x" + word;
    SCOPED_TRACE(line);
    Event e;
    ASSERT_FALSE(ParsePacket(line, e));
    EXPECT_EQ(e.Tags, (StringMap{{"k" + word, "v" + word}, {"t", ""}}));
    EXPECT_EQ(e.Nick, "n" + word);
    EXPECT_EQ(e.User, "u" + word);
    EXPECT_EQ(e.Host, "h" + word);
    EXPECT_EQ(e.Verb(), "CMD" + word);
    EXPECT_EQ(e.Args, std::vector<std::string>{"a" + word});
    EXPECT_EQ(e.Text, "x" + word);
    // Without any separator the verb must end with the line itself. The event still holds the
    // fields of the longer line, which have to disappear.
    const std::string bare = "CMD" + word;
    ASSERT_FALSE(ParsePacket(bare, e));
    EXPECT_EQ(e.Verb(), bare);
    EXPECT_TRUE(e.Args.empty() && e.Tags.empty() && e.Nick.empty());
  }
}

}  // namespace
}  // namespace irc
