#include "irc/isupport/isupport.hpp"

#include <algorithm>
#include <array>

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

void DecodeInto(std::string_view s, std::u32string& out) {
  out.clear();
  ForEachChar(s, [&](char32_t c) { out.push_back(c); });
}

// The entries of the PREFIX maps, each passed to put in turn. They are
// objects rather than lambdas so that they read the store's fields that Set
// hands them, not the fields themselves.
//
// One more than the place of each character, so that a character the server
// ranks twice keeps only its first place: counting it once per rank would
// multiply a member's modes with every mode change.
struct RankEntries {
  const std::u32string& order;
  template <typename Put>
  void operator()(Put&& put) const {
    for (std::size_t n = 0; n < order.size(); ++n) {
      put(order[n], static_cast<std::uint32_t>(n + 1));
    }
  }
};

// Pairs the n-th mode with the n-th prefix character; walking the pairs
// backwards lets the last mode of a prefix count.
struct ModeOfPrefixEntries {
  const std::u32string& prefixes;
  const std::u32string& modes;
  std::size_t pairs;
  template <typename Put>
  void operator()(Put&& put) const {
    for (std::size_t n = pairs; n-- > 0;) put(prefixes[n], modes[n]);
  }
};

// A mode belongs to the earliest prefix that ends up standing for it.
template <typename Map>
struct PrefixOfModeEntries {
  const std::u32string& prefixes;
  const Map& modeOfPrefix;
  std::size_t pairs;
  template <typename Put>
  void operator()(Put&& put) const {
    for (std::size_t n = 0; n < pairs; ++n) {
      put(modeOfPrefix.Find(prefixes[n]), prefixes[n]);
    }
  }
};
template <typename Map>
PrefixOfModeEntries(const std::u32string&, const Map&, std::size_t)
    -> PrefixOfModeEntries<Map>;

}  // namespace

template <typename Each>
void ISupport::CharMap::Assign(Each&& each) {
  Clear();
  std::array<bool, 128> seen{};
  each([&](char32_t c, std::uint32_t value) {
    if (c < ascii.size()) {
      if (!seen[c]) ascii[c] = value;
      seen[c] = true;
    } else {
      other.emplace_back(c, value);
    }
  });
  const auto less = [](const auto& x, const auto& y) {
    return x.first < y.first;
  };
  // A value names a few characters; stable_sort would take a buffer from
  // the heap for them on every Set.
  constexpr std::size_t kShort = 32;
  if (other.size() <= kShort) {
    for (auto it = other.begin(); it != other.end(); ++it) {
      std::rotate(std::upper_bound(other.begin(), it, *it, less), it,
                  std::next(it));
    }
  } else {
    std::stable_sort(other.begin(), other.end(), less);
  }
  other.erase(std::unique(other.begin(), other.end(),
                          [](const auto& x, const auto& y) {
                            return x.first == y.first;
                          }),
              other.end());
}

void ISupport::CharMap::Clear() {
  ascii.fill(0);
  other.clear();
}

namespace {

// The search beyond ASCII, out of line: its iterators and comparator give
// the caller a stack frame of addressable locals, which the instrumented
// builds guard on every call.
[[gnu::noinline]] std::uint32_t FindSorted(
    const std::vector<std::pair<char32_t, std::uint32_t>>& sorted, char32_t c) {
  auto it =
      std::lower_bound(sorted.begin(), sorted.end(), c,
                       [](const auto& e, char32_t v) { return e.first < v; });
  return it != sorted.end() && it->first == c ? it->second : 0;
}

}  // namespace

std::uint32_t ISupport::CharMap::Find(char32_t c) const {
  // Every query of the store comes here; c is known to be in range.
  if (c < ascii.size()) return ascii.data()[c];
  return FindSorted(other, c);
}

