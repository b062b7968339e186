// The splitter of long message text: where the parts end, what one relayed
// line holds, and the frame made from the client's identity and 005.
#include "internal/split.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irc/isupport/isupport.hpp"

namespace irc::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the views into owned strings, so that a result can be compared with the string lists in
// the tables.
std::vector<std::string> strings(const std::vector<std::string_view>& parts) {
  return {parts.begin(), parts.end()};
}

// With a room of 10, a part may end early only after a space among its last two bytes. In
// "abcdefgh ijklmn" the space is byte 9, so the first part is "abcdefgh " and the next starts at
// "i". In "abc defghijklmn" the space is byte 4, which would waste too much room, so the cut stays
// at 10 bytes. A cut inside a multi-byte sequence moves back to its lead byte, unless that would
// leave the part empty.
TEST(SplitText, CutsWhereTheRulesSay) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t room;
    std::vector<std::string> parts;
  };
  // Offsets in the rows are chosen around byte 10. In "five continuation bytes" the lead F0 is
  // byte 7 and announces three more, bytes 8 to 10, so the cut at 10 stands and the two surplus
  // bytes open the next part.
  const std::vector<Case> cases = {
      {"empty", "", 10, {}},
      {"short", "hello", 10, {"hello"}},
      {"exact fit", "0123456789", 10, {"0123456789"}},
      {"one byte over", "0123456789a", 10, {"0123456789", "a"}},
      {"ascii without space",
       "abcdefghijklmnopqrstuvwxy",
       10,
       {"abcdefghij", "klmnopqrst", "uvwxy"}},
      // The space stays at the end of the first part.
      {"space in the last fifth",
       "abcdefgh ijklmn",
       10,
       {"abcdefgh ", "ijklmn"}},
      {"space as the last byte", "abcdefghi jkl", 10, {"abcdefghi ", "jkl"}},
      {"space outside the last fifth",
       "abc defghijklmn",
       10,
       {"abc defghi", "jklmn"}},
      {"space right after the cut",
       "abcdefghij klm",
       10,
       {"abcdefghij", " klm"}},
      {"last of several spaces",
       "a b c d e f g h i j k l",
       10,
       {"a b c d e ", "f g h i j ", "k l"}},
      {"2-byte sequence at the cut",
       "abcdefghi\xC3\xA9xyz",
       10,
       {"abcdefghi", "\xC3\xA9xyz"}},
      {"3-byte sequence at the cut",
       "abcdefgh\xE2\x82\xACz",
       10,
       {"abcdefgh", "\xE2\x82\xACz"}},
      {"4-byte sequence at the cut",
       "abcdefg\xF0\x9F\x98\x80z",
       10,
       {"abcdefg", "\xF0\x9F\x98\x80z"}},
      {"sequence ending at the cut",
       "abcdefgh\xC3\xA9z",
       10,
       {"abcdefgh\xC3\xA9", "z"}},
      {"3-byte sequence one byte into the cut",
       "abcdefghi\xE2\x82\xAC",
       10,
       {"abcdefghi", "\xE2\x82\xAC"}},
      // Rather than one byte per part, or nothing.
      {"room below one code point",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       2,
       {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}},
      {"room 0 counts as 1", "abc", 0, {"a", "b", "c"}},
      {"multi-byte text",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       5,
       {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
      // Not valid UTF-8: cut at bytes, but a lead byte keeps the
      // continuation bytes it announces.
      {"stray continuation bytes at the cut",
       "abcdefghij\x80\x80xyz",
       10,
       {"abcdefghij", "\x80\x80xyz"}},
      {"lead byte without its continuation",
       "abcdefghi\xC3zzz",
       10,
       {"abcdefghi\xC3", "zzz"}},
      {"truncated sequence across the cut",
       "abcdefghi\xE2\x82zz",
       10,
       {"abcdefghi", "\xE2\x82zz"}},
      {"five continuation bytes",
       "abcdef\xF0\x80\x80\x80\x80\x80zz",
       10,
       {"abcdef\xF0\x80\x80\x80", "\x80\x80zz"}},
      {"bytes that lead nothing",
       "\xFF\xFF\xFF\xFF",
       3,
       {"\xFF\xFF\xFF", "\xFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parts are views and own no bytes, so c.text has to outlive them.
    const std::vector<std::string_view> parts = SplitText(c.text, c.room);
    EXPECT_EQ(strings(parts), c.parts);
    // Joining the parts must give the input back byte for byte: a space at a cut is kept, and no
    // invalid byte is dropped or replaced.
    std::string joined;
    for (std::string_view p : parts) joined += p;
    EXPECT_EQ(joined, c.text);
  }
}

// Words of varying length with multi-byte letters, about n bytes.
std::string longText(std::size_t n) {
  const std::vector<std::string> words = {"lorem",        "ipsum",
                                          "d\xC3\xB6lor", "\xE2\x82\xAC",
                                          "sit",          "\xF0\x9F\x98\x80",
                                          "amet,",        "consectetur",
                                          "adipiscing",   "\xC3\xA9lit"};
  std::string out;
  // Stops at the first word that reaches n, so the text can be up to 11 bytes longer: a space and
  // the longest word, added to n - 1 bytes. One round of the ten words takes 67 bytes with its
  // spaces, so the cuts of the different rooms fall at different places in the words.
  for (std::size_t i = 0; out.size() < n; ++i) {
    if (!out.empty()) out += ' ';
    out += words[i % words.size()];
  }
  return out;
}

// Builds the line as the server would pass it on. The frame knows only the lengths of nick, user
// and host, so filler letters stand in for them; just the size of the result matters.
std::string relayed(const RelayFrame& f, const std::string& part) {
  return ":" + std::string(f.nickLength, 'n') + "!" +
         std::string(f.userLength, 'u') + "@" + std::string(f.hostLength, 'h') +
         " " + std::string(f.command) + " " + std::string(f.target) + " :" +
         part + "\r\n";
}

// Checks TextRoom and SplitMessage against each other: the room is worked out by hand in the
// table, and each part is put into a full line that must not exceed the frame's line length.
TEST(SplitMessage, EveryRelayedLineFitsAndThePartsGiveTheTextBack) {
  struct Case {
    std::string name;
    RelayFrame frame;
    // Bytes left for text in one line, after the sender prefix, the command with its target, CR LF
    // and any CTCP wrapper.
    std::size_t room;
  };
  RelayFrame unknown;
  unknown.target = "#chan";
  RelayFrame known = unknown;
  known.nickLength = 2;
  known.userLength = 5;
  known.hostLength = 9;
  RelayFrame action = known;
  // The wrapper costs 9 bytes of each part: the opening \x01, "ACTION" and a space make 8, the
  // closing \x01 is the ninth. The room falls from 475 to 466.
  action.ctcp = "ACTION";
  RelayFrame notice = known;
  notice.command = "NOTICE";
  notice.target = "somebody";
  RelayFrame wide = known;
  wide.lineLength = 1024;
  RelayFrame narrow = known;
  narrow.lineLength = 200;
  const std::vector<Case> cases = {
      // 1 + 30 + 1 + 11 + 1 + 63 + " PRIVMSG #chan :" + CR LF
      {"unknown identity", unknown, 512 - 107 - 16 - 2},
      // 1 + 2 + 1 + 5 + 1 + 9
      {"known identity", known, 512 - 19 - 16 - 2},
      {"action", action, 512 - 19 - 16 - 2 - 9},
      // " NOTICE somebody :"
      {"notice", notice, 512 - 19 - 18 - 2},
      {"LINELEN 1024", wide, 1024 - 19 - 16 - 2},
      {"LINELEN 200", narrow, 200 - 19 - 16 - 2},
  };
  // More than twice the widest room, 987 bytes at LINELEN 1024, so the text has to be split in
  // every case.
  const std::string text = longText(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextRoom(c.frame), c.room);
    const std::vector<std::string> parts = SplitMessage(text, c.frame);
    ASSERT_GT(parts.size(), 1u);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      EXPECT_LE(relayed(c.frame, p).size(), c.frame.lineLength) << p;
      std::string_view body = p;
      // Each part is a message of its own and so carries a complete wrapper. It is taken off here,
      // 8 bytes in front and 1 behind, before the text is measured and joined.
      if (!c.frame.ctcp.empty()) {
        // The literal is in two pieces because a hex escape takes in all hex digits after it:
        // written as one, the A and C of ACTION would become part of the escape.
        ASSERT_TRUE(
            body.starts_with("\x01"
                             "ACTION "))
            << p;
        ASSERT_TRUE(body.ends_with("\x01")) << p;
        body.remove_prefix(8);
        body.remove_suffix(1);
      }
      // Only the last part may end before the last fifth of the room (less
      // the bytes of a sequence that would straddle the cut).
      if (i + 1 < parts.size()) {
        // For the known identity the room is 475, so each part but the last must hold at least
        // (475 - 3) * 4 / 5 = 377 bytes.
        EXPECT_GE(body.size(), (c.room - 3) * 4 / 5) << p;
      }
      joined += body;
    }
    EXPECT_EQ(joined, text);
  }
}

// Text that fits gives a single part, and a CTCP wrapper is put round it just as round the parts
// of a longer text.
TEST(SplitMessage, ShortAndEmptyText) {
  RelayFrame frame;
  frame.target = "#chan";
  EXPECT_THAT(SplitMessage("hi", frame), ElementsAre("hi"));
  EXPECT_THAT(SplitMessage("", frame), IsEmpty());
  frame.ctcp = "ACTION";
  EXPECT_THAT(SplitMessage("waves", frame), ElementsAre("\x01"
                                                        "ACTION waves\x01"));
}

// In both cases the frame alone is longer than the line, so subtracting its length leaves nothing
// to work with. TextRoom then answers kMinTextRoom, and the resulting line may exceed the limit.
TEST(TextRoom, NeverBelowTheFloor) {
  RelayFrame frame;
  const std::string target(600, 'x');
  frame.target = target;
  EXPECT_EQ(TextRoom(frame), kMinTextRoom);
  frame.target = "#c";
  frame.lineLength = 10;
  EXPECT_EQ(TextRoom(frame), kMinTextRoom);
}

// The whole value must be digits: a sign, a leading space or a trailing letter rejects it, and so
// does zero. The upper bound lies between 999999999, which is taken, and 1000000000, which is not.
TEST(LengthParameter, TakesPositiveDecimalsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"512", 512},
      {"1024", 1024},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {" 512", std::nullopt},
      {"999999999", 999999999},
      {"1000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(LengthParameter(c.value), c.want);
  }
}

