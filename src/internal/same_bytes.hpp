// Equality of the short strings the event loop compares on every line
// (event names, channel names, target identifiers, tag keys) without a call
// to memcmp: for such lengths the call and its size dispatch cost more than
// the comparison.
// Thread-safety: a pure function.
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

}  // namespace irc::internal