namespace {

// The characters of given that rank has, in rank order, each as often as
// given has it.
template <typename Rank>
std::string SortBy(const Rank& rank, std::string_view given) {
  std::string out;
  if (given.empty()) return out;
  using Entry = std::pair<std::uint32_t, char32_t>;
  // A member's modes, which every mode change sorts, are a few characters:
  // they are sorted on the stack, and only more than kShort ranked ones
  // move to a vector.
  constexpr std::size_t kShort = 16;
  std::array<Entry, kShort> inlined;
  std::size_t count = 0;
  std::vector<Entry> heap;
  ForEachChar(given, [&](char32_t c) {
    const std::uint32_t r = rank.Find(c);
    if (r == 0) return;
    if (count < kShort) {
      inlined[count++] = {r, c};
      return;
    }
    if (heap.empty()) heap.assign(inlined.begin(), inlined.end());
    heap.emplace_back(r, c);
  });
  const auto place = [&](Entry* first, Entry* last) {
    // Equal ranks belong to equal characters.
    std::sort(first, last);
    for (const Entry* e = first; e != last; ++e) {
      internal::AppendUtf8(out, e->second);
    }
  };
  if (heap.empty()) {
    place(inlined.data(), inlined.data() + count);
  } else {
    place(heap.data(), heap.data() + heap.size());
  }
  return out;
}

// A key upper-cased, on the stack when it is ASCII and short, as every key
// a server sends is. The view points into the object.
class UpperKey {
 public:
  explicit UpperKey(std::string_view key) {
    unsigned char any = 0;
    for (const char c : key) any |= static_cast<unsigned char>(c);
    if (any < 0x80 && key.size() <= buffer.size()) {
      for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        buffer[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
      view = std::string_view(buffer.data(), key.size());
      return;
    }
    heap = internal::ToUpper(key);
    view = heap;
  }
  UpperKey(const UpperKey&) = delete;
  UpperKey& operator=(const UpperKey&) = delete;

  [[nodiscard]] std::string_view View() const { return view; }

 private:
  std::array<char, 64> buffer;
  std::string heap;
  std::string_view view;
};

// The parameters the client itself reads; they are stored even when the
// store is full, so a flood of other keys cannot take them away.
bool isReadKey(std::string_view key) {
  return key == "CHANTYPES" || key == "PREFIX" || key == "CHANMODES" ||
         key == "CASEMAPPING";
}

using FoldTable = std::array<unsigned char, 256>;

constexpr FoldTable MakeFoldTable(std::string_view from, std::string_view to) {
  FoldTable t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<unsigned char>(i);
  }
  for (unsigned char c = 'A'; c <= 'Z'; ++c) {
    t[c] = static_cast<unsigned char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    t[static_cast<unsigned char>(from[i])] = static_cast<unsigned char>(to[i]);
  }
  return t;
}

constexpr FoldTable kAsciiFold = MakeFoldTable("", "");
constexpr FoldTable kRfc1459Fold = MakeFoldTable("[]\\~", "{}|^");
constexpr FoldTable kStrictFold = MakeFoldTable("[]\\", "{}|");

const FoldTable& TableOf(CaseMapping mapping) {
  switch (mapping) {
    case CaseMapping::kAscii:
      return kAsciiFold;
    case CaseMapping::kStrictRfc1459:
      return kStrictFold;
    case CaseMapping::kRfc1459:
      break;
  }
  return kRfc1459Fold;
}

}  // namespace

CaseMapping ParseCaseMapping(std::string_view value) {
  const std::string lower = internal::ToLower(value);
  if (lower == "ascii") return CaseMapping::kAscii;
  if (lower == "strict-rfc1459") return CaseMapping::kStrictRfc1459;
  return CaseMapping::kRfc1459;
}

std::string Fold(CaseMapping mapping, std::string_view name) {
  const FoldTable& t = TableOf(mapping);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(t[static_cast<unsigned char>(c)]);
  return out;
}

bool EqualFold(CaseMapping mapping, std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const FoldTable& t = TableOf(mapping);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (t[static_cast<unsigned char>(a[i])] !=
        t[static_cast<unsigned char>(b[i])]) {
      return false;
    }
  }
  return true;
}

void ISupport::Set(std::string_view key, std::string_view value) {
  const UpperKey upperKey(key);
  const std::string_view upper = upperKey.View();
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
    stored->second.assign(value);
    rawBytes = after;
  } else {
    const std::size_t after = rawBytes + upper.size() + value.size();
    if ((raw->size() >= kMaxKeys || after > kMaxBytes) && !read) return;
    rawBytes = after;
    raw->emplace(std::string(upper), std::string(value));
  }
  if (upper == "PREFIX") {
    // Well-formed: "(" modes ")" prefixes. Anything else never fails: without
    // ")" there are no member modes, and modes beyond the last prefix
    // character are member modes without a prefix.
    std::string_view rest = value.empty() ? value : value.substr(1);
    std::size_t close = rest.find(')');
    // Every PREFIX of a store decodes its prefixes into the same storage.
    const std::u32string& prefixChars = prefixScratch;
    if (close == std::string_view::npos) {
      modeOrder.clear();
      prefixScratch.clear();
    } else {
      DecodeInto(rest.substr(0, close), modeOrder);
      DecodeInto(rest.substr(close + 1), prefixScratch);
    }
    modeRank.Assign(RankEntries{modeOrder});
    prefixRank.Assign(RankEntries{prefixChars});
    const std::size_t pairs = std::min(modeOrder.size(), prefixChars.size());
    modeOfPrefix.Assign(ModeOfPrefixEntries{prefixChars, modeOrder, pairs});
    prefixOfMode.Assign(PrefixOfModeEntries{prefixChars, modeOfPrefix, pairs});
    prefixGeneration.fetch_add(1, std::memory_order_acq_rel);
  } else if (upper == "CHANMODES") {
    // Groups the server did not send hold no mode; the first that holds a
    // mode counts, and groups past the fourth are not read.
    static constexpr std::array<std::uint32_t, 4> kGroupKinds = {
        kList, kAlways, kWhenSet, kNone};
    argumentModes.Assign([&](auto&& put) {
      std::size_t start = 0;
      for (std::size_t group = 0;
           group < kGroupKinds.size() && start <= value.size(); ++group) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        ForEachChar(value.substr(start, comma - start),
                    [&](char32_t c) { put(c, kGroupKinds[group]); });
        start = comma + 1;
      }
    });
  } else if (upper == "CHANTYPES") {
    chanTypes.Assign([&](auto&& put) {
      ForEachChar(value, [&](char32_t c) { put(c, 1); });
    });
  } else if (upper == "CASEMAPPING") {
    caseMapping.store(ParseCaseMapping(value), std::memory_order_release);
  }
}

