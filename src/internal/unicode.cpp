#include "internal/unicode.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace irc::internal {
namespace {

// The ASCII paths run over every nick, command and key; a table and an OR
// of the bytes do them without a comparison per byte.
bool IsAscii(std::string_view s) {
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

struct AsciiTable {
  char map[256];
};

constexpr AsciiTable MakeTable(bool lower) {
  AsciiTable t{};
  for (int i = 0; i < 256; ++i) {
    const bool change = lower ? (i >= 'A' && i <= 'Z') : (i >= 'a' && i <= 'z');
    t.map[i] = static_cast<char>(change ? (i ^ 0x20) : i);
  }
  return t;
}

template <bool Lower>
constexpr AsciiTable kAsciiMap = MakeTable(Lower);

template <bool Lower>
char AsciiMap(char c) {
  return kAsciiMap<Lower>.map[static_cast<unsigned char>(c)];
}

template <bool Lower>
void MapInto(std::string_view s, std::string& out) {
  out.clear();
  if (IsAscii(s)) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(), AsciiMap<Lower>);
    return;
  }
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(AsciiMap<Lower>(s[i]));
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
  // Called for every character of every mode string, nick and JSON text;
  // the bytes after the first are read directly once they are known to fit.
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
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
    const auto bk = static_cast<unsigned char>(s.data()[i + k]);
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
    std::transform(s.begin(), s.end(), buffer.begin(), AsciiMap<true>);
    view = std::string_view(buffer.data(), s.size());
    inlined = true;
    return;
  }
  slow(s, heap);
  view = heap;
}

}  // namespace irc::internal
