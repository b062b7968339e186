// The scan for bytes a JSON string literal cannot hold as they are, 16 at
// a time with SSE2, shared by the string writer and the event document
// writer, which inlines the case of a short plain string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace irc::internal::json_scan {

#if defined(__SSE2__)
// The bytes of v that need a look of their own, as 0xFF in their lanes.
inline __m128i LookBytes(__m128i v) {
  // A signed comparison with 0x20 catches the control characters and every
  // byte from 0x80 on at once. '<' and '>' (0x3c, 0x3e) differ in one bit
  // only, as do '"' and '&' (0x22, 0x26): setting that bit makes each pair
  // one comparison.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i angle =
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i quote =
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(_mm_or_si128(low, angle), _mm_or_si128(quote, backslash));
}

// The same, one bit each.
inline unsigned LookMask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(LookBytes(v)));
}

template <typename Word>
inline Word Load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

template <typename Word>
inline void Store(char* p, Word w) {
  std::memcpy(p, &w, sizeof w);
}

// Copies the n bytes at s (4 <= n < 16) to p when none needs a look, with
// two overlapping loads and stores that stay within the n bytes; false
// (and nothing written) otherwise.
inline bool PutShortPlain(char* p, const char* s, std::size_t n) {
  if (n >= 8) {
    const auto head = Load<std::uint64_t>(s);
    const auto tail = Load<std::uint64_t>(s + n - 8);
    const __m128i v = _mm_set_epi64x(static_cast<long long>(tail),
                                     static_cast<long long>(head));
    if (LookMask(v) != 0) return false;
    Store(p, head);
    Store(p + n - 8, tail);
    return true;
  }
  const auto head = Load<std::uint32_t>(s);
  const auto tail = Load<std::uint32_t>(s + n - 4);
  const __m128i v = _mm_set_epi32(
      0x61616161, 0x61616161, static_cast<int>(tail), static_cast<int>(head));
  if (LookMask(v) != 0) return false;
  Store(p, head);
  Store(p + n - 4, tail);
  return true;
}
#endif

// Writes s as the inside of a JSON string literal at p when it is shorter
// than 16 bytes and none of them needs escaping, and returns the end of
// what it wrote; nullptr otherwise, with nothing written. p has room for
// JsonStringBound(s.size()) bytes.
inline char* PutShortPlainBody(char* p, std::string_view s) {
#if defined(__SSE2__)
  const std::size_t n = s.size();
  if (n >= 16) return nullptr;
  if (n >= 4) {
    if (!PutShortPlain(p, s.data(), n)) return nullptr;
  } else if (n > 0) {
    // The first, middle and last byte are all of them; the rest of the
    // vector is filled with a plain letter.
    const auto first = static_cast<unsigned char>(s[0]);
    const auto middle = static_cast<unsigned char>(s[n / 2]);
    const auto last = static_cast<unsigned char>(s[n - 1]);
    const auto word =
        static_cast<int>(0x61000000U | (last << 16U) | (middle << 8U) | first);
    const __m128i v = _mm_set_epi32(0x61616161, 0x61616161, 0x61616161, word);
    if (LookMask(v) != 0) return nullptr;
    p[0] = static_cast<char>(first);
    p[n / 2] = static_cast<char>(middle);
    p[n - 1] = static_cast<char>(last);
  }
  return p + n;
#else
  (void)p;
  (void)s;
  return nullptr;
#endif
}

#if defined(__SSE2__)
// The same for s with 16 bytes readable at s.data(), whatever its size,
// with one 16-byte load and, when it is plain, one 16-byte store (16 bytes
// must be writable at p). Bytes past the end of s are ignored.
inline char* PutShortPlainBody16(char* p, std::string_view s) {
  // The lanes of the first n bytes, one bit each: a table, so that the
  // check is one test against memory.
  static constexpr auto kLanes = [] {
    std::array<std::uint32_t, 16> t{};
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = (1U << k) - 1;
    return t;
  }();
  const std::size_t n = s.size();
  if (n >= 16) return nullptr;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
  if ((LookMask(v) & kLanes[n]) != 0) return nullptr;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  return p + n;
}

// The same for s of 16 to 32 bytes, with its first and last 16 bytes
// (overlapping when shorter than 32): two loads, one check, two stores.
inline char* PutMediumPlainBody(char* p, std::string_view s) {
  const std::size_t n = s.size();
  if (n < 16 || n > 32) return nullptr;
  const __m128i head =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
  const __m128i tail =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + n - 16));
  if (_mm_movemask_epi8(_mm_or_si128(LookBytes(head), LookBytes(tail))) != 0) {
    return nullptr;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), tail);
  return p + n;
}
#endif

// The same with the quotes: the literal of a short plain string, or
// nullptr with at most the opening quote written.
inline char* PutShortPlainString(char* p, std::string_view s) {
  *p = '"';
  char* end = PutShortPlainBody(p + 1, s);
  if (end == nullptr) return nullptr;
  *end = '"';
  return end + 1;
}

}  // namespace irc::internal::json_scan
