#include "irc/list/list.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "internal/same_bytes.hpp"
#include "internal/unicode.hpp"

namespace irc::list {
namespace {

constexpr std::size_t kNoPosition = std::numeric_limits<std::size_t>::max();

char32_t Decode(std::string_view s, std::size_t i, std::size_t& len) {
  bool valid = false;
  return internal::DecodeUtf8(s, i, len, valid);
}

// Byte offset of the first occurrence of the character c in s, and its
// length, or kNoPosition.
std::size_t FindChar(std::string_view s, char32_t c, std::size_t& len) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (Decode(s, i, len) == c) return i;
    i += len;
  }
  return kNoPosition;
}

char32_t FirstChar(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t len = 1;
  return Decode(s, 0, len);
}

char AsciiLower(unsigned char b) {
  return static_cast<char>((b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b);
}

// Appends the simple case folding of s; invalid bytes are kept as they are.
void FoldInto(std::string_view s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(AsciiLower(b));
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    char32_t c = internal::DecodeUtf8(s, i, len, valid);
    if (valid) {
      internal::AppendUtf8(
          out, static_cast<char32_t>(
                   u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
    } else {
      out.push_back(s[i]);
    }
    i += len;
  }
}

constexpr std::size_t kBlock = 512;

// The first eight bytes of key, zero-padded, as a number that orders as the
// bytes do; equal heads leave the order to the whole keys.
std::uint64_t KeyHead(std::string_view key) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head <<= 8;
    if (i < key.size()) head |= static_cast<unsigned char>(key[i]);
  }
  return head;
}

[[gnu::always_inline]] inline void PrefixedInto(std::string_view nick,
                                                std::string_view prefixes,
                                                std::string& out) {
  std::size_t len = 0;
  if (!prefixes.empty()) {
    len = 1;
    if (static_cast<unsigned char>(prefixes[0]) >= 0x80) {
      bool valid = false;
      internal::DecodeUtf8(prefixes, 0, len, valid);
    }
  }
  // Sized once, then each part copied straight into place.
  out.resize(len + nick.size());
  internal::CopyBytes(out.data(), prefixes.data(), len);
  internal::CopyBytes(out.data() + len, nick.data(), nick.size());
}

// One NAMES entry; the texts view the token.
struct NamesEntry {
  std::string modes;
  std::string prefixes;
  std::string_view nick;
  std::string_view user;
  std::string_view host;
};

NamesEntry ParseEntry(const isupport::ISupport& store,
                      std::string_view namestoken) {
  NamesEntry e;
  std::size_t i = 0;
  while (i < namestoken.size()) {
    std::size_t len = 1;
    char32_t c = Decode(namestoken, i, len);
    char32_t mode = store.Mode(c);
    if (mode == 0) break;
    e.prefixes.append(namestoken.substr(i, len));
    internal::AppendUtf8(e.modes, mode);
    i += len;
  }
  // A token made only of prefix characters is a nick of its own.
  std::string_view rest =
      i < namestoken.size() ? namestoken.substr(i) : namestoken;
  std::size_t bang = rest.find('!');
  e.nick = rest.substr(0, bang);
  if (bang != std::string_view::npos) {
    std::string_view second = rest.substr(bang + 1);
    if (second.find('!') == std::string_view::npos) {
      std::size_t at = second.find('@');
      if (at != std::string_view::npos &&
          second.find('@', at + 1) == std::string_view::npos) {
        e.user = second.substr(0, at);
        e.host = second.substr(at + 1);
      }
    }
  }
  return e;
}

}  // namespace

// A member in one block: this header, the key (which every lookup and
// comparison reads), the end of each other text within them (8 bits each,
// or 16 or 32 when they need it), then nick, folding, user, host, account,
// away, modes and prefixes. A channel can hold a hundred thousand members,
// and a process a thousand clients that each list the same channel.
class List::Member {
  // Bytes after the header.
  std::uint32_t room = 0;
  std::uint32_t keyLen = 0;

 public:
  enum Text {
    kNick,
    kKey,
    // The case folding when it differs from the key, else empty.
    kFold,
    kUser,
    kHost,
    kAccount,
    kAway,
    kModes,
    kPrefixes,
    kTexts
  };
  using Texts = std::array<std::string_view, kTexts>;

  // Place of the highest mode in the rank order the list was last ordered
  // under; larger ranks go later.
  std::uint32_t rank = 0;
  // In appended rather than users.
  bool isAppended = false;
  // In changed.
  bool isChanged = false;

 private:
  // Bytes of each end: 1, 2 or 4.
  std::uint8_t width = 1;
  // The nick is not stored: it equals the key.
  bool nickIsKey = false;

 public:
  // Spare bytes a member's block may keep before Rewrite trims it.
  static constexpr std::size_t kSlack = 64;

  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // A new member holding texts (which it may not view).
  static Member* Make(const Texts& texts, Blocks& arena) {
    std::uint8_t w = 1;
    const std::size_t need = sizeFor(texts, w);
    Member* m = allocate(need, arena);
    m->write(texts, w);
    return m;
  }
  static void Free(Member* m, Blocks& arena) {
    const std::size_t bytes = sizeof(Member) + m->room;
    m->~Member();
    if (bytes <= Blocks::kLargest) {
      arena.Put(m, bytes);
    } else {
      ::operator delete(m);
    }
  }
  // The member holding texts, which may view the member itself: this one
  // when they fit, else a new one with the same rank and flags (this one is
  // freed). It also moves when it would keep far more room than it needs (a
  // long away text cleared). Texts from the user on are written from the
  // first that changed: a new mode or account copies little.
  [[nodiscard]] Member* Rewrite(const Texts& texts, std::string& gather,
                                Blocks& arena) {
    std::size_t first = 0;
    while (first < kTexts &&
           same(texts[first], Get(static_cast<Text>(first)))) {
      ++first;
    }
    if (first == kTexts) return this;
    const std::size_t from = first >= kUser ? first : 0;
    gather.clear();
    for (std::size_t i = from; i < kTexts; ++i) gather.append(texts[i]);
    Texts copied = texts;
    std::size_t at = 0;
    for (std::size_t i = from; i < kTexts; ++i) {
      copied[i] = std::string_view(gather).substr(at, texts[i].size());
      at += texts[i].size();
    }
    std::uint8_t w = 1;
    const std::size_t need = sizeFor(copied, w);
    if (need <= room && room <= 2 * need + kSlack) {
      if (from == 0) {
        write(copied, w);
        return this;
      }
      if (w == width) {
        char* out = const_cast<char*>(textBase());
        std::size_t offset = end(endIndex(static_cast<Text>(from)) - 1);
        for (std::size_t i = from; i < kTexts; ++i) {
          if (!copied[i].empty()) {
            std::memcpy(out + offset, copied[i].data(), copied[i].size());
          }
          offset += copied[i].size();
          setEnd(endIndex(static_cast<Text>(i)), offset);
        }
        return this;
      }
    }
    // The texts before from still view this member, which is freed last.
    Member* m = allocate(need, arena);
    m->rank = rank;
    m->isAppended = isAppended;
    m->isChanged = isChanged;
    m->write(copied, w);
    Free(this, arena);
    return m;
  }

