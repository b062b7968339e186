#include "irc/event_packet.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include "internal/event_access.hpp"
#include "internal/received_packet.hpp"
#include "internal/same_bytes.hpp"
#include "internal/tag_nodes.hpp"
#include "internal/unicode.hpp"
#include "irc/error.hpp"

namespace irc {
namespace {

using Access = internal::EventAccess;

// Replaces \\ \: \s \r \n; any other backslash stays as it is.
void UnescapeTagValue(std::string_view v, std::string& out) {
  std::size_t bs = v.find('\\');
  if (bs == std::string_view::npos) {
    out.assign(v);
    return;
  }
  out.clear();
  out.reserve(v.size());
  std::size_t from = 0;
  while (bs != std::string_view::npos) {
    out.append(v.data() + from, bs - from);
    char repl = 0;
    if (bs + 1 < v.size()) {
      switch (v[bs + 1]) {
        case '\\':
          repl = '\\';
          break;
        case ':':
          repl = ';';
          break;
        case 's':
          repl = ' ';
          break;
        case 'r':
          repl = '\r';
          break;
        case 'n':
          repl = '\n';
          break;
        default:
          break;
      }
    }
    if (repl != 0) {
      out.push_back(repl);
      from = bs + 2;
    } else {
      out.push_back('\\');
      from = bs + 1;
    }
    bs = v.find('\\', from);
  }
  out.append(v.data() + from, v.size() - from);
}

// The bytes of the line being parsed, all of which may be read.
struct Line {
  const char* begin;
  const char* end;
};

// The first byte in [p, line.end) that is one of Cs, or line.end. Fields
// are short, and an inline scan of 16 bytes at a time costs far less than a
// call of memchr for each separator. The last bytes of a line are compared
// as part of its last 16, so nothing outside it is read.
template <char... Cs>
inline const char* FindAny(const char* p, const Line& line) {
  const char* const end = line.end;
#if defined(__SSE2__)
  const auto hits = [](const char* at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(Cs)))), ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  while (end - p >= 16) {
    const unsigned mask = hits(p);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  if (p == end) return end;
  if (end - line.begin >= 16) {
    const unsigned mask = hits(end - 16) >> (16 - (end - p));
    return mask != 0 ? p + __builtin_ctz(mask) : end;
  }
#endif
  for (; p < end; ++p) {
    if (((*p == Cs) || ...)) return p;
  }
  return end;
}

std::string_view View(const char* from, const char* to) {
  return {from, static_cast<std::size_t>(to - from)};
}

// Most fields are a few bytes long (a nick, a channel, a command), for
// which a call of memcpy costs more than the copy.
using internal::CopyBytes;

// Most fields keep their length from one line to the next (the same
// command, the same channel), and a copy over the old bytes needs none of
// assign's checks. The others (a nick, a text) mostly fit the capacity the
// string has: shortening it costs a store, and an append to an empty string
// is far cheaper than assign, which must allow for overlapping bytes.
[[gnu::always_inline]] inline void Set(std::string& s, std::string_view v) {
  if (s.size() == v.size()) {
    CopyBytes(s.data(), v.data(), v.size());
  } else if (s.size() > v.size()) {
    s.erase(v.size());
    CopyBytes(s.data(), v.data(), v.size());
  } else {
    s.clear();
    s.append(v);
  }
}

void SetValue(std::string& out, std::string_view v, bool escaped) {
  if (escaped) {
    UnescapeTagValue(v, out);
  } else {
    Set(out, v);
  }
}

// A piece of the line. Unlike string_view it has no default value, so an
// array of tokens costs nothing until it is filled.
struct Span {
  const char* data;
  std::size_t size;

  operator std::string_view() const { return {data, size}; }
};

Span Piece(const char* from, const char* to) {
  return {from, static_cast<std::size_t>(to - from)};
}

struct TagToken {
  Span key;
  Span value;
  bool escaped;
};

// The order of the map's keys. Keys of one block mostly differ in their
// first byte, which settles it without a call of memcmp.
int Order(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) <
                   static_cast<unsigned char>(b.front())
               ? -1
               : 1;
  }
  return a.compare(b);
}