// The length of a known name wins over the server's parameter, and that wins over the defaults 30,
// 11 and 63. A parameter that is no usable number counts as not sent. USERLEN 12 gives 13, one
// byte more than announced, while a known user counts as it stands: "~me" is 3.
TEST(OwnFrame, KnownIdentityAndTheServersLengths) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> params;
    std::string nick, user, host;
    std::size_t line, nickLen, userLen, hostLen;
  };
  const std::vector<Case> cases = {
      {"nothing known", {}, "", "", "", 512, 30, 11, 63},
      {"identity known", {}, "Me", "~me", "host.example", 512, 2, 3, 12},
      {"server lengths",
       {{"LINELEN", "1024"},
        {"NICKLEN", "9"},
        {"USERLEN", "12"},
        {"HOSTLEN", "64"}},
       "",
       "",
       "",
       1024,
       9,
       13,
       64},
      {"known identity over server lengths",
       {{"NICKLEN", "9"}, {"USERLEN", "12"}, {"HOSTLEN", "64"}},
       "Me",
       "me",
       "h",
       512,
       2,
       2,
       1},
      {"unusable values",
       {{"LINELEN", "0"}, {"NICKLEN", "x"}},
       "",
       "",
       "",
       512,
       30,
       11,
       63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that no parameter is left over from the one before.
    isupport::ISupport store;
    for (const auto& [key, value] : c.params) store.Set(key, value);
    const RelayFrame f =
        OwnFrame(store, c.nick, c.user, c.host, "NOTICE", "#x", "ACTION");
    EXPECT_EQ(f.lineLength, c.line);
    EXPECT_EQ(f.nickLength, c.nickLen);
    EXPECT_EQ(f.userLength, c.userLen);
    EXPECT_EQ(f.hostLength, c.hostLen);
    // Command, target and CTCP name are passed through unchanged, whatever the store holds.
    EXPECT_EQ(f.command, "NOTICE");
    EXPECT_EQ(f.target, "#x");
    EXPECT_EQ(f.ctcp, "ACTION");
  }
}

}  // namespace
}  // namespace irc::internal
