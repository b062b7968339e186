// Equality and copies of the short strings the reader and the event loop
// handle on every line (event names, channel names, target identifiers, tag
// keys, nicks, accounts) without a call to memcmp or memcpy: for such
// lengths the call and its size dispatch cost more than the work.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace irc::internal {

namespace same_bytes {

inline std::uint64_t Word(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint32_t HalfWord(const char* p) {
  std::uint32_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace same_bytes

// Whether a and b hold the same bytes.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  using same_bytes::HalfWord;
  using same_bytes::Word;
  if (n > 32) return std::memcmp(p, q, n) == 0;
  if (n >= 8) {
    // Words read from both ends overlap, and so cover every length.
    std::uint64_t diff =
        (Word(p) ^ Word(q)) | (Word(p + n - 8) ^ Word(q + n - 8));
    if (n > 16) {
      diff |=
          (Word(p + 8) ^ Word(q + 8)) | (Word(p + n - 16) ^ Word(q + n - 16));
    }
    return diff == 0;
  }
  if (n >= 4) {
    return ((HalfWord(p) ^ HalfWord(q)) |
            (HalfWord(p + n - 4) ^ HalfWord(q + n - 4))) == 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Copies the n bytes at from to to (the ranges do not overlap). Up to 16
// bytes inline, as two pieces that may overlap each other.
[[gnu::always_inline]] inline void CopyBytes(char* to, const char* from,
                                             std::size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    const std::uint64_t a = same_bytes::Word(from);
    const std::uint64_t b = same_bytes::Word(from + n - 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint32_t a = same_bytes::HalfWord(from);
    const std::uint32_t b = same_bytes::HalfWord(from + n - 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    const char first = from[0];
    const char middle = from[n / 2];
    const char last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

}  // namespace irc::internal