  // Writes v over the text t (the user or one after it) within the block
  // when Rewrite would keep the member there; false, changing nothing, when
  // the member must move. v may not view the member.
  [[nodiscard, gnu::always_inline]] bool Replace(Text t, std::string_view v) {
    const std::size_t i = endIndex(t);
    // Most members keep their texts within 255 bytes: one byte an end,
    // read straight.
    if (width == 1) {
      unsigned char* e = tail() + keyLen;
      const std::size_t from = e[i - 1];
      const std::size_t to = e[i];
      const std::size_t total = e[kEnds - 1];
      const std::size_t texts = total - (to - from) + v.size();
      const std::size_t need = keyLen + endsSize(1) + texts;
      if (texts > kByteMax || need > room || room > 2 * need + kSlack) {
        return false;
      }
      char* base = reinterpret_cast<char*>(e + endsSize(1));
      if (total != to && v.size() != to - from) {
        std::memmove(base + from + v.size(), base + to, total - to);
      }
      internal::CopyBytes(base + from, v.data(), v.size());
      const std::size_t delta = v.size() - (to - from);
      if (delta != 0) {
        for (std::size_t j = i; j < kEnds; ++j) {
          e[j] = static_cast<unsigned char>(e[j] + delta);
        }
      }
      return true;
    }
    const std::size_t from = end(i - 1);
    const std::size_t to = end(i);
    const std::size_t total = end(kEnds - 1);
    const std::size_t texts = total - (to - from) + v.size();
    const std::uint8_t w = texts <= kByteMax ? 1 : texts <= kNarrowMax ? 2 : 4;
    const std::size_t need = keyLen + endsSize(w) + texts;
    if (w != width || need > room || room > 2 * need + kSlack) return false;
    char* base = const_cast<char*>(textBase());
    if (total != to)
      std::memmove(base + from + v.size(), base + to, total - to);
    if (!v.empty()) std::memcpy(base + from, v.data(), v.size());
    const std::size_t delta = v.size() - (to - from);
    for (std::size_t j = i; j < kEnds; ++j) setEnd(j, end(j) + delta);
    return true;
  }

  [[gnu::always_inline]] std::string_view Key() const {
    return {reinterpret_cast<const char*>(tail()), keyLen};
  }
  [[gnu::always_inline]] std::string_view Get(Text t) const {
    if (t == kKey || (t == kNick && nickIsKey)) return Key();
    const std::size_t i = endIndex(t);
    const std::uint32_t from = i == 0 ? 0 : end(i - 1);
    return {textBase() + from, end(i) - from};
  }
  Texts All() const {
    std::uint32_t e[kEnds];
    readEnds(e);
    const char* base = textBase();
    Texts out;
    std::string_view* o = out.data();
    o[kKey] = Key();
    o[kNick] = nickIsKey ? o[kKey] : std::string_view(base, e[0]);
    o[kFold] = {base + e[0], e[1] - e[0]};
    o[kUser] = {base + e[1], e[2] - e[1]};
    o[kHost] = {base + e[2], e[3] - e[2]};
    o[kAccount] = {base + e[3], e[4] - e[3]};
    o[kAway] = {base + e[4], e[5] - e[4]};
    o[kModes] = {base + e[5], e[6] - e[5]};
    o[kPrefixes] = {base + e[6], e[7] - e[6]};
    return out;
  }
  std::string_view Nick() const { return Get(kNick); }
  bool FoldsApart() const { return end(endIndex(kFold)) != end(0); }
  std::string_view Folded() const { return FoldsApart() ? Get(kFold) : Key(); }
  char32_t HighestMode() const { return FirstChar(Get(kModes)); }

  void RecordInto(list::User& u) const {
    std::uint32_t e[kEnds];
    readEnds(e);
    const char* base = textBase();
    const std::string_view nick =
        nickIsKey ? Key() : std::string_view(base, e[0]);
    u.Nick.assign(nick);
    u.User.assign(base + e[1], e[2] - e[1]);
    u.Host.assign(base + e[2], e[3] - e[2]);
    u.Account.assign(base + e[3], e[4] - e[3]);
    u.Away.assign(base + e[4], e[5] - e[4]);
    u.Modes.assign(base + e[5], e[6] - e[5]);
    const std::string_view prefixes(base + e[6], e[7] - e[6]);
    u.Prefixes.assign(prefixes);
    PrefixedInto(nick, prefixes, u.PrefixedNick);
  }

 private:
  Member() = default;
  ~Member() = default;

