#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "internal/unicode.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/immutable.hpp"
#include "irc/list/list.hpp"
#include "irc/list/user.hpp"

namespace irc::fuzz {

namespace {

constexpr std::string_view kTarget = "userlist";

// The pieces of s between the separators, into out (whose storage each
// input reuses).
void Split(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos
                                      ? std::string_view::npos
                                      : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

char32_t FirstCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t len = 1;
  bool valid = true;
  return internal::DecodeUtf8(s, 0, len, valid);
}

std::string Utf8(char32_t c) {
  std::string out;
  if (c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) internal::AppendUtf8(out, c);
  return out;
}

std::size_t Count(std::string_view modes, char32_t mode) {
  const std::string m = Utf8(mode);
  if (m.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = modes.find(m); at != std::string_view::npos;
       at = modes.find(m, at + m.size())) {
    ++n;
  }
  return n;
}

bool HasDuplicates(std::u32string order) {
  std::sort(order.begin(), order.end());
  return std::adjacent_find(order.begin(), order.end()) != order.end();
}

// The nick keys the list must hold, as a sorted vector: a script holds a
// few dozen members, and a set's node per key cost more than the shifts.
class KeySet {
 public:
  [[nodiscard]] std::size_t count(std::string_view key) const {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    return it != keys.end() && *it == key ? 1 : 0;
  }
  void insert(std::string_view key) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key) keys.emplace(it, key);
  }
  void erase(std::string_view key) {
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it != keys.end() && *it == key) keys.erase(it);
  }
  [[nodiscard]] std::size_t size() const { return keys.size(); }
  [[nodiscard]] auto begin() const { return keys.begin(); }
  [[nodiscard]] auto end() const { return keys.end(); }

 private:
  std::vector<std::string> keys;
};

// The nick that InsertFromNamesToken takes from a token, and its user and
// host.
list::User NamesNick(const isupport::ISupport& store, std::string_view token) {
  std::size_t i = 0;
  while (i < token.size()) {
    std::size_t len = 1;
    bool valid = true;
    const char32_t c = internal::DecodeUtf8(token, i, len, valid);
    if (store.Mode(c) == 0) break;
    i += len;
  }
  const std::string_view rest = i == token.size() ? token : token.substr(i);
  const std::size_t bang = rest.find('!');
  list::User u;
  u.Nick = std::string(rest.substr(0, bang));
  if (bang == std::string_view::npos) return u;
  // Exactly one "!" and then exactly one "@".
  const std::string_view second = rest.substr(bang + 1);
  const std::size_t at = second.find('@');
  if (second.find('!') == std::string_view::npos &&
      at != std::string_view::npos &&
      second.find('@', at + 1) == std::string_view::npos) {
    u.User = std::string(second.substr(0, at));
    u.Host = std::string(second.substr(at + 1));
  }
  return u;
}

class Session {
 public:
  explicit Session(std::string_view prefix) {
    store.Set("PREFIX", prefix);
    everDuplicateOrder = HasDuplicates(store.PrefixData().modeOrder);
  }