// A tag block with more tokens than this is stored the plain way.
constexpr std::size_t kSortedTags = 16;

// Stores the tokens of one tag block in tags, keeping the nodes of the keys
// that tags already holds: a flood repeats the same few keys on every line.
// Of equal keys the last token wins.
void StoreTags(TagToken* tokens, std::size_t n, StringMap& tags) {
  internal::TakeTagMap(tags);
  // Stable, so that the last of equal keys stays last.
  for (std::size_t i = 1; i < n; ++i) {
    const TagToken t = tokens[i];
    std::size_t j = i;
    while (j > 0 && Order(t.key, tokens[j - 1].key) < 0) {
      tokens[j] = tokens[j - 1];
      --j;
    }
    tokens[j] = t;
  }
  auto it = tags.begin();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && internal::SameBytes(tokens[i + 1].key, tokens[i].key)) {
      continue;
    }
    const std::string_view key = tokens[i].key;
    // Most often the key the map holds next, which settles it inline.
    int order = 1;
    if (it != tags.end() && internal::SameBytes(it->first, key)) {
      order = 0;
    } else {
      while (it != tags.end() && (order = Order(it->first, key)) < 0) {
        it = internal::KeepTagNode(tags, it);
      }
    }
    if (it == tags.end() || order != 0) it = internal::InsertTag(tags, it, key);
    SetValue(it->second, tokens[i].value, tokens[i].escaped);
    ++it;
  }
  while (it != tags.end()) it = internal::KeepTagNode(tags, it);
}

void StoreTagsInTurn(std::string_view text, StringMap& tags) {
  internal::KeepTagNodes(tags);
  for (;;) {
    const std::size_t semi = text.find(';');
    const std::string_view token = text.substr(0, semi);
    const std::size_t eq = token.find('=');
    const std::string_view key = token.substr(0, eq);
    auto it = tags.lower_bound(key);
    if (it == tags.end() || it->first != key) {
      it = internal::InsertTag(tags, it, key);
    }
    if (eq == std::string_view::npos) {
      it->second.clear();
    } else {
      UnescapeTagValue(token.substr(eq + 1), it->second);
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
}

// Parses the tag text from p (just after the "@") up to the first space, in
// the same scan that finds that space, and returns the position of the
// space; end when the line has none, in which case tags is unchanged.
const char* ParseTags(const char* p, const Line& line, StringMap& tags) {
  const char* const end = line.end;
  TagToken tokens[kSortedTags];
  std::size_t n = 0;
  const char* const text = p;
  const char* token = p;
  const char* eq = nullptr;
  bool escaped = false;
  for (;;) {
    const char* q = FindAny<';', '=', '\\', ' '>(p, line);
    if (q == end) return end;
    if (*q == '=' || *q == '\\') {
      if (*q == '=') {
        if (eq == nullptr) eq = q;
      } else if (eq != nullptr) {
        escaped = true;
      }
      p = q + 1;
      continue;
    }
    if (n == kSortedTags) {
      const char* const sp = FindAny<' '>(q, line);
      if (sp != end) StoreTagsInTurn(View(text, sp), tags);
      return sp;
    }
    if (eq == nullptr) {
      tokens[n++] = {Piece(token, q), {}, false};
    } else {
      tokens[n++] = {Piece(token, eq), Piece(eq + 1, q), escaped};
    }
    if (*q == ' ') {
      StoreTags(tokens, n, tags);
      return q;
    }
    p = token = q + 1;
    eq = nullptr;
    escaped = false;
  }
}

constexpr auto kAsciiLower = [] {
  std::array<char, 256> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i - 'A' + 'a' : i);
  }
  return t;
}();

// The bytes of w lower-cased, if all are ASCII; else false.
template <typename Word>
bool LowerAscii(Word& w) {
  constexpr Word kHigh = static_cast<Word>(~Word{0}) / 0xFF * 0x80;
  if ((w & kHigh) != 0) return false;
  w = internal::LowerAsciiWord(w);
  return true;
}