  // Every text but the key has an end.
  static constexpr std::size_t kEnds = kTexts - 1;
  static constexpr std::size_t endIndex(Text t) {
    return t == kNick ? 0 : static_cast<std::size_t>(t) - 1;
  }
  static constexpr std::size_t kByteMax = 0xFF;
  static constexpr std::size_t kNarrowMax = 0xFFFF;
  static bool same(std::string_view a, std::string_view b) {
    return a.data() == b.data() && a.size() == b.size();
  }
  static constexpr std::size_t endsSize(std::uint8_t w) { return kEnds * w; }
  // Bytes the member needs after its header; a nick equal to its key is not
  // stored twice.
  static std::size_t sizeFor(const Texts& t, std::uint8_t& w) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < kTexts; ++i) {
      if (i != kNick || t[kKey] != t[kNick]) size += t[i].size();
    }
    const std::size_t texts = size - t[kKey].size();
    w = texts <= kByteMax ? 1 : texts <= kNarrowMax ? 2 : 4;
    return endsSize(w) + size;
  }
  static Member* allocate(std::size_t need, Blocks& arena) {
    std::size_t bytes = Blocks::Round(sizeof(Member) + need);
    void* block = nullptr;
    if (bytes <= Blocks::kLargest) {
      block = arena.Get(bytes);
    } else {
      // What malloc hands out anyway (glibc: 16-byte chunks with an 8-byte
      // header), so that the spare bytes serve a later change.
      bytes = ((sizeof(Member) + need + 8 + 15) & ~std::size_t{15}) - 8;
      block = ::operator new(bytes);
    }
    auto* m = new (block) Member();
    m->room = static_cast<std::uint32_t>(bytes - sizeof(Member));
    return m;
  }

  [[gnu::always_inline]] unsigned char* tail() {
    return reinterpret_cast<unsigned char*>(this + 1);
  }
  [[gnu::always_inline]] const unsigned char* tail() const {
    return reinterpret_cast<const unsigned char*>(this + 1);
  }
  [[gnu::always_inline]] const unsigned char* ends() const {
    return tail() + keyLen;
  }
  [[gnu::always_inline]] const char* textBase() const {
    return reinterpret_cast<const char*>(ends() + endsSize(width));
  }
  [[gnu::always_inline]] std::uint32_t end(std::size_t i) const {
    if (width == 1) return ends()[i];
    if (width == 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, ends() + i * sizeof v, sizeof v);
      return v;
    }
    std::uint16_t v = 0;
    std::memcpy(&v, ends() + i * sizeof v, sizeof v);
    return v;
  }
  // Every end at once, the width looked at once rather than per end, and
  // without a loop: each comparison costs a call in a fuzzing build.
  [[gnu::always_inline]] void readEnds(std::uint32_t (&e)[kEnds]) const {
    const unsigned char* p = ends();
    if (width == 4) {
      std::memcpy(e, p, sizeof e);
    } else if (width == 1) {
      widenEnds<std::uint8_t>(p, e);
    } else {
      widenEnds<std::uint16_t>(p, e);
    }
  }
  template <typename Narrow>
  [[gnu::always_inline]] static void widenEnds(const unsigned char* p,
                                               std::uint32_t (&e)[kEnds]) {
    static_assert(kEnds == 8);
    Narrow narrow[kEnds];
    std::memcpy(narrow, p, sizeof narrow);
    e[0] = narrow[0];
    e[1] = narrow[1];
    e[2] = narrow[2];
    e[3] = narrow[3];
    e[4] = narrow[4];
    e[5] = narrow[5];
    e[6] = narrow[6];
    e[7] = narrow[7];
  }
  void setEnd(std::size_t i, std::size_t v) {
    unsigned char* at = tail() + keyLen;
    if (width == 1) {
      at[i] = static_cast<unsigned char>(v);
    } else if (width == 4) {
      const auto w = static_cast<std::uint32_t>(v);
      std::memcpy(at + i * sizeof w, &w, sizeof w);
    } else {
      const auto w = static_cast<std::uint16_t>(v);
      std::memcpy(at + i * sizeof w, &w, sizeof w);
    }
  }
  // Fills the block, which has room for texts.
  void write(const Texts& t, std::uint8_t w) {
    width = w;
    nickIsKey = t[kKey] == t[kNick];
    keyLen = static_cast<std::uint32_t>(t[kKey].size());
    // An empty view may hold no pointer at all.
    if (keyLen != 0) std::memcpy(tail(), t[kKey].data(), keyLen);
    char* out = reinterpret_cast<char*>(tail() + keyLen + endsSize(width));
    std::size_t at = 0;
    for (std::size_t i = 0; i < kTexts; ++i) {
      if (i == kKey) continue;
      if ((i != kNick || !nickIsKey) && !t[i].empty()) {
        std::memcpy(out + at, t[i].data(), t[i].size());
        at += t[i].size();
      }
      setEnd(endIndex(static_cast<Text>(i)), at);
    }
  }
};

namespace {

// Room the first member of a list makes for the next few, which mostly come
// with it in one NAMES reply: most channels are small, and growing every
// vector of a list one doubling at a time cost a dozen allocations.
constexpr std::size_t kFirstRoom = 8;

// Gives back the room of a list of members that a burst grew and a sort
// emptied; a few dozen entries stay for the joins that follow.
template <typename Ids>
void ReleaseIfEmpty(Ids& ids) {
  if (ids.empty() && ids.capacity() > 64) Ids().swap(ids);
}

constexpr std::uint64_t kHashMul = 0x9E3779B97F4A7C15;
constexpr std::uint64_t kBytes = 0x0101010101010101;

std::uint64_t MixWord(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * kHashMul;
  return h ^ (h >> 32);
}

std::uint32_t FinishHash(std::uint64_t h) {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}

// The key's bytes eight at a time, the last word zero-padded, so that the
// lowering of a short nick can hash the words as it makes them.
std::uint32_t HashKey(std::string_view key) {
  std::uint64_t h = key.size() * kHashMul;
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, 8);
    h = MixWord(h, word);
  }
  if (i < key.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, key.data() + i, key.size() - i);
    h = MixWord(h, word);
  }
  return FinishHash(h);
}

// The UTF-8 form of c, a valid scalar value, at out; its length.
std::size_t EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// internal::ToLowerInto's lowering of s written at out, which must hold
// twice s's bytes (a character lowers to one of at most four bytes, and a
// byte that is not part of one stays itself); its length. Runs of eight
// ASCII bytes are lowered a word at a time.
std::size_t LowerInto(std::string_view s, char* out) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & (kBytes * 0x80)) == 0) {
        word = internal::LowerAsciiWord(word);
        std::memcpy(out + n, &word, 8);
        n += 8;
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out[n++] = AsciiLower(b);
      ++i;
      continue;
    }
    // A continuation byte, C0, C1 and F5 to FF start no character.
    std::size_t len = 1;
    bool valid = false;
    const char32_t c =
        b < 0xC2 || b > 0xF4 ? 0 : internal::DecodeUtf8(s, i, len, valid);
    if (!valid) {
      out[n++] = s[i];
      ++i;
      continue;
    }
    n += EncodeUtf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))),
                    out + n);
    i += len;
  }
  return n;
}

// The key of a nick and its hash. An ASCII nick of up to kInline bytes is
// lowered and hashed in one pass over its words, off the heap; any other
// goes through LowerKey.
class NickKey {
 public:
  static constexpr std::size_t kInline = internal::LowerKey::kInline;