  void Run(std::string_view line) {
    if (line.empty()) return;
    const char op = line.front();
    const std::string_view rest = line.size() > 2 ? line.substr(2) : "";
    Split(rest, ' ', args);
    const auto arg = [&](std::size_t i) {
      return i < args.size() ? args[i] : std::string_view();
    };
    // Walks of the whole list after each step are kept for the sampled
    // inputs; Finish walks it at the end of every input. The walk that
    // ended the last step found the list as this step finds it.
    if (Deep() && !TakeLastListWalk(before)) users->UsersInto(before);
    bool ok = true;
    switch (op) {
      case 'i': {
        list::User u;
        u.Nick = std::string(arg(0));
        u.Modes = std::string(arg(1));
        u.Prefixes = std::string(arg(2));
        u.User = std::string(arg(3));
        u.Host = std::string(arg(4));
        ok = insert(u, users->Insert(u));
        break;
      }
      case 'n': {
        const list::User u = NamesNick(store, rest);
        ok = insert(u, users->InsertFromNamesToken(rest));
        if (ok) {
          const list::Lookup& got = inserted;
          if (got.u.User != u.User || got.u.Host != u.Host) {
            Fail(kTarget, "NAMES token " + Quote(rest) + " gave user " +
                              Quote(got.u.User) + " host " + Quote(got.u.Host));
          }
        }
        break;
      }
      case 'd': {
        LowerCaseInto(arg(0), stepKey);
        ok = users->Remove(arg(0));
        expect("Remove", ok, keys.count(stepKey) != 0);
        if (ok) keys.erase(stepKey);
        break;
      }
      case 'r':
        ok = rename(arg(0), arg(1));
        break;
      case 'p': {
        list::UserPatch patch;
        for (std::size_t i = 1; i < args.size(); ++i) {
          if (args[i].empty()) continue;
          const std::string value(
              args[i].substr(std::min<std::size_t>(2, args[i].size())));
          switch (args[i].front()) {
            case 'a':
              patch.Account = value;
              break;
            case 'A':
              patch.Account = value;
              patch.ClearAccount = true;
              break;
            case 'w':
              patch.Away = value;
              break;
            case 'W':
              patch.Away = value;
              patch.ClearAway = true;
              break;
            case 'u':
              patch.User = value;
              break;
            case 'h':
              patch.Host = value;
              break;
            default:
              break;
          }
        }
        ok = users->Patch(arg(0), patch);
        break;
      }
      case '+':
      case '-': {
        const char32_t mode = FirstCodePoint(arg(1));
        const bool perm = store.IsPermissionMode(mode);
        LowerCaseInto(arg(0), stepKey);
        const bool present = keys.count(stepKey) != 0;
        const std::size_t had = Count(users->User(arg(0)).u.Modes, mode);
        ok = op == '+' ? users->AddMode(arg(0), mode)
                       : users->RemoveMode(arg(0), mode);
        expect(op == '+' ? "AddMode" : "RemoveMode", ok, perm && present);
        if (ok) {
          const std::size_t has = Count(users->User(arg(0)).u.Modes, mode);
          if (op == '+' && has == 0) {
            Fail(kTarget, "AddMode did not add " + Quote(Utf8(mode)) + " to " +
                              Quote(arg(0)));
          }
          // Only the first of repeated modes goes.
          if (op == '-' && !everDuplicateOrder && has + (had > 0) != had) {
            Fail(kTarget, "RemoveMode of " + Quote(Utf8(mode)) + " on " +
                              Quote(arg(0)) + " left it " +
                              std::to_string(has) + " times");
          }
        }
        break;
      }
      case 's':
        autosort = arg(0) != "0";
        users->SetAutoSort(autosort);
        dirty = false;
        break;
      case 'x':
        store.Set("PREFIX", rest);
        everDuplicateOrder =
            everDuplicateOrder || HasDuplicates(store.PrefixData().modeOrder);
        dirty = true;
        break;
      default:
        return;
    }
    if (!ok && Deep()) {
      users->UsersInto(after);
      if (after != before) {
        Fail(kTarget,
             "a failed operation " + Quote(line) + " changed the list");
      }
    }
    if (users->Len() != keys.size()) {
      Fail(kTarget, "the list holds " + std::to_string(users->Len()) +
                        " members, wanted " + std::to_string(keys.size()));
    }
    if (Deep()) Finish();
  }

  void Finish() {
    CheckListInvariants(kTarget, list::Immutable(users), store,
                        autosort && !dirty);
    // Every member the walk met is found by its key, so the model's keys
    // are all found when the two sorted lists agree.
    const std::vector<std::string_view>& listed = LastListKeys();
    if (std::equal(keys.begin(), keys.end(), listed.begin(), listed.end())) {
      return;
    }
    for (const std::string& key : keys) {
      if (!std::binary_search(listed.begin(), listed.end(),
                              std::string_view(key))) {
        Fail(kTarget, "member " + Quote(key) + " is lost");
      }
    }
    Fail(kTarget, "the list holds members the script did not add");
  }

 private:
  void expect(const char* what, bool ok, bool want) {
    if (ok != want) {
      Fail(kTarget, std::string(what) + " answered " + (ok ? "true" : "false"));
    }
  }

