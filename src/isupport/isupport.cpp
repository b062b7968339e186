#include "irc/isupport/isupport.hpp"

#include <algorithm>

#include "internal/unicode.hpp"

namespace irc::isupport {
namespace {

// Calls fn(code point) for each character of s; bytes that are not valid
// UTF-8 come through as their own value.
template <typename Fn>
void ForEachChar(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    bool valid = false;
    char32_t c = internal::DecodeUtf8(s, i, len, valid);
    fn(c);
    i += len;
  }
}

std::u32string Chars(std::string_view s) {
  std::u32string out;
  ForEachChar(s, [&](char32_t c) { out.push_back(c); });
  return out;
}

bool Contains(std::string_view s, char32_t flag) {
  bool found = false;
  ForEachChar(s, [&](char32_t c) { found = found || c == flag; });
  return found;
}

// Walks order and appends each of its characters as often as it occurs in
// given, so the result is in rank order with unknown characters dropped.
std::string SortBy(std::string_view order, std::string_view given) {
  std::string out;
  if (given.empty()) return out;
  const std::u32string wanted = Chars(given);
  std::u32string seen;
  ForEachChar(order, [&](char32_t c) {
    // A character the server ranks twice keeps only its first place:
    // counting it once per rank would multiply a member's modes with every
    // mode change.
    if (seen.find(c) != std::u32string::npos) return;
    seen.push_back(c);
    for (char32_t w : wanted) {
      if (w == c) internal::AppendUtf8(out, c);
    }
  });
  return out;
}

// The parameters the client itself reads; they are stored even when the
// store is full, so a flood of other keys cannot take them away.
bool isReadKey(std::string_view key) {
  return key == "CHANTYPES" || key == "PREFIX" || key == "CHANMODES";
}

}  // namespace

void ISupport::Set(std::string_view key, std::string_view value) {
  std::string upper = internal::ToUpper(key);
  WriterLock l(lock);
  if (!raw) {
    raw.emplace();
    raw->reserve(32);
  }
  auto stored = raw->find(upper);
  const bool read = isReadKey(upper);
  if (stored != raw->end()) {
    const std::size_t after = rawBytes - stored->second.size() + value.size();
    if (after > kMaxBytes && !read) return;
    stored->second = std::string(value);
    rawBytes = after;
  } else {
    const std::size_t after = rawBytes + upper.size() + value.size();
    if ((raw->size() >= kMaxKeys || after > kMaxBytes) && !read) return;
    rawBytes = after;
    raw->emplace(upper, std::string(value));
  }
  if (upper == "PREFIX") {
    // Well-formed: "(" modes ")" prefixes. Anything else never fails: without
    // ")" there are no member modes, and modes beyond the last prefix
    // character are member modes without a prefix.
    std::string_view rest = value.empty() ? value : value.substr(1);
    std::size_t close = rest.find(')');
    prefixes.clear();
    if (close == std::string_view::npos) {
      modeOrder.clear();
      prefixOrder.clear();
    } else {
      modeOrder = std::string(rest.substr(0, close));
      prefixOrder = std::string(rest.substr(close + 1));
      // Pairs the n-th mode with the n-th prefix character.
      const std::u32string modeChars = Chars(modeOrder);
      const std::u32string prefixChars = Chars(prefixOrder);
      for (std::size_t n = 0; n < modeChars.size() && n < prefixChars.size();
           ++n) {
        auto same = std::find_if(
            prefixes.begin(), prefixes.end(),
            [p = prefixChars[n]](const auto& e) { return e.first == p; });
        if (same != prefixes.end()) {
          same->second = modeChars[n];
        } else {
          prefixes.emplace_back(prefixChars[n], modeChars[n]);
        }
      }
    }
    prefixGeneration.fetch_add(1, std::memory_order_acq_rel);
  } else if (upper == "CHANMODES") {
    chanModes.clear();
    std::size_t start = 0;
    while (true) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) {
        chanModes.emplace_back(value.substr(start));
        break;
      }
      chanModes.emplace_back(value.substr(start, comma - start));
      start = comma + 1;
    }
  }
}

void ISupport::Reset() {
  WriterLock l(lock);
  modeOrder.clear();
  prefixOrder.clear();
  prefixes.clear();
  chanModes.clear();
  if (raw) raw->clear();
  rawBytes = 0;
  prefixGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<std::string> ISupport::Raw(std::string_view key) const {
  std::string upper = internal::ToUpper(key);
  ReaderLock l(lock);
  if (!raw) return std::nullopt;
  auto it = raw->find(upper);
  if (it == raw->end()) return std::nullopt;
  return it->second;
}

char32_t ISupport::Mode(char32_t prefix) const {
  ReaderLock l(lock);
  for (const auto& [p, m] : prefixes) {
    if (p == prefix) return m;
  }
  return 0;
}

char32_t ISupport::Prefix(char32_t mode) const {
  ReaderLock l(lock);
  for (const auto& [p, m] : prefixes) {
    if (m == mode) return p;
  }
  return 0;
}

std::string ISupport::Prefixes(std::string_view modes) const {
  std::string out;
  ForEachChar(modes, [&](char32_t mode) {
    char32_t p = Prefix(mode);
    if (p != 0) internal::AppendUtf8(out, p);
  });
  return out;
}

bool ISupport::IsChannel(std::string_view targetName) const {
  if (targetName.empty()) return false;
  std::size_t len = 1;
  bool valid = false;
  char32_t first = internal::DecodeUtf8(targetName, 0, len, valid);
  ReaderLock l(lock);
  if (!raw) return false;
  auto it = raw->find("CHANTYPES");
  return it != raw->end() && Contains(it->second, first);
}

bool ISupport::IsPermissionMode(char32_t flag) const {
  ReaderLock l(lock);
  return Contains(modeOrder, flag);
}

bool ISupport::ModeTakesArgument(char32_t flag, bool plus) const {
  ReaderLock l(lock);
  if (Contains(modeOrder, flag)) return true;
  // A group the server did not send holds no mode.
  const std::size_t groups = chanModes.size();
  if (groups > 0 && Contains(chanModes[0], flag)) return true;
  if (groups > 1 && Contains(chanModes[1], flag)) return true;
  return plus && groups > 2 && Contains(chanModes[2], flag);
}

std::string ISupport::SortModes(std::string_view modes) const {
  ReaderLock l(lock);
  return SortBy(modeOrder, modes);
}

std::string ISupport::SortPrefixes(std::string_view given) const {
  ReaderLock l(lock);
  return SortBy(prefixOrder, given);
}

bool ISupport::IsModeHigher(char32_t current, char32_t other) const {
  if (current == other || current == 0) return false;
  if (other == 0) return true;
  ReaderLock l(lock);
  int answer = -1;
  ForEachChar(modeOrder, [&](char32_t c) {
    if (answer >= 0) return;
    if (c == current) answer = 1;
    if (c == other) answer = 0;
  });
  return answer == 1;
}

ISupport::PrefixState ISupport::PrefixData() const {
  PrefixState s;
  ReaderLock l(lock);
  ForEachChar(modeOrder, [&](char32_t c) { s.modeOrder.push_back(c); });
  s.generation = prefixGeneration.load(std::memory_order_acquire);
  return s;
}

}  // namespace irc::isupport
