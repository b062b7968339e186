// Simple (one-to-one, per code point) Unicode case mapping and UTF-8 helpers.
//
// Nicks, commands and ISUPPORT keys are case-mapped code point by code point
// with ICU's simple mappings, so the byte length of a string may change but
// never its number of code points. Bytes that are not valid UTF-8 are copied
// unchanged: two nicks that differ in such bytes stay distinct. Pure ASCII
// input takes a fast path that does not touch ICU. All functions are pure and
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace irc::internal {

// Lower-cases each code point with the simple mapping.
[[nodiscard]] std::string ToLower(std::string_view s);
// Upper-cases each code point with the simple mapping.
[[nodiscard]] std::string ToUpper(std::string_view s);
// Same as ToLower, writing into out (which is cleared first), so callers can
// reuse its capacity.
void ToLowerInto(std::string_view s, std::string& out);
// Appends what ToLower gives for s to out.
void AppendLower(std::string_view s, std::string& out);

// The lower-cased form of a string for use as a lookup key, made without
// touching the heap when the input is ASCII and at most kInline bytes long
// (almost every nick); other input is mapped by slow into a std::string.
// slow must give the bytes of ASCII lower-casing for ASCII input, as ToLower
// and simple case folding do. The view points into the object, which
// therefore cannot be copied or moved.
class LowerKey {
 public:
  static constexpr std::size_t kInline = 64;
  using Mapper = void (*)(std::string_view, std::string&);

  explicit LowerKey(std::string_view s, Mapper slow = ToLowerInto);
  LowerKey(const LowerKey&) = delete;
  LowerKey& operator=(const LowerKey&) = delete;

  [[nodiscard]] std::string_view View() const { return view; }
  // Whether the input took the ASCII path.
  [[nodiscard]] bool Inline() const { return inlined; }

 private:
  std::array<char, kInline> buffer;
  std::string heap;
  std::string_view view;
  bool inlined = false;
};

// The bytes of w with 'A' to 'Z' lower-cased, for words of ASCII bytes
// (each below 0x80: the caller checks the high bits, before or after, and
// throws the result away if any is set). Such a byte cannot carry into its
// neighbour as the offsets are added, so the high bit of each byte of the
// two sums says whether it is at least 'A', and past 'Z'.
template <typename Word>
[[nodiscard]] constexpr Word LowerAsciiWord(Word w) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word kHigh = kOnes * 0x80;
  const Word fromA = w + kOnes * (0x80 - 'A');
  const Word pastZ = w + kOnes * (0x80 - 'Z' - 1);
  return w | static_cast<Word>(((fromA ^ pastZ) & kHigh) >> 2);
}

// Decodes the code point at s[i]; sets len to the number of bytes it takes.
// An invalid or truncated sequence yields the single byte as its value with
// len 1 and valid set to false.
char32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len,
                    bool& valid);
// Appends the UTF-8 form of c (c must be a valid scalar value).
void AppendUtf8(std::string& out, char32_t c);

}  // namespace irc::internal
