/*
 * Checks the case mapping of UTF-8 text and the decoder for single code points. ToLower, ToUpper
 * and AppendLower run over one table of expected strings, and LowerKey is then held against
 * ToLower, so that both ways to a lower-case key agree. DecodeUtf8 is compared with
 * WellFormedLength, a separate statement of the encoding rules, over a large set of byte
 * combinations, and then with a few exact code points. The tests share no state and can run in any
 * order.
 */
#include "internal/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace irc::internal {
namespace {

// Both results are mapped from the input itself, not from one another.
struct CaseRow {
  std::string in;
  std::string lower;
  std::string upper;
};

TEST(UnicodeTest, SimpleCaseMappingPerCodePoint) {
  // Some literals are broken after an escape because the next letter is a hex digit: "\x9F"
  // followed directly by "e" would be read as one longer escape.
  const CaseRow rows[] = {
      {"", "", ""},
      {"Nick[]_09", "nick[]_09", "NICK[]_09"},
      {"\xC3\x84pfel", "\xC3\xA4pfel", "\xC3\x84PFEL"},              // Äpfel
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83", "\xCE\xA3\xCE\xA3"},  // ΣΣ
      // ß has no simple upper-case mapping: it stays one code point.
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},
      // Invalid bytes are copied unchanged, the rest is still mapped.
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3",
       "A\xFF"
       "B\xC3"},
      // An overlong encoding of "/" is not decoded.
      {"\xC0\xAFX", "\xC0\xAFx", "\xC0\xAFX"},
      // Mappings that change the byte length between runs of ASCII: U+0130
      // lowers to "i", U+0131 uppers to "I", U+023A lowers to U+2C65.
      {"X\xC4\xB0y", "xiy", "X\xC4\xB0Y"},
      {"\xC4\xB1x", "\xC4\xB1x", "IX"},
      {"\xC8\xBA"
       "a\xE2\xB1\xA5",
       "\xE2\xB1\xA5"
       "a\xE2\xB1\xA5",
       "\xC8\xBA"
       "A\xC8\xBA"},
      // Every character grows, by half its length.
      {"\xC8\xBA\xC8\xBE\xC8\xBA", "\xE2\xB1\xA5\xE2\xB1\xA6\xE2\xB1\xA5",
       "\xC8\xBA\xC8\xBE\xC8\xBA"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ToLower(r.in), r.lower) << r.in;
    EXPECT_EQ(ToUpper(r.in), r.upper) << r.in;
    // The output starts with text in it, to show that AppendLower adds to the string and does not
    // replace it.
    std::string appended = "packet.";
    AppendLower(r.in, appended);
    EXPECT_EQ(appended, "packet." + r.lower) << r.in;
  }
}

// A key is held inline only if the input is pure ASCII and at most kInline bytes long. The rows
// exact and longer sit on either side of that limit. Whichever way is taken, the view must equal
// ToLower.
TEST(UnicodeTest, LowerKeyMatchesToLower) {
  const std::string exact(LowerKey::kInline, 'Q');
  const std::string longer(LowerKey::kInline + 1, 'Q');
  struct Row {
    std::string in;
    bool inlined;
  };
  // The row with a NUL gives its length, as the string would otherwise end at the NUL. 0x7F is the
  // last ASCII byte, and "@" comes just before "A" and must not be folded.
  const Row rows[] = {
      {"", true},
      {"Nick[]_09\\^{}|~`-", true},
      {std::string("A\0B", 3), true},
      {"\x7F@Z", true},
      {exact, true},
      {longer, false},
      {"\xC3\x84pfel", false},
      {"\xCE\xA3\xCE\xA3", false},
      {"A\xFF"
       "B\xC3",
       false},
      {"\xC0\xAFX", false},
      {longer + "\xC3\x84", false},
  };
  for (const auto& r : rows) {
    const LowerKey key(r.in);
    EXPECT_EQ(key.View(), ToLower(r.in)) << r.in;
    EXPECT_EQ(key.Inline(), r.inlined) << r.in;
  }
}

TEST(UnicodeTest, LowerKeyMapsOtherInputWithTheGivenMapper) {
  // Marks its output and leaves the case alone, so the result shows which way was taken: "abc"
  // never went through the mapper, while the long run of "A" comes back marked and still in upper
  // case.
  const auto mark = [](std::string_view s, std::string& out) {
    out.assign("slow:").append(s);
  };
  EXPECT_EQ(LowerKey("ABC", mark).View(), "abc");
  EXPECT_EQ(LowerKey("\xC3\x84", mark).View(), "slow:\xC3\x84");
  const std::string longer(LowerKey::kInline + 1, 'A');
  EXPECT_EQ(LowerKey(longer, mark).View(), "slow:" + longer);
}