  // Inline: every message's sender is looked up.
  [[gnu::always_inline]] explicit NickKey(std::string_view nick) {
    if (nick.size() <= kInline && lowerAscii(nick)) [[likely]] {
      return;
    }
    lowerSlow(nick);
  }
  NickKey(const NickKey&) = delete;
  NickKey& operator=(const NickKey&) = delete;

  std::string_view View() const { return view; }
  std::uint32_t Hash() const { return hash; }
  // Whether the nick is ASCII: its key is also its case folding.
  bool Ascii() const { return ascii; }

 private:
  // A short nick is lowered into the buffer, off the heap, as LowerKey
  // would lower it.
  [[gnu::noinline]] void lowerSlow(std::string_view nick) {
    ascii = false;
    if (nick.size() <= kInline) {
      view = std::string_view(buffer.data(), LowerInto(nick, buffer.data()));
    } else {
      slow.emplace(nick);
      view = slow->View();
    }
    hash = HashKey(view);
  }

  [[gnu::always_inline]] bool lowerAscii(std::string_view nick) {
    const std::size_t n = nick.size();
    const std::size_t words = (n + 7) / 8;
    std::uint64_t h = n * kHashMul;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < words; ++i) {
      const std::uint64_t word = loadWord(nick, i * 8);
      high |= word;
      // Checked once after the loop: a word with a byte past ASCII lowers
      // to garbage, which is then thrown away.
      const std::uint64_t lowered = internal::LowerAsciiWord(word);
      std::memcpy(buffer.data() + i * 8, &lowered, 8);
      h = MixWord(h, lowered);
    }
    if ((high & (kBytes * 0x80)) != 0) return false;
    view = std::string_view(buffer.data(), n);
    hash = FinishHash(h);
    return true;
  }

  // The eight bytes of s from at, zero-padded past its end, in the byte
  // order of memory, with fixed-size loads only.
  [[gnu::always_inline]] static std::uint64_t loadWord(std::string_view s,
                                                       std::size_t at) {
    std::uint64_t word = 0;
    const std::size_t left = s.size() - at;
    if (left >= 8) {
      std::memcpy(&word, s.data() + at, 8);
      return word;
    }
    if constexpr (std::endian::native == std::endian::little) {
      // Two loads that overlap, put together in registers: the bytes both
      // hold are the same, and a short word gathered in memory would be
      // read back wider than it was stored, which the processor cannot
      // forward from its stores (every nick shorter than eight bytes).
      const char* p = s.data() + at;
      if (left >= 4) {
        const std::uint64_t low = internal::same_bytes::HalfWord(p);
        const std::uint64_t high = internal::same_bytes::HalfWord(p + left - 4);
        return low | (high << (8 * (left - 4)));
      }
      if (left >= 2) {
        std::uint16_t low = 0;
        std::uint16_t high = 0;
        std::memcpy(&low, p, 2);
        std::memcpy(&high, p + left - 2, 2);
        return std::uint64_t{low} | (std::uint64_t{high} << (8 * (left - 2)));
      }
      return static_cast<unsigned char>(p[0]);
    }
    unsigned char bytes[8] = {};
    std::size_t i = 0;
    if ((left & 4) != 0) {
      std::memcpy(bytes, s.data() + at, 4);
      i = 4;
    }
    if ((left & 2) != 0) {
      std::memcpy(bytes + i, s.data() + at + i, 2);
      i += 2;
    }
    if ((left & 1) != 0) bytes[i] = static_cast<unsigned char>(s[at + i]);
    std::memcpy(&word, bytes, 8);
    return word;
  }

  // Room for the lowering of any nick of up to kInline bytes, which may
  // grow ("\u023A" lowers to "\u2C65").
  std::array<char, 2 * kInline> buffer;
  std::optional<internal::LowerKey> slow;
  std::string_view view;
  std::uint32_t hash = 0;
  bool ascii = true;
};

// The key and case folding of a nick, as a member stores them.
struct NickKeys {
  explicit NickKeys(std::string_view nick) : lowered(nick) {
    // ASCII folds as it lower-cases.
    if (lowered.Ascii()) return;
    FoldInto(nick, folded);
    if (folded == lowered.View()) folded.clear();
  }
  NickKey lowered;
  std::string folded;
};

}  // namespace

