#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "internal/unicode.hpp"
#include "irc/isupport/isupport.hpp"

namespace irc::fuzz {

namespace {

constexpr std::string_view kTarget = "isupport";

// Every input decodes and encodes a few strings: into buffers that keep
// their storage for the whole run.
void DecodeInto(std::string_view s, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    bool valid = true;
    out += internal::DecodeUtf8(s, i, len, valid);
    i += len;
  }
}

void EncodeInto(std::u32string_view s, std::string& out) {
  out.clear();
  for (const char32_t c : s) internal::AppendUtf8(out, c);
}

std::string Encode(std::u32string_view s) {
  std::string out;
  EncodeInto(s, out);
  return out;
}

bool IsScalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

std::string Show(char32_t c) {
  return "U+" + std::to_string(static_cast<std::uint32_t>(c));
}

// Each order character, at its first place only, once for every occurrence
// of it in s, into out.
void SortByOrderInto(std::u32string_view order, std::u32string_view s,
                     std::string& out) {
  static std::u32string sorted;
  static std::u32string seen;
  sorted.clear();
  seen.clear();
  for (const char32_t o : order) {
    if (seen.find(o) != std::u32string::npos) continue;
    seen.push_back(o);
    sorted.append(static_cast<std::size_t>(std::count(s.begin(), s.end(), o)),
                  o);
  }
  EncodeInto(sorted, out);
}

// A well-formed PREFIX value: one opening byte, modes, ")", at least as many
// prefix bytes as mode bytes, all of it valid UTF-8.
struct PrefixModel {
  std::u32string modes;
  std::u32string prefixOrder;
  // Prefix byte to mode, exact only for ASCII values: the pairing of
  // multibyte modes with prefix bytes is not checked. The bytes that have a
  // mode are listed in bytes, each once, in ascending order.
  std::array<char32_t, 256> modeOf{};
  std::vector<unsigned char> bytes;
  bool ascii = true;

