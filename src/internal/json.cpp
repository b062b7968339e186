#include "internal/json.hpp"

#include <array>
#include <charconv>

#include "internal/unicode.hpp"

namespace irc::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that can be copied as they are.
constexpr std::array<bool, 128> MakePlainTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kPlain = MakePlainTable();

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  std::size_t runStart = 0;
  const auto flush = [&](std::size_t end) {
    out.append(s.data() + runStart, end - runStart);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlain[b]) {
        ++i;
        continue;
      }
      flush(i);
      AppendEscapedAscii(out, b);
      runStart = ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    const char32_t cp = DecodeUtf8(s, i, len, valid);
    if (!valid) {
      flush(i);
      out += "\\ufffd";
      runStart = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      runStart = i;
    } else {
      i += len;
    }
  }
  flush(i);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& o, int ind) : out(o), indent(ind) {}

void JsonWriter::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (counts.empty()) return;
  if (counts.back()++ > 0) out.push_back(',');
  if (indent > 0) {
    out.push_back('\n');
    out.append(counts.size() * static_cast<std::size_t>(indent), ' ');
  }
}

void JsonWriter::open(char c) {
  beforeValue();
  out.push_back(c);
  counts.push_back(0);
}

void JsonWriter::close(char c) {
  const std::size_t n = counts.empty() ? 0 : counts.back();
  if (!counts.empty()) counts.pop_back();
  if (indent > 0 && n > 0) {
    out.push_back('\n');
    out.append(counts.size() * static_cast<std::size_t>(indent), ' ');
  }
  out.push_back(c);
}

void JsonWriter::BeginObject() { open('{'); }
void JsonWriter::EndObject() { close('}'); }
void JsonWriter::BeginArray() { open('['); }
void JsonWriter::EndArray() { close(']'); }

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out, key);
  out.push_back(':');
  if (indent > 0) out.push_back(' ');
  afterKey = true;
}

void JsonWriter::String(std::string_view value) {
  beforeValue();
  AppendJsonString(out, value);
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  out += value ? "true" : "false";
}

void JsonWriter::Int(std::int64_t value) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void JsonWriter::Null() {
  beforeValue();
  out += "null";
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out += json;
}

}  // namespace irc::internal