  bool insert(const list::User& u, bool ok) {
    LowerCaseInto(u.Nick, stepKey);
    expect("Insert", ok, keys.count(stepKey) == 0);
    if (!ok) return false;
    keys.insert(stepKey);
    if (autosort) dirty = false;
    inserted.ok = users->UserInto(u.Nick, inserted.u);
    const list::Lookup& got = inserted;
    if (!got.ok || got.u.Nick != u.Nick) {
      Fail(kTarget, "inserted " + Quote(u.Nick) + " is not found as itself");
    }
    return true;
  }

  bool rename(std::string_view from, std::string_view to) {
    const std::string fromKey = LowerCase(from);
    const std::string toKey = LowerCase(to);
    const bool ok = users->Rename(from, to);
    if (keys.count(fromKey) == 0) {
      expect("Rename of an absent nick", ok, false);
    } else if (from == to) {
      expect("Rename to the same nick", ok, true);
    } else if (fromKey == toKey) {
      // Either answer is fine; with true the new letter case is stored.
    } else {
      expect("Rename", ok, keys.count(toKey) == 0);
    }
    if (ok && from != to) {
      keys.erase(fromKey);
      keys.insert(toKey);
      const list::Lookup got = users->User(to);
      if (!got.ok || got.u.Nick != to) {
        Fail(kTarget,
             "renamed " + Quote(from) + " is not found as " + Quote(to));
      }
    }
    return ok;
  }

  isupport::ISupport store;
  std::shared_ptr<list::List> users = list::New(&store);
  // The arguments of the current step; one vector for the whole run.
  static inline std::vector<std::string_view> args;
  KeySet keys;
  // The walks before and after each step, written over from step to step.
  std::vector<list::User> before;
  std::vector<list::User> after;
  // The nick key of the current step.
  std::string stepKey;
  // What User answered for the member the last successful insert added.
  list::Lookup inserted;
  bool autosort = true;
  // Set while the PREFIX has changed since the list was last sorted.
  bool dirty = false;
  bool everDuplicateOrder = false;
};

// What the last list walk left: the nick keys' bytes, each key's place in
// them in walk order, the keys in walk order and sorted; the records of the
// walk, of Users' copy (sampled inputs), of the read after the copies were
// changed, and of the last lookup. The records keep their storage from one walk
// of an input to the next and are freed by EndInput: strings kept from one
// input to the next would look like leaks to libFuzzer, which then runs the
// input again.
struct ListWalk {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<std::string_view> inOrder;
  std::vector<std::string_view> sorted;
  std::vector<list::User> all;
  std::vector<list::User> copy;
  std::vector<list::User> again;
  list::User found;
  // Whether copy holds the list as the last walk found it.
  bool copyValid = false;
};
ListWalk walk;

}  // namespace

const std::vector<std::string_view>& LastListKeys() { return walk.sorted; }

ListWalkRecords LastListWalk() { return {walk.all, walk.inOrder}; }

bool TakeLastListWalk(std::vector<list::User>& out) {
  if (!walk.copyValid) return false;
  out.swap(walk.copy);
  walk.copyValid = false;
  return true;
}

void EndListWalks() {
  walk.all.clear();
  walk.copy.clear();
  walk.again.clear();
  walk.inOrder.clear();
  walk.sorted.clear();
  walk.found = {};
  walk.copyValid = false;
}

