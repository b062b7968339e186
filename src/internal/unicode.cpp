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

// Writes c as UTF-8 at p, returning the end of what it wrote.
char* PutUtf8(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

// Appends the mapping of s to out.
template <bool Lower>
void MapAppend(std::string_view s, std::string& out) {
  const std::size_t from = out.size();
  if (IsAscii(s)) {
    out.resize(from + s.size());
    std::transform(s.begin(), s.end(), out.begin() + static_cast<long>(from),
                   AsciiMap<Lower>);
    return;
  }
  // Only characters of two bytes or more go through ICU, and each becomes
  // at most four: twice the input is room for any mapping, written through
  // a pointer rather than a byte at a time.
  out.resize(from + 2 * s.size());
  char* const begin = out.data() + from;
  char* p = begin;
  const char* const in = s.data();
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      *p++ = AsciiMap<Lower>(in[i]);
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    const char32_t c = DecodeUtf8(s, i, len, valid);
    if (!valid) {
      *p++ = in[i];
      i += 1;
      continue;
    }
    const UChar32 m = Lower ? u_tolower(static_cast<UChar32>(c))
                            : u_toupper(static_cast<UChar32>(c));
    p = PutUtf8(p, static_cast<char32_t>(m));
    i += len;
  }
  out.resize(from + static_cast<std::size_t>(p - begin));
}

template <bool Lower>
void MapInto(std::string_view s, std::string& out) {
  out.clear();
  MapAppend<Lower>(s, out);
}

}  // namespace

namespace {

// For each lead byte, how many continuation bytes follow it (0: the byte
// starts no sequence: ASCII, a continuation byte, C0, C1, F5 to FF) and the
// bits it gives.
struct LeadTable {
  unsigned char need[256];
  unsigned char bits[256];
};

constexpr LeadTable MakeLeads() {
  LeadTable t{};
  for (int b = 0xC2; b <= 0xF4; ++b) {
    const int need = b <= 0xDF ? 1 : b <= 0xEF ? 2 : 3;
    t.need[b] = static_cast<unsigned char>(need);
    t.bits[b] = static_cast<unsigned char>(b & (0x3F >> need));
  }
  return t;
}

constexpr LeadTable kLeads = MakeLeads();
// The smallest code point that needs 1, 2 or 3 continuation bytes.
constexpr char32_t kMinOf[4] = {0, 0x80, 0x800, 0x10000};

}  // namespace

char32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len,
                    bool& valid) {
  // Called for every character of every mode string, nick and JSON text:
  // tables and pointer walks instead of a comparison per byte and range.
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  valid = b0 < 0x80;
  if (valid) return b0;
  const std::size_t need = kLeads.need[b0];
  if (need == 0 || need >= s.size() - i) return b0;
  const auto* first = reinterpret_cast<const unsigned char*>(s.data()) + i + 1;
  char32_t cp = kLeads.bits[b0];
  unsigned bad = 0;
  for (const unsigned char* p = first; p != first + need; ++p) {
    bad |= (*p & 0xC0u) ^ 0x80u;
    cp = (cp << 6) | (*p & 0x3Fu);
  }
  if (bad != 0 || cp < kMinOf[need] || cp > 0x10FFFF || cp - 0xD800 < 0x800) {
    return b0;
  }
  len = need + 1;
  valid = true;
  return cp;
}

void AppendUtf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, PutUtf8(bytes, c));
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

void AppendLower(std::string_view s, std::string& out) {
  MapAppend<true>(s, out);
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
