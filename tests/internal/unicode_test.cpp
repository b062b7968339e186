#include "internal/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace irc::internal {
namespace {

struct CaseRow {
  std::string in;
  std::string lower;
  std::string upper;
};

TEST(UnicodeTest, SimpleCaseMappingPerCodePoint) {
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
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ToLower(r.in), r.lower) << r.in;
    EXPECT_EQ(ToUpper(r.in), r.upper) << r.in;
  }
}

TEST(UnicodeTest, LowerKeyMatchesToLower) {
  const std::string exact(LowerKey::kInline, 'Q');
  const std::string longer(LowerKey::kInline + 1, 'Q');
  struct Row {
    std::string in;
    bool inlined;
  };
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
  const auto mark = [](std::string_view s, std::string& out) {
    out.assign("slow:").append(s);
  };
  EXPECT_EQ(LowerKey("ABC", mark).View(), "abc");
  EXPECT_EQ(LowerKey("\xC3\x84", mark).View(), "slow:\xC3\x84");
  const std::string longer(LowerKey::kInline + 1, 'A');
  EXPECT_EQ(LowerKey(longer, mark).View(), "slow:" + longer);
}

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

}  // namespace
}  // namespace irc::internal
