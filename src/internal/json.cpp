#include "internal/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "internal/json_scan.hpp"
#include "internal/unicode.hpp"

#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace irc::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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

// The bytes that are not copied as they are: the control characters, '"',
// '\\', '<', '>', '&', and every byte of a multi-byte sequence.
constexpr auto kNeedsLook = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

// Writes the byte or sequence at s[i], which is not plain, and moves i past
// what it consumed.
char* PutSpecial(char* p, std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return PutEscapedAscii(p, b);
  }
  std::size_t len = 1;
  bool valid = false;
  const char32_t cp = DecodeUtf8(s, i, len, valid);
  if (!valid) {
    std::memcpy(p, "\\ufffd", 6);
    ++i;
    return p + 6;
  }
  const std::size_t at = i;
  i += len;
  if (cp == 0x2028 || cp == 0x2029) {
    std::memcpy(p, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    return p + 6;
  }
  std::memcpy(p, s.data() + at, len);
  return p + len;
}

#if defined(__SSE2__)
using json_scan::LookMask;
using json_scan::PutShortPlain;
#endif

// Text is mostly plain ASCII: each block of 16 bytes is stored as it is and
// then checked, so a plain block costs one load, one store and a few
// comparisons, and the store is simply overwritten from the first byte that
// needs a look of its own. A store never reaches past the end of the
// string's form, since the 16 or more bytes still to come each write at
// least one byte. Fewer than 16 bytes left are checked at once and copied
// together when plain, otherwise one at a time. Starts at s[i], the bytes
// before it already written.
inline char* PutBodyFrom(char* p, std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    const unsigned mask = LookMask(v);
    if (mask == 0) {
      i += 16;
      p += 16;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    // A copy of the index goes to PutSpecial, so that i itself can stay in
    // a register.
    std::size_t at = i + plain;
    p = PutSpecial(p + plain, s, at);
    i = at;
  }
  if (n - i >= 4 && PutShortPlain(p, s.data() + i, n - i)) {
    p += n - i;
    i = n;
  }
#endif
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!kNeedsLook[b]) {
      *p++ = static_cast<char>(b);
      ++i;
    } else {
      std::size_t at = i;
      p = PutSpecial(p, s, at);
      i = at;
    }
  }
  return p;
}

#if defined(__SSE2__) && defined(__x86_64__) && \
    (defined(__GNUC__) || defined(__clang__))
// The bytes of v that need a look of their own, one bit each, as LookMask.
[[gnu::target("avx2")]] inline unsigned LookMask32(__m256i v) {
  const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  const __m256i angle = _mm256_cmpeq_epi8(
      _mm256_or_si256(v, _mm256_set1_epi8(0x02)), _mm256_set1_epi8('>'));
  const __m256i quote = _mm256_cmpeq_epi8(
      _mm256_or_si256(v, _mm256_set1_epi8(0x04)), _mm256_set1_epi8('&'));
  const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(
      _mm256_or_si256(low, angle), _mm256_or_si256(quote, backslash))));
}

// Long texts 32 bytes at a time where the processor has AVX2, the same way.
// When every byte so far was copied as it is (the text's form still ends
// where the text does), the last bytes, fewer than 32, are checked and
// copied together with the text's last 32 bytes, rewriting some of those
// already written with the same bytes; otherwise they go as above.
[[gnu::target("avx2")]] char* PutBodyAvx2(char* p, std::string_view s) {
  char* const origin = p;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i + 32 <= n) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    const unsigned mask = LookMask32(v);
    if (mask == 0) {
      i += 32;
      p += 32;
      continue;
    }
    const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
    std::size_t at = i + plain;
    p = PutSpecial(p + plain, s, at);
    i = at;
  }
  if (i < n && p == origin + i) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + n - 32));
    if (LookMask32(v) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(origin + n - 32), v);
      return origin + n;
    }
  }
  return PutBodyFrom(p, s, i);
}

}  // namespace

// The processor's features are read once at start-up: checking them is a
// load and a test.
char* PutJsonBody(char* p, std::string_view s) {
  if (s.size() >= 32 && __builtin_cpu_supports("avx2")) {
    return PutBodyAvx2(p, s);
  }
  return PutBodyFrom(p, s, 0);
}
#else
}  // namespace

char* PutJsonBody(char* p, std::string_view s) { return PutBodyFrom(p, s, 0); }
#endif

char* PutJsonString(char* p, std::string_view s) {
  *p = '"';
  p = PutJsonBody(p + 1, s);
  *p = '"';
  return p + 1;
}

void AppendJsonString(std::string& out, std::string_view s) {
  JsonOut(out).String(s);
}

// Only the room asked for is added (and zero-filled): the string may be a
// long batch of documents, and Settle gives back what was not used. The
// capacity still grows geometrically.
char* JsonOut::grow(std::size_t n) {
  const std::size_t want = used + n;
  if (want > out.capacity()) {
    out.reserve(std::max({want, 2 * out.capacity(), std::size_t{512}}));
  }
  out.resize(want);
  return out.data() + used;
}

void JsonOut::String(std::string_view s) {
  char* p = room(JsonStringBound(s.size()));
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
