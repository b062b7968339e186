#include "internal/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace irc::internal {
namespace {

struct EscapeRow {
  std::string in;
  std::string json;
};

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