// Writes the n (sizeof(Word) to 2 * sizeof(Word)) bytes of verb lower-cased
// at to, as two words that may overlap; false, with nothing written, when a
// byte is not ASCII.
template <typename Word>
bool PutLowerEnds(char* to, const char* verb, std::size_t n) {
  Word a, b;
  std::memcpy(&a, verb, sizeof a);
  std::memcpy(&b, verb + n - sizeof b, sizeof b);
  if (!LowerAscii(a) || !LowerAscii(b)) return false;
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + n - sizeof b, &b, sizeof b);
  return true;
}

// PutLowerEnds for verbs of 4 to 16 bytes.
bool PutLowerShort(char* to, const char* verb, std::size_t n) {
  return n >= 8 ? PutLowerEnds<std::uint64_t>(to, verb, n)
                : PutLowerEnds<std::uint32_t>(to, verb, n);
}

// name becomes kind "." verb lower-cased.
[[gnu::noinline]] void SetAnyName(std::string& name, std::string_view kind,
                                  std::string_view verb) {
  // Lowered as it is checked: a verb is almost always ASCII, and most often
  // the same length as the one the name held before.
  char lowered[32];
  const std::size_t n = verb.size();
  bool ascii = false;
  if (n >= 4 && n <= 16) {
    ascii = PutLowerShort(lowered, verb.data(), n);
  } else if (n <= sizeof lowered) {
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(verb[i]);
      high |= c;
      lowered[i] = kAsciiLower[c];
    }
    ascii = high < 0x80;
  }
  if (ascii) {
    const std::size_t size = kind.size() + 1 + n;
    if (name.size() != size) name.resize(size);
    char* w = name.data();
    // "packet", with a copy of known size.
    if (kind.size() == 6) {
      std::memcpy(w, kind.data(), 6);
    } else {
      std::memcpy(w, kind.data(), kind.size());
    }
    w += kind.size();
    *w++ = '.';
    CopyBytes(w, lowered, n);
    return;
  }
  const bool allAscii = std::all_of(verb.begin(), verb.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (!allAscii) {
    name.assign(kind).push_back('.');
    internal::AppendLower(verb, name);
    return;
  }
  name.resize(kind.size() + 1 + verb.size());
  char* w = name.data();
  std::memcpy(w, kind.data(), kind.size());
  w += kind.size();
  *w++ = '.';
  const char* const from = verb.data();
  for (std::size_t i = 0; i < verb.size(); ++i) {
    w[i] = kAsciiLower[static_cast<unsigned char>(from[i])];
  }
}

// The name of a received line most often keeps its length ("packet." and
// the same verb again), and is then written inline.
[[gnu::always_inline]] inline void SetName(std::string& name,
                                           std::string_view kind,
                                           std::string_view verb) {
  const std::size_t n = verb.size();
  if (kind.size() == 6 && n >= 4 && n <= 16 && name.size() == 7 + n &&
      PutLowerShort(name.data() + 7, verb.data(), n)) {
    std::memcpy(name.data(), kind.data(), 6);
    name[6] = '.';
    return;
  }
  SetAnyName(name, kind, verb);
}

struct Source {
  std::string_view nick, user, host;
};

// Parses the prefix from p (just after its ":") up to the first space, and
// returns the position of that space; on failure nullptr, with err set.
const char* ParseSource(const char* p, const Line& line, Source& src,
                        Errc& err) {
  const char* const end = line.end;
  const char* q = FindAny<' ', '!'>(p, line);
  if (q == end) {
    err = Errc::kIncompletePrefix;
    return nullptr;
  }
  src.nick = View(p, q);
  if (*q == ' ') return q;
  // After the first "!": the user up to the first "@" of that piece, then
  // the host up to the next "@" or "!"; the rest up to the space is ignored.
  const char* const user = q + 1;
  q = FindAny<' ', '!', '@'>(user, line);
  if (q == end || *q != '@') {
    if (q != end && *q != ' ') q = FindAny<' '>(q, line);
    err = q == end ? Errc::kIncompletePrefix : Errc::kInvalidUserHost;
    return nullptr;
  }
  src.user = View(user, q);
  const char* const host = q + 1;
  q = FindAny<' ', '!', '@'>(host, line);
  src.host = View(host, q);
  if (q != end && *q != ' ') q = FindAny<' '>(q, line);
  if (q == end) {
    err = Errc::kIncompletePrefix;
    return nullptr;
  }
  return q;
}