void List::Lock::lockSlow() {
  for (;;) {
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    if ((seen & (kWriter | kReaders)) == 0) {
      // Free. The mark of sleepers stays, so that this writer's unlock wakes
      // them.
      if (word.compare_exchange_weak(seen, (seen & ~kWriterWaits) | kWriter,
                                     std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    const std::uint32_t marked = seen | kWriterWaits | kWaiting;
    if (marked != seen &&
        !word.compare_exchange_weak(seen, marked, std::memory_order_relaxed)) {
      continue;
    }
    word.wait(marked, std::memory_order_relaxed);
  }
}

void List::Lock::lockSharedSlow() {
  for (;;) {
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    if ((seen & (kWriter | kWriterWaits)) == 0) {
      if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    const std::uint32_t marked = seen | kWaiting;
    if (marked != seen &&
        !word.compare_exchange_weak(seen, marked, std::memory_order_relaxed)) {
      continue;
    }
    word.wait(marked, std::memory_order_relaxed);
  }
}

void List::Lock::wake() { word.notify_all(); }

void List::Lock::wakeAfterReaders() {
  for (;;) {
    std::uint32_t seen = word.load(std::memory_order_relaxed);
    // Whoever holds the lock now wakes the sleepers when it lets go: the
    // mark stays until then.
    if ((seen & (kWriter | kReaders)) != 0 || (seen & kWaiting) == 0) return;
    if (word.compare_exchange_weak(seen, seen & ~kWaiting,
                                   std::memory_order_relaxed)) {
      word.notify_all();
      return;
    }
  }
}

std::size_t List::FoldHash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

List::List(isupport::ISupport* store) : isupport(store) {
  Hold l(mutex);
  auto state = store->PrefixData();
  modeOrder = std::move(state.modeOrder);
  orderGeneration = state.generation;
}

List::~List() {
  Hold l(mutex);
  for (Member* m : slots) {
    if (m != nullptr) Member::Free(m, blocks);
  }
}

void* List::Blocks::Get(std::size_t bytes) {
  const std::size_t c = bytes / kGrain;
  if (c < heads.size() && heads[c] != nullptr) {
    void* block = heads[c];
    std::memcpy(&heads[c], block, sizeof(void*));
    return block;
  }
  if (left < bytes) {
    // What is left of the slab serves a smaller member later.
    if (left >= kSmallest) Put(next, left);
    // Slabs double with the list, so a channel of a few members holds
    // little and a large one few slabs.
    const std::size_t size =
        std::max(bytes, std::clamp(held, kFirstSlab, kLastSlab));
    slabs.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    next = slabs.back().get();
    left = size;
    held += size;
  }
  void* block = next;
  next += bytes;
  left -= bytes;
  return block;
}

void List::Blocks::Put(void* block, std::size_t bytes) {
  const std::size_t c = bytes / kGrain;
  if (c >= heads.size()) heads.resize(c + 1, nullptr);
  std::memcpy(block, &heads[c], sizeof(void*));
  heads[c] = block;
}

void List::Blocks::Clear() {
  slabs.clear();
  heads.clear();
  next = nullptr;
  left = 0;
  held = 0;
}

std::shared_ptr<List> New(isupport::ISupport* isupport) {
  return std::make_shared<List>(isupport);
}

bool List::before(const Member* a, const Member* b) {
  if (a->rank != b->rank) return a->rank < b->rank;
  return a->Key() < b->Key();
}

std::uint32_t List::rankOf(char32_t highest) const {
  const auto n = static_cast<std::uint32_t>(modeOrder.size());
  if (highest == 0) return n + 1;
  std::size_t at = modeOrder.find(highest);
  return at == std::u32string::npos ? n : static_cast<std::uint32_t>(at);
}

bool List::canPlace() const {
  return isupport->PrefixGeneration() == orderGeneration;
}

namespace {
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
}  // namespace

// Inline: every message's sender is looked up.
[[gnu::always_inline]] inline List::Id List::find(std::string_view key,
                                                  std::uint32_t hash) const {
  if (index.empty()) return kNone;
  const std::size_t mask = index.size() - 1;
  const IndexEntry tagMask = (IndexEntry{1} << tagBits) - 1;
  const IndexEntry tag = (hash >> 24) & tagMask;
  for (std::size_t i = hash & mask; index[i] != 0; i = (i + 1) & mask) {
    const IndexEntry e = index[i];
    if ((e & tagMask) != tag) continue;
    const Id id = (e >> tagBits) - 1;
    if (internal::SameBytes(at(id)->Key(), key)) return id;
  }
  return kNone;
}

List::Id List::find(std::string_view key) const {
  return find(key, HashKey(key));
}

std::size_t List::homeOf(IndexEntry e) const {
  return hashes[(e >> tagBits) - 1] & (index.size() - 1);
}

void List::indexAdd(Id id, std::uint32_t hash) {
  // Slots beyond 24 bits leave no room for the hash's bits.
  const bool narrow =
      tagBits != 0 && std::uint64_t{id} + 1 >= (std::uint64_t{1} << 24);
  if (narrow || (count + 1) * 4 > index.size() * 3) {
    const std::size_t size = std::max<std::size_t>(
        16, narrow && (count + 1) * 4 <= index.size() * 3 ? index.size()
                                                          : index.size() * 2);
    std::vector<IndexEntry> old(size);
    old.swap(index);
    const unsigned oldBits = tagBits;
    if (narrow) tagBits = 0;
    const std::size_t mask = index.size() - 1;
    for (const IndexEntry e : old) {
      if (e == 0) continue;
      const Id slot = (e >> oldBits) - 1;
      const std::uint32_t h = hashes[slot];
      std::size_t i = h & mask;
      while (index[i] != 0) i = (i + 1) & mask;
      index[i] = ((slot + 1) << tagBits) | ((h >> 24) & ((1u << tagBits) - 1));
    }
  }
  if (id >= hashes.size()) hashes.resize(std::size_t{id} + 1);
  hashes[id] = hash;
  const std::size_t mask = index.size() - 1;
  std::size_t i = hash & mask;
  while (index[i] != 0) i = (i + 1) & mask;
  index[i] = ((id + 1) << tagBits) | ((hash >> 24) & ((1u << tagBits) - 1));
}

void List::indexDrop(Id id, std::uint32_t hash) {
  const std::size_t mask = index.size() - 1;
  std::size_t hole = hash & mask;
  while ((index[hole] >> tagBits) != id + 1) hole = (hole + 1) & mask;
  // Moves back every later entry of the run that may take the hole, so that
  // no probe stops short of its entry.
  for (std::size_t j = (hole + 1) & mask; index[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = homeOf(index[j]);
    const bool stays =
        hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    index[hole] = index[j];
    hole = j;
  }
  index[hole] = 0;
}

List::Position List::boundFor(const Member* m) const {
  if (users.empty()) return {};
  // The first block whose last member does not go before m.
  auto block = std::partition_point(
      users.begin(), users.end(),
      [this, m](const std::vector<Id>& b)
          IRC_REQUIRES_SHARED(mutex) { return before(at(b.back()), m); });
  if (block == users.end()) return {users.size() - 1, users.back().size()};
  auto pos = std::lower_bound(block->begin(), block->end(), m,
                              [this](Id a, const Member* b) IRC_REQUIRES_SHARED(
                                  mutex) { return before(at(a), b); });
  return {static_cast<std::size_t>(block - users.begin()),
          static_cast<std::size_t>(pos - block->begin())};
}

List::Position List::locate(Id id) const {
  if (!at(id)->isChanged) {
    Position p = boundFor(at(id));
    if (p.block < users.size() && p.offset < users[p.block].size() &&
        users[p.block][p.offset] == id) {
      return p;
    }
  }
  for (std::size_t b = 0; b < users.size(); ++b) {
    auto it = std::find(users[b].begin(), users[b].end(), id);
    if (it != users[b].end()) {
      return {b, static_cast<std::size_t>(it - users[b].begin())};
    }
  }
  return {users.size(), 0};
}

void List::insertAt(Position p, Id id) {
  // A block grows as vectors do; only the blocks of a large list are given
  // room for their largest size (see fullSort), so a channel of a few
  // members does not hold kilobytes of slots.
  if (users.empty()) users.emplace_back().reserve(kFirstRoom);
  auto& block = users[p.block];
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(p.offset), id);
  if (block.size() > 2 * kBlock) {
    std::vector<Id> tail;
    tail.reserve(2 * kBlock + 1);
    tail.assign(block.begin() + kBlock, block.end());
    block.resize(kBlock);
    users.insert(users.begin() + static_cast<std::ptrdiff_t>(p.block) + 1,
                 std::move(tail));
  }
}

void List::eraseAt(Position p) {
  if (p.block >= users.size()) return;
  auto& block = users[p.block];
  block.erase(block.begin() + static_cast<std::ptrdiff_t>(p.offset));
  if (block.empty()) {
    users.erase(users.begin() + static_cast<std::ptrdiff_t>(p.block));
  }
}

void List::unlink(Id id) {
  Member* m = at(id);
  if (m->isAppended) {
    auto pos = std::find(appended.begin(), appended.end(), id);
    if (due && static_cast<std::size_t>(pos - appended.begin()) < dueCount) {
      --dueCount;
    }
    appended.erase(pos);
    m->isAppended = false;
    return;
  }
  eraseAt(locate(id));
  if (m->isChanged) {
    changed.erase(std::find(changed.begin(), changed.end(), id));
    m->isChanged = false;
  }
}

void List::markChanged(Id id) {
  Member* m = at(id);
  if (m->isAppended || m->isChanged) return;
  m->isChanged = true;
  changed.push_back(id);
}

void List::fullSort(std::size_t n, bool refresh) {
  if (refresh) {
    auto state = isupport->PrefixData();
    modeOrder = std::move(state.modeOrder);
    orderGeneration = state.generation;
  }
  // Sorts copies of each member's rank and first sixteen key bytes, so that
  // most comparisons never touch the member itself (nicks often share their
  // first eight bytes: "guest1234…").
  struct Item {
    std::uint32_t rank;
    Id id;
    std::uint64_t head;
    std::uint64_t next;
    const Member* m;
  };
  std::vector<Item> all;
  all.reserve(count);
  const auto add = [&](Id id) IRC_REQUIRES(mutex) {
    Member* m = at(id);
    m->rank = rankOf(m->HighestMode());
    m->isAppended = false;
    m->isChanged = false;
    const std::string_view key = m->Key();
    all.push_back({m->rank, id, KeyHead(key),
                   KeyHead(key.size() > 8 ? key.substr(8) : std::string_view()),
                   m});
  };
  for (const auto& block : users) {
    for (Id id : block) add(id);
  }
  for (std::size_t i = 0; i < n; ++i) add(appended[i]);
  appended.erase(appended.begin(),
                 appended.begin() + static_cast<std::ptrdiff_t>(n));
  changed.clear();
  std::sort(all.begin(), all.end(), [](const Item& a, const Item& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.head != b.head) return a.head < b.head;
    if (a.next != b.next) return a.next < b.next;
    return a.m->Key() < b.m->Key();
  });
  users.clear();
  for (std::size_t i = 0; i < all.size(); i += kBlock) {
    auto& block = users.emplace_back();
    const std::size_t left = all.size() - i;
    block.reserve(left > kBlock ? 2 * kBlock + 1 : left);
    for (std::size_t j = i; j < std::min(all.size(), i + kBlock); ++j) {
      block.push_back(all[j].id);
    }
  }
}

void List::order(std::size_t n, bool refresh) {
  // Placing one member costs a binary search and a shift within one block;
  // past an eighth of the list a full sort is cheaper.
  const std::size_t loose = n + changed.size();
  if ((refresh && !canPlace()) || loose * 8 > count) {
    fullSort(n, refresh);
    ReleaseIfEmpty(appended);
    ReleaseIfEmpty(changed);
    return;
  }
  if (loose == 0) return;
  std::vector<Id> placing;
  placing.reserve(loose);
  if (!changed.empty()) {
    for (auto& block : users) {
      std::erase_if(block, [this](Id id) IRC_REQUIRES(mutex) {
        return at(id)->isChanged;
      });
    }
    std::erase_if(users, [](const std::vector<Id>& b) { return b.empty(); });
    for (Id id : changed) {
      at(id)->isChanged = false;
      placing.push_back(id);
    }
    changed.clear();
  }
  for (std::size_t i = 0; i < n; ++i) {
    at(appended[i])->isAppended = false;
    placing.push_back(appended[i]);
  }
  appended.erase(appended.begin(),
                 appended.begin() + static_cast<std::ptrdiff_t>(n));
  for (Id id : placing) at(id)->rank = rankOf(at(id)->HighestMode());
  // The rest of the list is in order already, and keys are unique: placing
  // each member by binary search gives exactly the order of a full sort.
  for (Id id : placing) insertAt(boundFor(at(id)), id);
  ReleaseIfEmpty(appended);
  ReleaseIfEmpty(changed);
}

void List::sort() { order(appended.size(), true); }

void List::settle() {
  if (!due) return;
  due = false;
  // The PREFIX was checked when the sort was put off; a later one takes
  // effect at the next sort, as it would have.
  order(dueCount, false);
}

template <typename Change>
void List::moveMember(Id id, Change&& change) {
  if (!autosort) {
    settle();
    change();
    markChanged(id);
    return;
  }
  if (!canPlace()) {
    change();
    sort();
    return;
  }
  unlink(id);
  change();
  Member* m = at(id);
  m->rank = rankOf(m->HighestMode());
  insertAt(boundFor(m), id);
}

void List::addFold(Id id) {
  const Member* m = at(id);
  if (m->FoldsApart()) folds.emplace(std::string(m->Folded()), id);
}

void List::dropFold(Id id) {
  const Member* m = at(id);
  if (!m->FoldsApart()) return;
  auto [first, last] = folds.equal_range(m->Folded());
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      folds.erase(it);
      return;
    }
  }
}

bool List::Insert(list::User user) {
  return insert({user.Nick, user.User, user.Host, user.Account, user.Away},
                std::move(user.Modes), std::move(user.Prefixes));
}

bool List::insert(const std::array<std::string_view, 5>& texts,
                  std::string modes, std::string prefixes) {
  if (!modes.empty()) {
    modes = isupport->SortModes(modes);
    if (prefixes.size() < modes.size()) {
      prefixes = isupport->Prefixes(modes);
    } else {
      prefixes = isupport->SortPrefixes(prefixes);
    }
  }
  // Also when none of the given modes was a member mode.
  if (modes.empty()) prefixes.clear();
  const NickKeys keys(texts[0]);
  const std::string_view key = keys.lowered.View();

  Hold l(mutex);
  if (find(key, keys.lowered.Hash()) != kNone) return false;
  Member* m = Member::Make({texts[0], key, keys.folded, texts[1], texts[2],
                            texts[3], texts[4], modes, prefixes},
                           blocks);
  Id id = 0;
  if (freeSlots.empty()) {
    if (slots.empty()) {
      slots.reserve(kFirstRoom);
      hashes.reserve(kFirstRoom);
    }
    id = static_cast<Id>(slots.size());
    slots.push_back(m);
  } else {
    id = freeSlots.back();
    freeSlots.pop_back();
    slots[id] = m;
  }
  indexAdd(id, keys.lowered.Hash());
  addFold(id);
  ++count;
  if (!autosort) {
    if (appended.capacity() == 0) appended.reserve(kFirstRoom);
    m->isAppended = true;
    appended.push_back(id);
    return true;
  }
  if (canPlace()) {
    m->rank = rankOf(m->HighestMode());
    insertAt(boundFor(m), id);
    return true;
  }
  m->isAppended = true;
  appended.push_back(id);
  sort();
  return true;
}

bool List::InsertFromNamesToken(std::string_view namestoken) {
  // The record is built from views of the token, not through a User.
  NamesEntry e = ParseEntry(*isupport, namestoken);
  return insert({e.nick, e.user, e.host, {}, {}}, std::move(e.modes),
                std::move(e.prefixes));
}

list::User List::ParseNamesToken(std::string_view namestoken) const {
  const NamesEntry e = ParseEntry(*isupport, namestoken);
  list::User u;
  u.Prefixes = e.prefixes;
  u.Modes = e.modes;
  u.Nick = std::string(e.nick);
  u.User = std::string(e.user);
  u.Host = std::string(e.host);
  return u;
}

Lookup List::User(std::string_view nick) const {
  Lookup found;
  found.ok = UserInto(nick, found.u);
  return found;
}

bool List::UserInto(std::string_view nick, list::User& out) const {
  const NickKey key(nick);
  SharedHold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id == kNone) return false;
  at(id)->RecordInto(out);
  return true;
}

