#include "internal/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal/json_scan.hpp"

namespace irc::internal {
namespace {

struct EscapeRow {
  std::string in;
  std::string json;
};

// Long plain text is scanned a word at a time: a byte that needs escaping
// must be found at every offset within and across words.
TEST(JsonTest, EscapesAtEveryOffsetOfLongText) {
  const EscapeRow specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"\xFF", R"(\ufffd)"},
      {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a');
      const std::string after(24 - at, 'z');
      std::string out;
      AppendJsonString(out, before + special.in + after);
      EXPECT_EQ(out, "\"" + before + special.json + after + "\"")
          << special.json << " at " << at;
    }
  }
}

// Blocks of 16 bytes are copied whole, and what is left at once or a byte
// at a time: plain strings of every length around those sizes come out
// whole, a special byte is found at every place in them, and nothing of a
// block's copy is left behind.
TEST(JsonTest, EscapesAtEveryPlaceOfEveryLength) {
  const EscapeRow specials[] = {
      {"", ""},
      {"\"", R"(\")"},
      {"\x7f", "\x7f"},
      {"\x1f", R"(\u001f)"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xE2\x80\xA9", R"(\u2029)"},
  };
  for (const auto& special : specials) {
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'z');
        std::string out = "x";
        AppendJsonString(out, before + special.in + after);
        ASSERT_EQ(out, "x\"" + before + special.json + after + "\"")
            << special.json << " at " << at << " of " << length;
      }
    }
  }
}

// Texts long enough for blocks of 32 bytes, where the processor has them:
// a special byte or sequence at every place, and plain texts of every
// length, come out as they should.
TEST(JsonTest, EscapesAtEveryPlaceOfLongerTexts) {
  const EscapeRow specials[] = {
      {"", ""},
      {"&", R"(\u0026)"},
      {"\x1f", R"(\u001f)"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xFF", R"(\ufffd)"},
  };
  for (const auto& special : specials) {
    for (std::size_t length = 28; length <= 100; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string before(at, 'a');
        std::string after(length - at, 'z');
        for (std::size_t k = 0; k < before.size(); k += 7) before[k] = ' ';
        std::string out = "x";
        AppendJsonString(out, before + special.in + after);
        ASSERT_EQ(out, "x\"" + before + special.json + after + "\"")
            << special.json << " at " << at << " of " << length;
      }
    }
  }
}

// Several characters that need a look in one block are written one after
// another from the same load, with the plain bytes between them copied: two
// of them at every pair of places (next to each other, apart, one running
// past the end of a block), in text of plain bytes and of characters that
// are not ASCII.
TEST(JsonTest, EscapesEveryPairOfPlacesInLongTexts) {
  const EscapeRow specials[] = {
      {"\"", R"(\")"},
      {"\xC3\xA4", "\xC3\xA4"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", R"(\ufffd)"},
      {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& first : specials) {
    for (const auto& second : specials) {
      for (const std::size_t length : {40, 67}) {
        for (std::size_t a = 0; a <= length; ++a) {
          for (std::size_t b = a; b <= length; ++b) {
            const std::string x(a, 'a');
            const std::string y(b - a, 'b');
            const std::string z(length - b, 'c');
            std::string out = "x";
            AppendJsonString(out, x + first.in + y + second.in + z);
            ASSERT_EQ(out, "x\"" + x + first.json + y + second.json + z + "\"")
                << first.json << " at " << a << ", " << second.json << " at "
                << b << " of " << length;
          }
        }
      }
    }
  }
  // Every byte a character of two bytes, then of three, with a quote among
  // them at every place.
  for (const std::string_view c : {"\xD0\xB1", "\xE2\x82\xAC"}) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += c;
    for (std::size_t at = 0; at <= text.size(); at += c.size()) {
      std::string in = text;
      in.insert(at, "\"");
      std::string want = text;
      want.insert(at, R"(\")");
      std::string out;
      AppendJsonString(out, in);
      ASSERT_EQ(out, "\"" + want + "\"") << at;
    }
  }
}

// The one-byte form of every ASCII byte, written out case by case.
std::string asciiJson(unsigned char c) {
  switch (c) {
    case '"':
      return R"(\")";
    case '\\':
      return R"(\\)";
    case '\n':
      return R"(\n)";
    case '\r':
      return R"(\r)";
    case '\t':
      return R"(\t)";
    case '<':
      return R"(\u003c)";
    case '>':
      return R"(\u003e)";
    case '&':
      return R"(\u0026)";
    default:
      break;
  }
  if (c < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string(R"(\u00)") + kHex[c >> 4] + kHex[c & 0xF];
  }
  return std::string(1, static_cast<char>(c));
}

// Every ASCII byte, at every place of plain strings around the block sizes:
// only those that must be escaped are, whatever their neighbours in value.
TEST(JsonTest, EscapesExactlyTheAsciiBytesThatNeedIt) {
  for (unsigned c = 0; c < 0x80; ++c) {
    const std::string in(1, static_cast<char>(c));
    const std::string json = asciiJson(static_cast<unsigned char>(c));
    for (std::size_t length = 0; length <= 33; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'z');
        std::string out;
        AppendJsonString(out, before + in + after);
        ASSERT_EQ(out, "\"" + before + json + after + "\"")
            << "byte " << c << " at " << at << " of " << length;
      }
    }
  }
}

