#include "internal/json.hpp"

#include <algorithm>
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

// The longest escaped form of one input byte ("\u00XX").
constexpr std::size_t kMaxEscapedPerByte = 6;

char* PutEscapedAscii(char* p, unsigned char c) {
  const auto two = [&](char second) {
    p[0] = '\\';
    p[1] = second;
    return p + 2;
  };
  switch (c) {
    case '"':
      return two('"');
    case '\\':
      return two('\\');
    case '\n':
      return two('n');
    case '\r':
      return two('r');
    case '\t':
      return two('t');
    default:
      std::memcpy(p, "\\u00", 4);
      p[4] = kHex[c >> 4];
      p[5] = kHex[c & 0xF];
      return p + 6;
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

// Writes s as a JSON string literal at p, which has room for
// kMaxEscapedPerByte * s.size() + 2 bytes; returns the end.
char* PutJsonString(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t i = 0;
  std::size_t runStart = 0;
  const auto flush = [&](std::size_t end) {
    std::memcpy(p, s.data() + runStart, end - runStart);
    p += end - runStart;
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
      p = PutEscapedAscii(p, b);
      runStart = ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    const char32_t cp = DecodeUtf8(s, i, len, valid);
    if (!valid) {
      flush(i);
      std::memcpy(p, "\\ufffd", 6);
      p += 6;
      runStart = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      std::memcpy(p, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
      i += len;
      runStart = i;
    } else {
      i += len;
    }
  }
  flush(i);
  *p++ = '"';
  return p;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + kMaxEscapedPerByte * s.size() + 2);
  char* end = PutJsonString(out.data() + at, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

char* JsonOut::grow(std::size_t n) {
  out.resize(std::max({used + n, 2 * out.size(), std::size_t{512}}));
  return out.data() + used;
}

void JsonOut::String(std::string_view s) {
  char* p = room(kMaxEscapedPerByte * s.size() + 2);
  used = static_cast<std::size_t>(PutJsonString(p, s) - out.data());
}

void JsonOut::Newline(std::size_t n) {
  char* p = room(n + 1);
  *p = '\n';
  std::memset(p + 1, ' ', n);
  used += n + 1;
}

JsonWriter::JsonWriter(std::string& o, int ind) : sink(o), indent(ind) {}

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
  if (innermost()++ > 0) sink.Char(',');
  if (indent > 0) sink.Newline(depth * static_cast<std::size_t>(indent));
}

// A finished top-level value is handed to out at once: callers read out as
// soon as their document is complete.
void JsonWriter::afterValue() {
  if (depth == 0) sink.Settle();
}

void JsonWriter::open(char c) {
  beforeValue();
  sink.Char(c);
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
  if (indent > 0 && n > 0)
    sink.Newline(depth * static_cast<std::size_t>(indent));
  sink.Char(c);
  afterValue();
}

void JsonWriter::BeginObject() { open('{'); }
void JsonWriter::EndObject() { close('}'); }
void JsonWriter::BeginArray() { open('['); }
void JsonWriter::EndArray() { close(']'); }

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  sink.String(key);
  sink.Raw(indent > 0 ? ": " : ":");
  afterKey = true;
}

void JsonWriter::String(std::string_view value) {
  beforeValue();
  sink.String(value);
  afterValue();
}

void JsonWriter::Bool(bool value) {
  beforeValue();
  sink.Raw(value ? "true" : "false");
  afterValue();
}

void JsonWriter::Int(std::int64_t value) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  sink.Raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  afterValue();
}

void JsonWriter::Null() {
  beforeValue();
  sink.Raw("null");
  afterValue();
}

void JsonWriter::Raw(std::string_view json) {
  beforeValue();
  sink.Raw(json);
  afterValue();
}

}  // namespace irc::internal