// Flattened, as is AccountPrefixedNick: every message's sender is looked up.
[[gnu::flatten]] bool List::PrefixedNick(std::string_view nick,
                                         std::string& out) const {
  const NickKey key(nick);
  SharedHold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id == kNone) return false;
  PrefixedInto(at(id)->Nick(), at(id)->Get(Member::kPrefixes), out);
  return true;
}

bool List::Remove(std::string_view nick) {
  const NickKey key(nick);
  Hold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id == kNone) return false;
  unlink(id);
  dropFold(id);
  indexDrop(id, key.Hash());
  --count;
  Member::Free(at(id), blocks);
  slots[id] = nullptr;
  freeSlots.push_back(id);
  // Every block is free again: the slabs go.
  if (count == 0) blocks.Clear();
  return true;
}

bool List::Rename(std::string_view from, std::string_view to) {
  const NickKey fromKey(from);
  const NickKeys toKeys(to);
  const std::string_view toKey = toKeys.lowered.View();
  Hold l(mutex);
  const Id id = find(fromKey.View(), fromKey.Hash());
  if (id == kNone) return false;
  if (from == to) return true;
  const Id other = find(toKey, toKeys.lowered.Hash());
  if (other != kNone && other != id) return false;
  // The index hashes the key, which the rename replaces.
  const auto rename = [&]() IRC_REQUIRES(mutex) {
    indexDrop(id, HashKey(at(id)->Key()));
    dropFold(id);
    Member::Texts texts = at(id)->All();
    texts[Member::kNick] = to;
    texts[Member::kKey] = toKey;
    texts[Member::kFold] = toKeys.folded;
    slots[id] = at(id)->Rewrite(texts, scratch, blocks);
    addFold(id);
    indexAdd(id, toKeys.lowered.Hash());
  };
  if (other == id) {
    // Same key, so the member keeps its place; but a PREFIX that changed
    // since the last sort takes effect now, as with any rename.
    rename();
    if (autosort && !canPlace()) sort();
    return true;
  }
  moveMember(id, rename);
  return true;
}