void CheckListInvariants(std::string_view target, const list::Immutable& users,
                         const isupport::ISupport& store, bool sorted) {
  // The walk every input makes writes over records kept for the input; the
  // sampled inputs also take Users' own copy. The nick keys share one
  // buffer, which only grows.
  std::vector<list::User>& all = walk.all;
  std::vector<list::User>& copy = walk.copy;
  std::string& keyText = walk.text;
  std::vector<std::pair<std::size_t, std::size_t>>& keySpans = walk.spans;
  std::vector<std::string_view>& keys = walk.sorted;
  static std::string upper;
  static std::string lowerOfUpper;
  walk.copyValid = false;
  users.UsersInto(all);
  if (Deep()) {
    copy = users.Users();
    if (copy != all) Fail(target, "Users and UsersInto disagree");
  }
  if (all.size() != users.Len()) Fail(target, "Users and Len disagree");
  keyText.clear();
  keySpans.clear();
  for (const list::User& u : all) {
    // No input of the fuzzers' size can give a member this many modes
    // unless mode changes multiply them; stop before memory runs out.
    if (u.Modes.size() > 65536) {
      Fail(target, "member " + Quote(u.Nick) + " holds " +
                       std::to_string(u.Modes.size()) + " modes");
    }
    const std::size_t at = keyText.size();
    LowerCaseInto(u.Nick, lowerOfUpper);
    keyText += lowerOfUpper;
    keySpans.emplace_back(at, lowerOfUpper.size());
    const std::string_view key = std::string_view(keyText).substr(at);
    // Each form of the nick is looked up once: Has with the key itself, or
    // with an upper-casing that changes nothing, would repeat a lookup made
    // here already.
    if (!users.UserInto(key, walk.found) || walk.found != u ||
        (u.Nick != key && !users.Has(u.Nick))) {
      Fail(target, "member " + Quote(u.Nick) + " is not found by its key");
    }
    UpperCaseInto(u.Nick, upper);
    LowerCaseInto(upper, lowerOfUpper);
    if (upper != u.Nick && lowerOfUpper == key && !users.Has(upper)) {
      Fail(target,
           "member " + Quote(u.Nick) + " is not found as " + Quote(upper));
    }
    if (u.Prefixes.empty()) {
      if (u.PrefixedNick != u.Nick) {
        Fail(target,
             "PrefixedNick " + Quote(u.PrefixedNick) + " without prefixes");
      }
    } else if (static_cast<unsigned char>(u.Prefixes[0]) < 0x80 &&
               (u.PrefixedNick.empty() || u.PrefixedNick[0] != u.Prefixes[0] ||
                std::string_view(u.PrefixedNick).substr(1) != u.Nick)) {
      Fail(target, "PrefixedNick " + Quote(u.PrefixedNick) + " for prefixes " +
                       Quote(u.Prefixes));
    }
  }
  // The keys in walk order, then sorted to find any two alike.
  const auto keyOf = [&](std::size_t i) {
    return std::string_view(keyText).substr(keySpans[i].first,
                                            keySpans[i].second);
  };
  walk.inOrder.clear();
  for (std::size_t i = 0; i < keySpans.size(); ++i) {
    walk.inOrder.push_back(keyOf(i));
  }
  keys.assign(walk.inOrder.begin(), walk.inOrder.end());
  std::sort(keys.begin(), keys.end());
  if (const auto twice = std::adjacent_find(keys.begin(), keys.end());
      twice != keys.end()) {
    Fail(target, "two members share the nick key " + Quote(*twice));
  }

  // Reads are copies, and User copies as UserInto does. That is how the
  // list returns, whatever it holds, so the sampled inputs suffice.
  if (Deep() && !all.empty()) {
    list::User& first = all.front();
    list::Lookup got = users.User(first.Nick);
    if (!got.ok || got.u != first) {
      Fail(target, "User and UsersInto disagree on " + Quote(first.Nick));
    }
    first.Nick += "~";
    first.Modes += "o";
    got.u.Nick += "~";
    got.u.Away = "changed";
    users.UsersInto(walk.again);
    if (walk.again != copy) Fail(target, "a read handed out a reference");
    first = copy.front();
  }
  walk.copyValid = Deep();

  if (!sorted) return;
  const std::u32string order = store.PrefixData().modeOrder;
  for (const list::User& u : all) {
    const char32_t h = u.HighestMode();
    // Modes outside the order rank alike; their relative order is open.
    if (h != 0 && order.find(h) == std::u32string::npos) return;
  }
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    const list::User& a = all[i];
    const list::User& b = all[i + 1];
    const char32_t ha = a.HighestMode();
    const char32_t hb = b.HighestMode();
    const bool before =
        ha != hb ? store.IsModeHigher(ha, hb) : keyOf(i) < keyOf(i + 1);
    if (!before) {
      Fail(target, "members out of order: " + Quote(a.PrefixedNick) +
                       " before " + Quote(b.PrefixedNick));
    }
  }
}

int CheckUserList(const std::uint8_t* data, std::size_t size) {
  BeginInput(data, size);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static std::vector<std::string_view> lines;
  Split(input, '\n', lines);
  Session session(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    session.Run(lines[i]);
  }
  session.Finish();
  return 0;
}

}  // namespace irc::fuzz