// Leaves event as NewEvent("packet", "") would, apart from the fields that
// every parse sets: those keep their capacity, and the tags their nodes, for
// the parse to reuse.
void Reset(Event& event, const Timestamp& time) {
  if (!Access::Life(event).Empty() || !event.Targets().empty() ||
      event.DefaultPrevented() || event.Hidden()) {
    event = Event();
  }
  event.Time = time;
  internal::KeepTagNodes(event.RenderTags);
}

// The rest of the reset, for a line that does not parse.
std::error_code Fail(Event& event, Errc err) {
  Access::Kind(event).assign("packet");
  Access::Verb(event).clear();
  Access::Name(event).clear();
  event.Nick.clear();
  event.User.clear();
  event.Host.clear();
  event.Args.clear();
  event.Text.clear();
  internal::KeepTagMap(event.Tags);
  return err;
}

}  // namespace

namespace internal {

std::error_code ParseReceivedPacket(std::string_view text,
                                    const Timestamp& received, Event& event) {
  Reset(event, received);
  if (text.empty()) return Fail(event, Errc::kEmptyLine);
  const Line line{text.data(), text.data() + text.size()};
  const char* p = line.begin;
  const char* const end = line.end;

  if (*p == '@') {
    const char* const sp = ParseTags(p + 1, line, event.Tags);
    if (sp == end) return Fail(event, Errc::kIncompletePacket);
    p = sp + 1;
    if (p == end) return Fail(event, Errc::kMissingCommand);
  } else {
    internal::KeepTagMap(event.Tags);
  }

  Source src;
  if (*p == ':') {
    Errc err{};
    const char* const sp = ParseSource(p + 1, line, src, err);
    if (sp == nullptr) return Fail(event, err);
    p = sp + 1;
  }
  Set(event.Nick, src.nick);
  Set(event.User, src.user);
  Set(event.Host, src.host);

  // The command and the middle parameters end at the first space that a
  // colon follows; every space before that one separates two of them.
  std::string& verb = Access::Verb(event);
  std::vector<std::string>& args = event.Args;
  if (args.capacity() < 4) args.reserve(4);
  std::size_t used = 0;
  const char* trailing = nullptr;
  for (bool first = true;; first = false) {
    const char* const sp = FindAny<' '>(p, line);
    const std::string_view token = View(p, sp);
    if (first) {
      Set(verb, token);
    } else if (used < args.size()) {
      Set(args[used++], token);
    } else {
      args.emplace_back(token);
      ++used;
    }
    if (sp == end) break;
    if (sp + 1 < end && sp[1] == ':') {
      trailing = sp + 2;
      break;
    }
    p = sp + 1;
  }
  args.resize(used);

  std::string& kind = Access::Kind(event);
  const std::string_view trailingText =
      trailing == nullptr ? std::string_view() : View(trailing, end);
  const bool privmsg = internal::SameBytes(verb, "PRIVMSG");
  std::string_view newKind = "packet";
  if ((privmsg || internal::SameBytes(verb, "NOTICE")) &&
      !trailingText.empty() && trailingText.front() == '\x01') {
    // Only the first two 0x01 bytes are delimiters, wherever they stand.
    const std::string_view body = trailingText.substr(1);
    const std::size_t close = body.find('\x01');
    event.Text.assign(body.substr(0, close));
    if (close != std::string_view::npos) {
      event.Text.append(body.substr(close + 1));
    }
    const std::size_t sp = event.Text.find(' ');
    verb.assign(event.Text, 0, sp);
    if (sp == std::string_view::npos) {
      event.Text.clear();
    } else {
      event.Text.erase(0, sp + 1);
    }
    newKind = privmsg ? "ctcp" : "ctcp-reply";
  } else {
    Set(event.Text, trailingText);
  }
  if (!internal::SameBytes(kind, newKind)) kind.assign(newKind);
  SetName(Access::Name(event), kind, verb);
  return {};
}

}  // namespace internal

std::error_code ParsePacket(std::string_view text, Event& event) {
  return internal::ParseReceivedPacket(text, Timestamp::Now(), event);
}

}  // namespace irc
