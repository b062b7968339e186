#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "internal/unicode.hpp"
#include "irc/isupport/isupport.hpp"

namespace irc::fuzz {

namespace {

constexpr std::string_view kTarget = "isupport";

std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    bool valid = true;
    out += internal::DecodeUtf8(s, i, len, valid);
    i += len;
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) internal::AppendUtf8(out, c);
  return out;
}

bool IsScalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

std::string Show(char32_t c) {
  return "U+" + std::to_string(static_cast<std::uint32_t>(c));
}

// Each order character, at its first place only, once for every occurrence
// of it in s.
std::string SortByOrder(std::u32string_view order, std::u32string_view s) {
  std::u32string out;
  std::u32string seen;
  for (const char32_t o : order) {
    if (seen.find(o) != std::u32string::npos) continue;
    seen.push_back(o);
    out.append(static_cast<std::size_t>(std::count(s.begin(), s.end(), o)), o);
  }
  return Encode(out);
}

// A well-formed PREFIX value: one opening byte, modes, ")", at least as many
// prefix bytes as mode bytes, all of it valid UTF-8.
struct PrefixModel {
  std::u32string modes;
  std::u32string prefixOrder;
  // Prefix to mode, exact only for ASCII values: the pairing of multibyte
  // modes with prefix bytes is not checked.
  std::map<char32_t, char32_t> prefixes;
  bool ascii = true;
};

std::optional<PrefixModel> ParsePrefix(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const std::string_view rest = value.substr(1);
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view modes = rest.substr(0, close);
  const std::string_view prefixes = rest.substr(close + 1);
  if (prefixes.size() < modes.size() || !IsValidUtf8(modes) ||
      !IsValidUtf8(prefixes)) {
    return std::nullopt;
  }
  PrefixModel m;
  m.modes = Decode(modes);
  m.prefixOrder = Decode(prefixes);
  for (const char c : value)
    m.ascii = m.ascii && static_cast<unsigned char>(c) < 0x80;
  for (std::size_t i = 0; i < modes.size();) {
    std::size_t len = 1;
    bool valid = true;
    const char32_t mode = internal::DecodeUtf8(modes, i, len, valid);
    m.prefixes[static_cast<unsigned char>(prefixes[i])] = mode;
    i += len;
  }
  return m;
}

