#include "internal/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/unicode.hpp"

namespace irc::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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

// The first position from i on whose byte needs a look of its own (a
// control character, '"', '\\', '<', '>', '&', or a byte of a multi-byte
// sequence), or s.size(). Text is mostly plain ASCII, so finding the next such
// byte a block at a time and copying the plain run before it is what makes
// escaping cheap.
std::size_t NextLook(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const auto mask = [](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison with 0x20 catches the control characters and
    // every byte from 0x80 on at once.
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    for (const char c : {'"', '\\', '<', '>', '&'}) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  for (; i + 16 <= s.size(); i += 16) {
    if (const unsigned m = mask(s.data() + i); m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
  }
  if (i < s.size()) {
    // The tail, padded with a plain byte, so nothing past the end is read.
    char tail[16];
    std::memset(tail, 'a', sizeof tail);
    std::memcpy(tail, s.data() + i, s.size() - i);
    if (const unsigned m = mask(tail); m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
  }
  return s.size();
#else
  // Bytes below 0x80 that can be copied as they are.
  static constexpr auto kPlainTable = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
  }();

  const auto needsLook = [](unsigned char b) {
    return b >= 0x80 || !kPlainTable[b];
  };
  while (i < s.size() && !needsLook(static_cast<unsigned char>(s[i]))) ++i;
  return i;
#endif
}

// Writes s as a JSON string literal at p, which has room for
// kMaxEscapedPerByte * s.size() + 2 bytes; returns the end.
char* PutJsonString(char* p, std::string_view s) {
  *p++ = '"';
  std::size_t runStart = 0;
  // An empty view may have no data at all, which memcpy must not see.
  const auto flush = [&](std::size_t end) {
    if (end == runStart) return;
    std::memcpy(p, s.data() + runStart, end - runStart);
    p += end - runStart;
  };
  for (std::size_t i = NextLook(s, 0); i < s.size(); i = NextLook(s, i)) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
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
  flush(s.size());
  *p++ = '"';
  return p;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  JsonOut(out).String(s);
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
