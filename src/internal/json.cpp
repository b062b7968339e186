#include "internal/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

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

// Whether any of the eight bytes of w needs a look of its own: a control
// character, '"', '\\', '<', '>', '&', or a byte of a multi-byte sequence.
// Text is mostly plain ASCII, so testing a word at a time and copying runs
// of plain words is what makes escaping cheap.
inline bool NeedsLook(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto zeroByte = [](std::uint64_t x) {
    return (x - kOnes) & ~x & kHigh;
  };
  const std::uint64_t special =
      ((w - 0x20 * kOnes) & ~w) | zeroByte(w ^ ('"' * kOnes)) |
      zeroByte(w ^ ('\\' * kOnes)) | zeroByte(w ^ ('<' * kOnes)) |
      zeroByte(w ^ ('>' * kOnes)) | zeroByte(w ^ ('&' * kOnes));
  return ((special | w) & kHigh) != 0;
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
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if (!NeedsLook(w)) {
        i += 8;
        continue;
      }
    }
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

std::size_t& JsonWriter::innermost() {
  return depth <= kInlineDepth ? inlineCounts[depth - 1]
                               : deeperCounts[depth - kInlineDepth - 1];
}

void JsonWriter::beforeValue() {
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (depth == 0) return;
  if (innermost()++ > 0) out.push_back(',');
  if (indent > 0) {
    out.push_back('\n');
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  }
}

void JsonWriter::open(char c) {
  beforeValue();
  out.push_back(c);
  ++depth;
  if (depth <= kInlineDepth) {
    inlineCounts[depth - 1] = 0;
  } else {
    deeperCounts.push_back(0);
  }
}

void JsonWriter::close(char c) {
  std::size_t n = 0;
  if (depth > 0) {
    n = innermost();
    if (depth > kInlineDepth) deeperCounts.pop_back();
    --depth;
  }
  if (indent > 0 && n > 0) {
    out.push_back('\n');
    out.append(depth * static_cast<std::size_t>(indent), ' ');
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