void CheckQueries(const isupport::ISupport& store,
                  const std::map<std::string, std::string>& raw,
                  std::u32string_view sample) {
  for (const auto& [key, value] : raw) {
    const std::optional<std::string> got = store.Raw(key);
    if (!got || *got != value) {
      Fail(kTarget, "Raw(" + Quote(key) + ") lost its value " + Quote(value));
    }
  }
  const auto rawOf = [&](const std::string& key) -> std::optional<std::string> {
    auto it = raw.find(key);
    if (it == raw.end()) return std::nullopt;
    return it->second;
  };

  const std::u32string order = store.PrefixData().modeOrder;
  const std::optional<std::string> prefixValue = rawOf("PREFIX");
  std::optional<PrefixModel> prefix;
  if (prefixValue) prefix = ParsePrefix(*prefixValue);
  if (!prefixValue && !order.empty()) {
    Fail(kTarget, "member modes without a PREFIX");
  }
  if (prefix && order != prefix->modes) {
    Fail(kTarget, "mode order " + Quote(Encode(order)) + " from PREFIX " +
                      Quote(*prefixValue));
  }
  const auto inOrder = [&](char32_t c) {
    return order.find(c) != std::u32string::npos;
  };

  std::u32string cps(sample);
  cps.push_back(0);
  cps.append(order);
  if (prefix) {
    for (const auto& [p, m] : prefix->prefixes) cps.push_back(p);
  }
  std::sort(cps.begin(), cps.end());
  cps.erase(std::unique(cps.begin(), cps.end()), cps.end());

  // Groups A to D, when CHANMODES is set and readable.
  std::optional<std::vector<std::u32string>> groups;
  if (const auto cm = rawOf("CHANMODES"); cm && IsValidUtf8(*cm)) {
    groups.emplace();
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = cm->find(',', start);
      groups->push_back(Decode(std::string_view(*cm).substr(
          start,
          comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  const std::string chantypes = rawOf("CHANTYPES").value_or("");

  // Every query walks the whole order, so checking each code point against
  // each other one would grow with the cube of a long PREFIX. The sampled
  // inputs check up to 256 code points spread over all of them and rank each
  // against 32 (every pair while that many cover them); the others check 32
  // and rank each against 4. 0 is always among both.
  const auto spread = [&](std::size_t count) {
    std::u32string out;
    const std::size_t step = std::max<std::size_t>(1, cps.size() / count);
    for (std::size_t i = 0; i < cps.size(); i += step) out.push_back(cps[i]);
    return out;
  };
  const std::u32string checked = spread(Deep() ? 256 : 32);
  const std::u32string probes = spread(Deep() ? 32 : 4);
  // Each probe's first place in the order, found once rather than per pair.
  std::vector<std::size_t> probePlaces;
  probePlaces.reserve(probes.size());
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
    if (prefix && prefix->ascii) {
      const auto it = prefix->prefixes.find(c);
      const char32_t want = it == prefix->prefixes.end() ? 0 : it->second;
      if (mode != want) {
        Fail(kTarget, "Mode(" + Show(c) + ") is " + Show(mode) + ", wanted " +
                          Show(want));
      }
      bool any = false;
      bool match = false;
      for (const auto& [p, m] : prefix->prefixes) {
        if (m != c) continue;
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
    if (groups) {
      const auto inGroup = [&](std::size_t g) {
        return g < groups->size() &&
               (*groups)[g].find(c) != std::u32string::npos;
      };
      const bool wantMinus = perm || inGroup(0) || inGroup(1);
      const bool wantPlus = wantMinus || inGroup(2);
      if ((wantPlus && !argPlus) || (wantMinus && !argMinus)) {
        Fail(kTarget, "mode " + Show(c) + " should take an argument");
      }
      if (groups->size() >= 3 &&
          (wantPlus != argPlus || wantMinus != argMinus)) {
        Fail(kTarget, "ModeTakesArgument(" + Show(c) + ") is wrong");
      }
    }
    if (c < 0x80) {
      const std::string name = std::string(1, static_cast<char>(c)) + "x";
      if (store.IsChannel(name) !=
          (chantypes.find(static_cast<char>(c)) != std::string::npos)) {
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

  std::u32string scalars;
  for (const char32_t c : sample) {
    if (c != 0 && IsScalar(c)) scalars.push_back(c);
  }
  const std::string s = Encode(scalars);
  const std::string sorted = store.SortModes(s);
  if (sorted != SortByOrder(order, scalars)) {
    Fail(kTarget, "SortModes(" + Quote(s) + ") is " + Quote(sorted));
  }
  const std::u32string sortedCps = Decode(sorted);
  // An order that ranks a mode twice lists it at both places.
  const bool repeats =
      order.size() != std::set<char32_t>(order.begin(), order.end()).size();
  for (std::size_t i = 0; !repeats && i + 1 < sortedCps.size(); ++i) {
    if (store.IsModeHigher(sortedCps[i + 1], sortedCps[i])) {
      Fail(kTarget, "SortModes output out of rank order: " + Quote(sorted));
    }
  }
  std::string prefixes;
  for (const char32_t c : scalars) {
    if (const char32_t p = store.Prefix(c); p != 0) {
      internal::AppendUtf8(prefixes, p);
    }
  }
  if (store.Prefixes(s) != prefixes) {
    Fail(kTarget, "Prefixes(" + Quote(s) + ") differs from Prefix per mode");
  }
  const std::string sortedPrefixes = store.SortPrefixes(s);
  if (!prefixValue && !sortedPrefixes.empty()) {
    Fail(kTarget, "SortPrefixes without a PREFIX");
  }
  if (prefix && sortedPrefixes != SortByOrder(prefix->prefixOrder, scalars)) {
    Fail(kTarget, "SortPrefixes(" + Quote(s) + ") is " + Quote(sortedPrefixes));
  }
}

}  // namespace

int CheckISupport(const std::uint8_t* data, std::size_t size) {
  BeginInput(data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  isupport::ISupport store;
  std::map<std::string, std::string> raw;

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
      const std::string_view key = token.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos
                                         ? std::string_view()
                                         : token.substr(eq + 1);
      store.Set(key, value);
      raw[UpperCase(key)] = std::string(value);
    }
  }

  // The first 64 code points of the input.
  std::u32string sample;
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