void ISupport::Reset() {
  WriterLock l(lock);
  modeOrder.clear();
  modeRank.Clear();
  prefixRank.Clear();
  modeOfPrefix.Clear();
  prefixOfMode.Clear();
  argumentModes.Clear();
  chanTypes.Clear();
  if (raw) raw->clear();
  rawBytes = 0;
  caseMapping.store(CaseMapping::kRfc1459, std::memory_order_release);
  prefixGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<std::string> ISupport::Raw(std::string_view key) const {
  const UpperKey upper(key);
  ReaderLock l(lock);
  if (!raw) return std::nullopt;
  auto it = raw->find(upper.View());
  if (it == raw->end()) return std::nullopt;
  return it->second;
}

char32_t ISupport::Mode(char32_t prefix) const {
  ReaderLock l(lock);
  return modeOfPrefix.Find(prefix);
}

char32_t ISupport::Prefix(char32_t mode) const {
  ReaderLock l(lock);
  return prefixOfMode.Find(mode);
}

std::string ISupport::Prefixes(std::string_view modes) const {
  std::string out;
  // One hold of the lock for the whole string, not one per mode.
  ReaderLock l(lock);
  std::size_t i = 0;
  while (i < modes.size()) {
    std::size_t len = 1;
    bool valid = false;
    const char32_t p =
        prefixOfMode.Find(internal::DecodeUtf8(modes, i, len, valid));
    if (p != 0) internal::AppendUtf8(out, p);
    i += len;
  }
  return out;
}

bool ISupport::IsChannel(std::string_view targetName) const {
  if (targetName.empty()) return false;
  std::size_t len = 1;
  bool valid = false;
  char32_t first = internal::DecodeUtf8(targetName, 0, len, valid);
  ReaderLock l(lock);
  return chanTypes.Find(first) != 0;
}

bool ISupport::IsPermissionMode(char32_t flag) const {
  ReaderLock l(lock);
  return modeRank.Find(flag) != 0;
}

bool ISupport::ModeTakesArgument(char32_t flag, bool plus) const {
  ReaderLock l(lock);
  if (modeRank.Find(flag) != 0) return true;
  const std::uint32_t kind = argumentModes.Find(flag);
  return kind == kAlways || kind == kList || (plus && kind == kWhenSet);
}

ChannelModeKind ISupport::ModeKind(char32_t flag) const {
  ReaderLock l(lock);
  if (modeRank.Find(flag) != 0) return ChannelModeKind::kMember;
  switch (argumentModes.Find(flag)) {
    case kList:
      return ChannelModeKind::kList;
    case kAlways:
      return ChannelModeKind::kParam;
    case kWhenSet:
      return ChannelModeKind::kParamWhenSet;
    default:
      return ChannelModeKind::kFlag;
  }
}

std::string ISupport::SortModes(std::string_view modes) const {
  ReaderLock l(lock);
  return SortBy(modeRank, modes);
}

std::string ISupport::SortPrefixes(std::string_view given) const {
  ReaderLock l(lock);
  return SortBy(prefixRank, given);
}

bool ISupport::IsModeHigher(char32_t current, char32_t other) const {
  if (current == other || current == 0) return false;
  if (other == 0) return true;
  ReaderLock l(lock);
  const std::uint32_t mine = modeRank.Find(current);
  const std::uint32_t theirs = modeRank.Find(other);
  return mine != 0 && (theirs == 0 || mine < theirs);
}

ISupport::PrefixState ISupport::PrefixData() const {
  PrefixState s;
  ReaderLock l(lock);
  s.modeOrder = modeOrder;
  s.generation = prefixGeneration.load(std::memory_order_acquire);
  return s;
}

}  // namespace irc::isupport
