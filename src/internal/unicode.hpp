// Simple (one-to-one, per code point) Unicode case mapping and UTF-8 helpers.
//
// Nicks, commands and ISUPPORT keys are case-mapped code point by code point
// with ICU's simple mappings, so the byte length of a string may change but
// never its number of code points. Bytes that are not valid UTF-8 are copied
// unchanged: two nicks that differ in such bytes stay distinct. Pure ASCII
// input takes a fast path that does not touch ICU. All functions are pure and
// thread-safe.
#pragma once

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

// Decodes the code point at s[i]; sets len to the number of bytes it takes.
// An invalid or truncated sequence yields the single byte as its value with
// len 1 and valid set to false.
char32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len,
                    bool& valid);
// Appends the UTF-8 form of c (c must be a valid scalar value).
void AppendUtf8(std::string& out, char32_t c);

}  // namespace irc::internal
