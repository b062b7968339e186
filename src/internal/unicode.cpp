#include "internal/unicode.hpp"

#include <unicode/uchar.h>

namespace irc::internal {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

template <bool Lower>
void MapInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  if (IsAscii(s)) {
    for (char c : s) out.push_back(Lower ? AsciiLower(c) : AsciiUpper(c));
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(Lower ? AsciiLower(s[i]) : AsciiUpper(s[i]));
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    char32_t c = DecodeUtf8(s, i, len, valid);
    if (!valid) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    UChar32 m = Lower ? u_tolower(static_cast<UChar32>(c))
                      : u_toupper(static_cast<UChar32>(c));
    AppendUtf8(out, static_cast<char32_t>(m));
    i += len;
  }
}

}  // namespace

char32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len,
                    bool& valid) {
  const auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  unsigned char b0 = byte(i);
  len = 1;
  valid = false;
  if (b0 < 0x80) {
    valid = true;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    min = 0x10000;
  } else {
    return b0;
  }
  if (i + need >= s.size()) return b0;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char bk = byte(i + k);
    if ((bk & 0xC0u) != 0x80u) return b0;
    cp = (cp << 6) | (bk & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return b0;
  len = need + 1;
  valid = true;
  return cp;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  MapInto<true>(s, out);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  MapInto<false>(s, out);
  return out;
}

void ToLowerInto(std::string_view s, std::string& out) {
  MapInto<true>(s, out);
}

LowerKey::LowerKey(std::string_view s, Mapper slow) {
  if (s.size() <= kInline && IsAscii(s)) {
    for (std::size_t i = 0; i < s.size(); ++i) buffer[i] = AsciiLower(s[i]);
    view = std::string_view(buffer.data(), s.size());
    inlined = true;
    return;
  }
  slow(s, heap);
  view = heap;
}

}  // namespace irc::internal