List::Id List::firstShown(const std::vector<Id>& among) const {
  if (among.size() == 1) return among.front();
  const auto hit = [&](Id x) {
    return std::find(among.begin(), among.end(), x) != among.end();
  };
  for (const auto& block : users) {
    for (Id x : block) {
      if (hit(x)) return x;
    }
  }
  for (Id x : appended) {
    if (hit(x)) return x;
  }
  return among.front();
}

bool List::patchLocked(std::string_view folded, Id byKey,
                       const UserPatch& patch) {
  const bool account = !patch.Account.empty() || patch.ClearAccount;
  const bool away = !patch.Away.empty() || patch.ClearAway;
  // The member's texts after the patch; the others as they are. Most
  // patches (an account tag on every message) change nothing.
  const auto apply = [&](Id id) IRC_REQUIRES(mutex) {
    Member* m = at(id);
    // Each changed text is written within the block while it fits there
    // (a new account on every message); the rest moves the member.
    const auto put = [m](Member::Text t, std::string_view v) {
      return internal::SameBytes(m->Get(t), v) || m->Replace(t, v);
    };
    if ((!account || put(Member::kAccount, patch.Account)) &&
        (!away || put(Member::kAway, patch.Away)) &&
        (patch.User.empty() || put(Member::kUser, patch.User)) &&
        (patch.Host.empty() || put(Member::kHost, patch.Host))) {
      return;
    }
    Member::Texts values = m->All();
    if (account) values[Member::kAccount] = patch.Account;
    if (away) values[Member::kAway] = patch.Away;
    if (!patch.User.empty()) values[Member::kUser] = patch.User;
    if (!patch.Host.empty()) values[Member::kHost] = patch.Host;
    slots[id] = at(id)->Rewrite(values, scratch, blocks);
  };
  // Patches come with most messages (their account tag): the usual single
  // member found by key is patched in place.
  if (byKey != kNone && !at(byKey)->FoldsApart() &&
      (folds.empty() || !folds.contains(folded))) {
    apply(byKey);
    return true;
  }
  // Members whose folding equals their key are found by key; the others
  // through folds.
  std::vector<Id>& among = candidates;
  among.clear();
  if (byKey != kNone && !at(byKey)->FoldsApart()) among.push_back(byKey);
  auto [first, last] = folds.equal_range(folded);
  for (auto it = first; it != last; ++it) among.push_back(it->second);
  if (among.empty()) return false;
  if (among.size() > 1) settle();
  apply(firstShown(among));
  return true;
}