  [[nodiscard]] bool Has(char32_t p) const {
    return p < modeOf.size() &&
           std::binary_search(bytes.begin(), bytes.end(), p);
  }
};

// Parses value into m (whose storage every input reuses); false when it is
// not well-formed.
bool ParsePrefix(std::string_view value, PrefixModel& m) {
  if (value.empty()) return false;
  const std::string_view rest = value.substr(1);
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view modes = rest.substr(0, close);
  const std::string_view prefixes = rest.substr(close + 1);
  if (prefixes.size() < modes.size() || !IsValidUtf8(modes) ||
      !IsValidUtf8(prefixes)) {
    return false;
  }
  DecodeInto(modes, m.modes);
  DecodeInto(prefixes, m.prefixOrder);
  m.ascii = true;
  for (const char c : value)
    m.ascii = m.ascii && static_cast<unsigned char>(c) < 0x80;
  m.bytes.clear();
  for (std::size_t i = 0; i < modes.size();) {
    std::size_t len = 1;
    bool valid = true;
    const char32_t mode = internal::DecodeUtf8(modes, i, len, valid);
    const auto p = static_cast<unsigned char>(prefixes[i]);
    m.modeOf[p] = mode;
    m.bytes.push_back(p);
    i += len;
  }
  std::sort(m.bytes.begin(), m.bytes.end());
  m.bytes.erase(std::unique(m.bytes.begin(), m.bytes.end()), m.bytes.end());
  return true;
}

// The values set so far by upper-cased key, sorted by key; the values are
// views of the input.
using RawModel = std::vector<std::pair<std::string, std::string_view>>;

std::optional<std::string_view> RawOf(const RawModel& raw,
                                      std::string_view key) {
  const auto it = std::lower_bound(
      raw.begin(), raw.end(), key,
      [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it == raw.end() || it->first != key) return std::nullopt;
  return it->second;
}

void CheckQueries(const isupport::ISupport& store, const RawModel& raw,
                  std::u32string_view sample) {
  for (const auto& [key, value] : raw) {
    const std::optional<std::string> got = store.Raw(key);
    if (!got || *got != value) {
      Fail(kTarget, "Raw(" + Quote(key) + ") lost its value " + Quote(value));
    }
  }

  const std::u32string order = store.PrefixData().modeOrder;
  const std::optional<std::string_view> prefixValue = RawOf(raw, "PREFIX");
  static PrefixModel prefixModel;
  const PrefixModel* prefix = nullptr;
  if (prefixValue && ParsePrefix(*prefixValue, prefixModel)) {
    prefix = &prefixModel;
  }
  if (!prefixValue && !order.empty()) {
    Fail(kTarget, "member modes without a PREFIX");
  }
  if (prefix != nullptr && order != prefix->modes) {
    Fail(kTarget, "mode order " + Quote(Encode(order)) + " from PREFIX " +
                      Quote(*prefixValue));
  }
  const auto inOrder = [&](char32_t c) {
    return order.find(c) != std::u32string::npos;
  };

  static std::u32string cps;
  cps.assign(sample);
  cps.push_back(0);
  cps.append(order);
  if (prefix != nullptr) {
    for (const unsigned char p : prefix->bytes) cps.push_back(p);
  }
  std::sort(cps.begin(), cps.end());
  cps.erase(std::unique(cps.begin(), cps.end()), cps.end());

  // Groups A to D, when CHANMODES is set and readable: the first groupCount
  // of groups.
  static std::vector<std::u32string> groups;
  std::size_t groupCount = 0;
  bool haveGroups = false;
  if (const auto cm = RawOf(raw, "CHANMODES"); cm && IsValidUtf8(*cm)) {
    haveGroups = true;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = cm->find(',', start);
      if (groupCount == groups.size()) groups.emplace_back();
      DecodeInto(cm->substr(start, comma == std::string_view::npos
                                       ? std::string_view::npos
                                       : comma - start),
                 groups[groupCount++]);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  const std::string_view chantypes =
      RawOf(raw, "CHANTYPES").value_or(std::string_view());

  // Every query walks the whole order, so checking each code point against
  // each other one would grow with the cube of a long PREFIX. The sampled
  // inputs check up to 256 code points spread over all of them and rank each
  // against 32 (every pair while that many cover them); the others check 32
  // and rank each against 4. 0 is always among both.
  const auto spread = [&](std::size_t count, std::u32string& out) {
    out.clear();
    const std::size_t step = std::max<std::size_t>(1, cps.size() / count);
    for (std::size_t i = 0; i < cps.size(); i += step) out.push_back(cps[i]);
  };
  static std::u32string checked;
  static std::u32string probes;
  spread(Deep() ? 256 : 32, checked);
  spread(Deep() ? 32 : 4, probes);
  // Each probe's first place in the order, found once rather than per pair.
  static std::vector<std::size_t> probePlaces;
  probePlaces.clear();
  for (const char32_t d : probes) probePlaces.push_back(order.find(d));

  for (const char32_t c : checked) {
    const char32_t mode = store.Mode(c);
    const char32_t pre = store.Prefix(c);
    const bool perm = store.IsPermissionMode(c);
    const bool argPlus = store.ModeTakesArgument(c, true);
    const bool argMinus = store.ModeTakesArgument(c, false);
    if (perm != inOrder(c)) {
      Fail(kTarget,
           "IsPermissionMode(" + Show(c) + ") disagrees with the order");
    }
    if (mode != 0 && !inOrder(mode)) {
      Fail(kTarget, "Mode(" + Show(c) + ") is not a member mode");
    }
    if (pre != 0 && (!perm || store.Mode(pre) != c)) {
      Fail(kTarget, "Prefix(" + Show(c) + ") does not map back to it");
    }
    if (!prefixValue && (mode != 0 || pre != 0)) {
      Fail(kTarget, "prefix data on a store without PREFIX");
    }
    if (prefix != nullptr && prefix->ascii) {
      const char32_t want = prefix->Has(c) ? prefix->modeOf[c] : 0;
      if (mode != want) {
        Fail(kTarget, "Mode(" + Show(c) + ") is " + Show(mode) + ", wanted " +
                          Show(want));
      }
      bool any = false;
      bool match = false;
      for (const unsigned char p : prefix->bytes) {
        if (prefix->modeOf[p] != c) continue;
        any = true;
        // A NUL prefix byte is answered as 0, "no prefix".
        match = match || p == pre;
      }
      if (any != (pre != 0 || match) || (any && !match)) {
        Fail(kTarget, "Prefix(" + Show(c) + ") is " + Show(pre));
      }
    }
    if (perm && !(argPlus && argMinus)) {
      Fail(kTarget, "member mode " + Show(c) + " does not take an argument");
    }
    if (argMinus && !argPlus) {
      Fail(kTarget, "mode " + Show(c) + " takes an argument only when removed");
    }
    if (haveGroups) {
      const auto inGroup = [&](std::size_t g) {
        return g < groupCount && groups[g].find(c) != std::u32string::npos;
      };
      const bool wantMinus = perm || inGroup(0) || inGroup(1);
      const bool wantPlus = wantMinus || inGroup(2);
      if ((wantPlus && !argPlus) || (wantMinus && !argMinus)) {
        Fail(kTarget, "mode " + Show(c) + " should take an argument");
      }
      if (groupCount >= 3 && (wantPlus != argPlus || wantMinus != argMinus)) {
        Fail(kTarget, "ModeTakesArgument(" + Show(c) + ") is wrong");
      }
    }
    if (c < 0x80) {
      const std::array<char, 2> bytes = {static_cast<char>(c), 'x'};
      const std::string_view name(bytes.data(), bytes.size());
      if (store.IsChannel(name) !=
          (chantypes.find(static_cast<char>(c)) != std::string_view::npos)) {
        Fail(kTarget, "IsChannel(" + Quote(name) + ") against CHANTYPES " +
                          Quote(chantypes));
      }
    }

    if (store.IsModeHigher(c, c)) {
      Fail(kTarget, "IsModeHigher(" + Show(c) + ", itself) is true");
    }
    const std::size_t ic = order.find(c);
    for (std::size_t k = 0; k < probes.size(); ++k) {
      const char32_t d = probes[k];
      const bool higher = store.IsModeHigher(c, d);
      bool want = false;
      if (c != d && c != 0) {
        want = d == 0 || (ic != std::u32string::npos && ic < probePlaces[k]);
      }
      if (higher != want) {
        Fail(kTarget, "IsModeHigher(" + Show(c) + ", " + Show(d) + ") is " +
                          (higher ? "true" : "false"));
      }
    }
  }
  (void)store.IsChannel("");

  static std::u32string scalars;
  scalars.clear();
  for (const char32_t c : sample) {
    if (c != 0 && IsScalar(c)) scalars.push_back(c);
  }
  static std::string s;
  static std::string want;
  EncodeInto(scalars, s);
  const std::string sorted = store.SortModes(s);
  SortByOrderInto(order, scalars, want);
  if (sorted != want) {
    Fail(kTarget, "SortModes(" + Quote(s) + ") is " + Quote(sorted));
  }
  static std::u32string sortedCps;
  DecodeInto(sorted, sortedCps);
  // An order that ranks a mode twice lists it at both places.
  static std::u32string distinct;
  distinct.assign(order);
  std::sort(distinct.begin(), distinct.end());
  const bool repeats =
      std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end();
  for (std::size_t i = 0; !repeats && i + 1 < sortedCps.size(); ++i) {
    if (store.IsModeHigher(sortedCps[i + 1], sortedCps[i])) {
      Fail(kTarget, "SortModes output out of rank order: " + Quote(sorted));
    }
  }
  want.clear();
  for (const char32_t c : scalars) {
    if (const char32_t p = store.Prefix(c); p != 0) {
      internal::AppendUtf8(want, p);
    }
  }
  if (store.Prefixes(s) != want) {
    Fail(kTarget, "Prefixes(" + Quote(s) + ") differs from Prefix per mode");
  }
  const std::string sortedPrefixes = store.SortPrefixes(s);
  if (!prefixValue && !sortedPrefixes.empty()) {
    Fail(kTarget, "SortPrefixes without a PREFIX");
  }
  if (prefix != nullptr) {
    SortByOrderInto(prefix->prefixOrder, scalars, want);
    if (sortedPrefixes != want) {
      Fail(kTarget,
           "SortPrefixes(" + Quote(s) + ") is " + Quote(sortedPrefixes));
    }
  }
}

}  // namespace

int CheckISupport(const std::uint8_t* data, std::size_t size) {
  BeginInput(data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  isupport::ISupport store;
  // Emptied on the way out: key strings kept from one input to the next
  // would look like leaks to libFuzzer.
  static RawModel raw;
  static std::string key;
  const struct Empty {
    ~Empty() { raw.clear(); }
  } empty;
  raw.clear();

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.front() == '!') {
      store.Reset();
      raw.clear();
      continue;
    }
    // A line is one 005 reply's tokens, separated by spaces.
    std::size_t t = 0;
    while (t <= line.size()) {
      std::size_t sp = line.find(' ', t);
      if (sp == std::string_view::npos) sp = line.size();
      const std::string_view token = line.substr(t, sp - t);
      t = sp + 1;
      if (token.empty()) continue;
      const std::size_t eq = token.find('=');
      const std::string_view given = token.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos
                                         ? std::string_view()
                                         : token.substr(eq + 1);
      store.Set(given, value);
      UpperCaseInto(given, key);
      const auto at =
          std::lower_bound(raw.begin(), raw.end(), key,
                           [](const auto& entry, const std::string& k) {
                             return entry.first < k;
                           });
      if (at != raw.end() && at->first == key) {
        at->second = value;
      } else {
        raw.emplace(at, key, value);
      }
    }
  }

  // The first 64 code points of the input.
  static std::u32string sample;
  sample.clear();
  for (std::size_t i = 0; i < input.size() && sample.size() < 64;) {
    std::size_t len = 1;
    bool valid = true;
    sample += internal::DecodeUtf8(input, i, len, valid);
    i += len;
  }
  CheckQueries(store, raw, sample);
  return 0;
}

}  // namespace irc::fuzz