// The short case the event writer inlines takes exactly the plain strings
// under 16 bytes, whatever byte sits where, and writes them as the general
// case does.
TEST(JsonTest, ShortPlainStringsTakeOnlyPlainBytes) {
  for (unsigned c = 0; c < 0x100; ++c) {
    const bool plain = c >= 0x20 && c < 0x80 &&
                       asciiJson(static_cast<unsigned char>(c)).size() == 1;
    for (std::size_t length = 0; length <= 17; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string in = std::string(at, 'a') + static_cast<char>(c) +
                               std::string(length - at, 'z');
        std::string room(JsonStringBound(in.size()), '\0');
        const char* end = json_scan::PutShortPlainString(room.data(), in);
        if (!plain || in.size() >= 16) {
          ASSERT_EQ(end, nullptr)
              << "byte " << c << " at " << at << " of " << in.size();
          continue;
        }
        ASSERT_NE(end, nullptr) << "byte " << c << " at " << at;
        std::string general;
        AppendJsonString(general, in);
        ASSERT_EQ(std::string(room.c_str(), end), general);
      }
    }
  }
  std::string room(JsonStringBound(0), '\0');
  const char* end = json_scan::PutShortPlainString(room.data(), {});
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(std::string(room.c_str(), end), "\"\"");
}

#if defined(__SSE2__)
// The 16-byte form takes the same strings, whatever lies in the bytes of
// its load past the string's end.
TEST(JsonTest, ShortPlainBodiesIgnoreTheBytesPastTheirEnd) {
  for (unsigned c = 0; c < 0x100; ++c) {
    const bool plain = c >= 0x20 && c < 0x80 &&
                       asciiJson(static_cast<unsigned char>(c)).size() == 1;
    for (const char past : {'a', '<', '\x01', '\x80'}) {
      for (std::size_t length = 0; length < 16; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
          std::string padded(32, past);
          padded.replace(0, length + 1,
                         std::string(at, 'a') + static_cast<char>(c) +
                             std::string(length - at, 'z'));
          const std::string_view in(padded.data(), length + 1);
          std::string room(32, '\0');
          const char* whole = json_scan::PutShortPlainBody16(room.data(), in);
          if (!plain || in.size() >= 16) {
            ASSERT_EQ(whole, nullptr)
                << "byte " << c << " at " << at << " of " << in.size();
            continue;
          }
          ASSERT_EQ(std::string(room.c_str(), whole), in)
              << "byte " << c << " at " << at;
        }
      }
    }
  }
}
#endif

#if defined(__SSE2__)
// The form for 16 to 32 bytes takes exactly the plain strings of those
// lengths, whatever byte sits where, and writes them whole.
TEST(JsonTest, MediumPlainBodiesTakeOnlyPlainBytes) {
  for (unsigned c = 0; c < 0x100; ++c) {
    const bool plain = c >= 0x20 && c < 0x80 &&
                       asciiJson(static_cast<unsigned char>(c)).size() == 1;
    for (std::size_t length = 13; length <= 34; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string in = std::string(at, 'a') + static_cast<char>(c) +
                               std::string(length - at, 'z');
        std::string room(JsonStringBound(in.size()), '\0');
        const char* end = json_scan::PutMediumPlainBody(room.data(), in);
        if (!plain || in.size() < 16 || in.size() > 32) {
          ASSERT_EQ(end, nullptr)
              << "byte " << c << " at " << at << " of " << in.size();
          continue;
        }
        ASSERT_NE(end, nullptr) << "byte " << c << " at " << at;
        ASSERT_EQ(std::string(room.c_str(), end), in);
      }
    }
  }
}
#endif

// A default view has no data pointer at all.
TEST(JsonTest, EscapesAnEmptyViewWithoutData) {
  std::string out = "x";
  AppendJsonString(out, std::string_view());
  EXPECT_EQ(out, R"(x"")");
}

TEST(JsonTest, EscapesStrings) {
  const EscapeRow rows[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x08\x0c", 5),
       R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<b>&\"\"", R"("\u003cb\u003e\u0026\"\"")"},
      {"/ ' \x7f", "\"/ ' \x7f\""},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      // Each byte outside valid UTF-8 on its own.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xC3\xA4", "\"\\ufffd\xC3\xA4\""},
  };
  for (const auto& r : rows) {
    std::string out = "x";
    AppendJsonString(out, r.in);
    EXPECT_EQ(out, "x" + r.json) << r.json;
  }
}

TEST(JsonTest, EscapedStringsParseBack) {
  const std::string valid[] = {"a\"b\\c\n\r\t\x01", "<&>",
                               "\xE2\x80\xA8\xC3\xA4\xF0\x9F\x98\x80"};
  for (const auto& s : valid) {
    std::string out;
    AppendJsonString(out, s);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), s);
  }
}

void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("s");
  w.String("v");
  w.Key("a");
  w.BeginArray();
  w.Int(-12);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("o");
  w.BeginObject();
  w.Key("k<");
  w.Raw(R"({"x":1})");
  w.EndObject();
  w.Key("e");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
}

TEST(JsonTest, CompactLayout) {
  std::string out;
  JsonWriter w(out);
  WriteSample(w);
  EXPECT_EQ(
      out,
      R"({"s":"v","a":[-12,true,null,{},[]],"o":{"k\u003c":{"x":1}},"e":[]})");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonTest, IndentedLayout) {
  std::string out;
  JsonWriter w(out, 4);
  WriteSample(w);
  EXPECT_EQ(out, R"({
    "s": "v",
    "a": [
        -12,
        true,
        null,
        {},
        []
    ],
    "o": {
        "k\u003c": {"x":1}
    },
    "e": []
})");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(JsonTest, TopLevelEmptyContainersAndScalars) {
  std::string a;
  JsonWriter wa(a, 4);
  wa.BeginObject();
  wa.EndObject();
  EXPECT_EQ(a, "{}");
  std::string b;
  JsonWriter wb(b, 4);
  wb.String("x");
  EXPECT_EQ(b, R"("x")");
}

}  // namespace
}  // namespace irc::internal