bool List::Patch(std::string_view nick, const UserPatch& patch) {
  const internal::LowerKey foldedKey(nick, FoldInto);
  Hold l(mutex);
  return patchLocked(foldedKey.View(), find(foldedKey.View()), patch);
}

inline bool List::accountInPlace(Id id, std::string_view key,
                                 std::string_view account) {
  Member* m = at(id);
  return !m->FoldsApart() && (folds.empty() || !folds.contains(key)) &&
         (internal::SameBytes(m->Get(Member::kAccount), account) ||
          m->Replace(Member::kAccount, account));
}

bool List::PatchPrefixedNick(std::string_view nick, const UserPatch& patch,
                             std::string& out) {
  const NickKey key(nick);
  // For ASCII the key is the folding too: one lookup serves both.
  if (key.Ascii()) {
    // What a message's account tag asks: the account alone, most often
    // written within the member's block.
    const bool accountOnly = (!patch.Account.empty() || patch.ClearAccount) &&
                             patch.Away.empty() && !patch.ClearAway &&
                             patch.User.empty() && patch.Host.empty();
    Hold l(mutex);
    const Id id = find(key.View(), key.Hash());
    if (id != kNone) {
      Member* m = at(id);
      PrefixedInto(m->Nick(), m->Get(Member::kPrefixes), out);
      if (accountOnly && accountInPlace(id, key.View(), patch.Account)) {
        return true;
      }
    }
    (void)patchLocked(key.View(), id, patch);
    return id != kNone;
  }
  const internal::LowerKey foldedKey(nick, FoldInto);
  Hold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id != kNone) {
    PrefixedInto(at(id)->Nick(), at(id)->Get(Member::kPrefixes), out);
  }
  (void)patchLocked(foldedKey.View(), find(foldedKey.View()), patch);
  return id != kNone;
}

namespace {

// The patch AccountPrefixedNick hands on when it cannot write the account
// in place; only its account changes.
UserPatch& AccountPatch(std::string_view account) {
  thread_local UserPatch patch;
  patch.Account.assign(account);
  patch.ClearAccount = account.empty();
  return patch;
}

}  // namespace

[[gnu::flatten]] bool List::AccountPrefixedNick(std::string_view nick,
                                                std::string_view account,
                                                std::string& out) {
  const NickKey key(nick);
  if (!key.Ascii() || account.empty()) {
    return PatchPrefixedNick(nick, AccountPatch(account), out);
  }
  Hold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id != kNone) {
    Member* m = at(id);
    PrefixedInto(m->Nick(), m->Get(Member::kPrefixes), out);
    if (accountInPlace(id, key.View(), account)) return true;
  }
  (void)patchLocked(key.View(), id, AccountPatch(account));
  return id != kNone;
}

void List::setModes(Id id, std::string_view modes, std::string_view prefixes) {
  const auto change = [&]() IRC_REQUIRES(mutex) {
    Member::Texts values = at(id)->All();
    values[Member::kModes] = modes;
    values[Member::kPrefixes] = prefixes;
    slots[id] = at(id)->Rewrite(values, scratch, blocks);
  };
  if (FirstChar(modes) == at(id)->HighestMode()) {
    change();
  } else if (autosort) {
    moveMember(id, change);
  } else {
    settle();
    change();
    markChanged(id);
  }
}

bool List::AddMode(std::string_view nick, char32_t mode) {
  if (!isupport->IsPermissionMode(mode)) return false;
  const NickKey key(nick);
  Hold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id == kNone) return false;
  std::size_t len = 1;
  const std::string_view current = at(id)->Get(Member::kModes);
  if (FindChar(current, mode, len) != kNoPosition) return true;
  std::string modes(current);
  internal::AppendUtf8(modes, mode);
  modes = isupport->SortModes(modes);
  std::string prefixes = isupport->Prefixes(modes);
  setModes(id, modes, prefixes);
  return true;
}

bool List::RemoveMode(std::string_view nick, char32_t mode) {
  if (!isupport->IsPermissionMode(mode)) return false;
  const NickKey key(nick);
  Hold l(mutex);
  const Id id = find(key.View(), key.Hash());
  if (id == kNone) return false;
  std::size_t len = 1;
  std::string modes(at(id)->Get(Member::kModes));
  std::size_t pos = FindChar(modes, mode, len);
  if (pos == kNoPosition) return true;
  modes.erase(pos, len);
  std::string prefixes(at(id)->Get(Member::kPrefixes));
  char32_t prefix = isupport->Prefix(mode);
  if (prefix != 0) {
    pos = FindChar(prefixes, prefix, len);
    if (pos != kNoPosition) prefixes.erase(pos, len);
  }
  setModes(id, modes, prefixes);
  return true;
}

void List::SetAutoSort(bool value) {
  Hold l(mutex);
  autosort = value;
  if (!value && canPlace()) {
    // Nothing has changed since an earlier put-off sort (a change would
    // have carried it out), so this one covers it.
    due = true;
    dueCount = appended.size();
    return;
  }
  settle();
  sort();
}

std::vector<list::User> List::Users() const {
  std::vector<list::User> out;
  UsersInto(out);
  return out;
}

void List::UsersInto(std::vector<list::User>& out) const {
  {
    SharedHold l(mutex);
    if (!due) {
      copyUsers(out);
      return;
    }
  }
  Hold l(mutex);
  // The list itself is never const; only this view of it is.
  const_cast<List*>(this)->settle();
  copyUsers(out);
}

void List::copyUsers(std::vector<list::User>& out) const {
  out.reserve(count);
  std::size_t n = 0;
  const auto put = [&](Id id) IRC_REQUIRES_SHARED(mutex) {
    if (n == out.size()) out.emplace_back();
    at(id)->RecordInto(out[n++]);
  };
  for (const auto& block : users) {
    for (Id id : block) put(id);
  }
  for (Id id : appended) put(id);
  out.resize(n);
}

std::size_t List::Len() const {
  SharedHold l(mutex);
  return count;
}

bool List::Has(std::string_view nick) const {
  const NickKey key(nick);
  SharedHold l(mutex);
  return find(key.View(), key.Hash()) != kNone;
}

}  // namespace irc::list