// ED A0 80 would decode to U+D800, a surrogate. For a bad sequence the decoder returns the first
// byte itself with length 1, so a caller can go on at the next byte.
TEST(UnicodeTest, DecodeRejectsSurrogatesAndTruncation) {
  std::size_t len = 0;
  bool valid = true;
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80", 0, len, valid), 0xEDu);
  EXPECT_FALSE(valid);
  EXPECT_EQ(len, 1u);
  DecodeUtf8("\xE2\x82", 0, len, valid);
  EXPECT_FALSE(valid);
  EXPECT_EQ(DecodeUtf8("\xF0\x9F\x98\x80", 0, len, valid), 0x1F600u);
  EXPECT_TRUE(valid);
  EXPECT_EQ(len, 4u);
}

// Well-formed sequences as the Unicode standard tables them: the range of
// the second byte depends on the first, the others are 80..BF.
std::size_t WellFormedLength(std::string_view s) {
  // Past the end this gives 0, which is no continuation byte, so a truncated sequence fails the
  // range checks below. The input must not be empty, or that 0 would pass for an ASCII byte.
  const auto b = [&](std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
  };
  const auto in = [](unsigned c, unsigned lo, unsigned hi) {
    return c >= lo && c <= hi;
  };
  const unsigned b0 = b(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    n = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    n = 3;
    // E0 9F BF would be U+07FF, which fits in two bytes; starting at A0 shuts out such overlong
    // forms. F0 needs 90 for the same reason.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 and up would encode the surrogates from U+D800.
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, beyond the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (!in(b(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (!in(b(k), 0x80, 0xBF)) return 0;
  }
  return n;
}

TEST(UnicodeTest, DecodeTakesEveryAsciiByteAsItself) {
  for (unsigned b = 0; b < 0x80; ++b) {
    // The byte is read at offset 1, between a letter and a lead byte with nothing after it, so
    // neither neighbour may affect the result.
    const char text[] = {'x', static_cast<char>(b), '\xC3'};
    std::size_t len = 0;
    bool valid = false;
    EXPECT_EQ(DecodeUtf8(std::string_view(text, 3), 1, len, valid), b) << b;
    EXPECT_TRUE(valid) << b;
    EXPECT_EQ(len, 1u) << b;
  }
}

TEST(UnicodeTest, DecodeMatchesTheWellFormedTable) {
  // Every first and second byte, the third and fourth from the edges of
  // the ranges, and every prefix of each (truncated sequences).
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // The loops make about 13 million comparisons, so mismatches are counted and expected to be zero
  // once at the end.
  std::size_t mismatches = 0;
  for (unsigned b0 = 0x80; b0 < 0x100; ++b0) {
    for (unsigned b1 = 0; b1 < 0x100; ++b1) {
      for (const unsigned char b2 : edges) {
        for (const unsigned char b3 : edges) {
          const char full[] = {static_cast<char>(b0), static_cast<char>(b1),
                               static_cast<char>(b2), static_cast<char>(b3)};
          for (std::size_t size = 1; size <= 4; ++size) {
            const std::string_view s(full, size);
            const std::size_t want = WellFormedLength(s);
            std::size_t len = 0;
            bool valid = false;
            const char32_t c = DecodeUtf8(s, 0, len, valid);
            // For a valid sequence only the length and a value outside ASCII are checked here; the
            // table of points below checks exact values.
            const bool ok = want == 0 ? !valid && len == 1 && c == b0
                                      : valid && len == want && c >= 0x80;
            // Reports the first five mismatches in detail and only counts the rest.
            if (!ok && ++mismatches <= 5) {
              ADD_FAILURE() << std::hex << b0 << " " << b1 << " " << +b2 << " "
                            << +b3 << " size " << size;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The code points themselves, at the edges of each length.
  const std::pair<std::string, char32_t> points[] = {
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
  };
  for (const auto& [text, cp] : points) {
    std::size_t len = 0;
    bool valid = false;
    EXPECT_EQ(DecodeUtf8("x" + text, 1, len, valid), cp)
        << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_TRUE(valid);
    EXPECT_EQ(len, text.size());
  }
}

}  // namespace
}  // namespace irc::internal
