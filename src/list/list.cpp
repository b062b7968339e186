#include "irc/list/list.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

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

// Whether the case folding of s equals folded, without building it: most
// nicks differ from folded in their first byte.
bool FoldEquals(std::string_view s, std::string_view folded) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::string buf;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (j >= folded.size() || folded[j] != AsciiLower(b)) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    internal::DecodeUtf8(s, i, len, valid);
    buf.clear();
    FoldInto(s.substr(i, len), buf);
    if (folded.substr(j, buf.size()) != buf) return false;
    i += len;
    j += buf.size();
  }
  return j == folded.size();
}

}  // namespace

struct List::Member {
  list::User user;
  // Lower-cased Nick; also the member's key in index.
  std::string key;
  // Position of the highest mode in the rank order the list was last
  // ordered under; larger ranks go later.
  std::uint32_t rank = 0;
};

List::List(isupport::ISupport* store) : isupport(store) {
  WriterLock l(mutex);
  users.reserve(64);
  index.reserve(64);
  auto state = store->PrefixData();
  modeOrder = std::move(state.modeOrder);
  orderGeneration = state.generation;
}

List::~List() = default;

std::shared_ptr<List> New(isupport::ISupport* isupport) {
  return std::make_shared<List>(isupport);
}

bool List::before(const Member* a, const Member* b) {
  if (a->rank != b->rank) return a->rank < b->rank;
  return a->key < b->key;
}

std::uint32_t List::rankOf(char32_t highest) const {
  const auto n = static_cast<std::uint32_t>(modeOrder.size());
  if (highest == 0) return n + 1;
  std::size_t at = modeOrder.find(highest);
  return at == std::u32string::npos ? n : static_cast<std::uint32_t>(at);
}

List::Member* List::find(std::string_view key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

std::size_t List::positionOf(const Member* m) const {
  if (ordered) {
    auto it =
        std::lower_bound(users.begin(), users.end(), m,
                         [](const std::unique_ptr<Member>& a, const Member* b) {
                           return before(a.get(), b);
                         });
    if (it != users.end() && it->get() == m) {
      return static_cast<std::size_t>(it - users.begin());
    }
  }
  auto it = std::find_if(users.begin(), users.end(),
                         [m](const auto& p) { return p.get() == m; });
  return static_cast<std::size_t>(it - users.begin());
}

void List::fullSort() {
  auto state = isupport->PrefixData();
  modeOrder = std::move(state.modeOrder);
  orderGeneration = state.generation;
  for (auto& m : users) m->rank = rankOf(m->user.HighestMode());
  std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) {
    return before(a.get(), b.get());
  });
  ordered = true;
}

void List::sort(std::size_t pos) {
  if (pos == kNoPosition || !ordered ||
      isupport->PrefixGeneration() != orderGeneration) {
    fullSort();
    return;
  }
  // Everything but users[pos] is in order, so the one member moves to the
  // place a full sort would give it, shifting only the members in between.
  Member* m = users[pos].get();
  m->rank = rankOf(m->user.HighestMode());
  const auto cmp = [](const std::unique_ptr<Member>& a, const Member* b) {
    return before(a.get(), b);
  };
  auto at = users.begin() + static_cast<std::ptrdiff_t>(pos);
  if (at != users.begin() && before(m, (at - 1)->get())) {
    auto to = std::lower_bound(users.begin(), at, m, cmp);
    std::rotate(to, at, at + 1);
  } else if (at + 1 != users.end() && before((at + 1)->get(), m)) {
    auto to = std::lower_bound(at + 1, users.end(), m, cmp);
    std::rotate(at, at + 1, to);
  }
}

bool List::Insert(list::User user) {
  if (!user.Modes.empty()) {
    user.Modes = isupport->SortModes(user.Modes);
    if (user.Prefixes.size() < user.Modes.size()) {
      user.Prefixes = isupport->Prefixes(user.Modes);
    } else {
      user.Prefixes = isupport->SortPrefixes(user.Prefixes);
    }
  }
  // Also when none of the given modes was a member mode.
  if (user.Modes.empty()) user.Prefixes.clear();
  user.updatePrefixedNick();
  auto m = std::make_unique<Member>();
  m->key = internal::ToLower(user.Nick);
  m->user = std::move(user);

  WriterLock l(mutex);
  if (index.contains(m->key)) return false;
  Member* raw = m.get();
  users.push_back(std::move(m));
  index.emplace(raw->key, raw);
  if (autosort) {
    sort(users.size() - 1);
  } else {
    ordered = false;
  }
  return true;
}

bool List::InsertFromNamesToken(std::string_view namestoken) {
  list::User u;
  std::size_t i = 0;
  while (i < namestoken.size()) {
    std::size_t len = 1;
    char32_t c = Decode(namestoken, i, len);
    char32_t mode = isupport->Mode(c);
    if (mode == 0) break;
    u.Prefixes.append(namestoken.substr(i, len));
    internal::AppendUtf8(u.Modes, mode);
    i += len;
  }
  // A token made only of prefix characters is a nick of its own.
  std::string_view rest =
      i < namestoken.size() ? namestoken.substr(i) : namestoken;
  std::size_t bang = rest.find('!');
  u.Nick = std::string(rest.substr(0, bang));
  if (bang != std::string_view::npos) {
    std::string_view second = rest.substr(bang + 1);
    if (second.find('!') == std::string_view::npos) {
      std::size_t at = second.find('@');
      if (at != std::string_view::npos &&
          second.find('@', at + 1) == std::string_view::npos) {
        u.User = std::string(second.substr(0, at));
        u.Host = std::string(second.substr(at + 1));
      }
    }
  }
  return Insert(std::move(u));
}

Lookup List::User(std::string_view nick) const {
  std::string key = internal::ToLower(nick);
  ReaderLock l(mutex);
  const Member* m = find(key);
  if (m == nullptr) return {};
  return {m->user, true};
}

bool List::Remove(std::string_view nick) {
  std::string key = internal::ToLower(nick);
  WriterLock l(mutex);
  Member* m = find(key);
  if (m == nullptr) return false;
  std::size_t pos = positionOf(m);
  index.erase(m->key);
  users.erase(users.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

bool List::Rename(std::string_view from, std::string_view to) {
  std::string fromKey = internal::ToLower(from);
  std::string toKey = internal::ToLower(to);
  WriterLock l(mutex);
  Member* m = find(fromKey);
  if (m == nullptr) return false;
  if (from == to) return true;
  Member* other = find(toKey);
  if (other != nullptr && other != m) return false;
  std::size_t pos = autosort && ordered ? positionOf(m) : kNoPosition;
  m->user.Nick = std::string(to);
  m->user.updatePrefixedNick();
  if (other != m) {
    index.erase(m->key);
    m->key = std::move(toKey);
    index.emplace(m->key, m);
    if (!autosort) ordered = false;
  }
  // Even with the key unchanged: a PREFIX that changed since the last sort
  // takes effect now.
  if (autosort) sort(pos);
  return true;
}

bool List::Patch(std::string_view nick, const UserPatch& patch) {
  std::string folded;
  FoldInto(nick, folded);
  WriterLock l(mutex);
  auto it = std::find_if(users.begin(), users.end(), [&](const auto& m) {
    return FoldEquals(m->user.Nick, folded);
  });
  if (it == users.end()) return false;
  list::User& u = (*it)->user;
  if (!patch.Account.empty() || patch.ClearAccount) u.Account = patch.Account;
  if (!patch.Away.empty() || patch.ClearAway) u.Away = patch.Away;
  if (!patch.User.empty()) u.User = patch.User;
  if (!patch.Host.empty()) u.Host = patch.Host;
  return true;
}

bool List::AddMode(std::string_view nick, char32_t mode) {
  if (!isupport->IsPermissionMode(mode)) return false;
  std::string key = internal::ToLower(nick);
  WriterLock l(mutex);
  Member* m = find(key);
  if (m == nullptr) return false;
  list::User& u = m->user;
  std::size_t len = 1;
  if (FindChar(u.Modes, mode, len) != kNoPosition) return true;
  char32_t prevHighest = u.HighestMode();
  std::string modes = u.Modes;
  internal::AppendUtf8(modes, mode);
  u.Modes = isupport->SortModes(modes);
  u.Prefixes = isupport->Prefixes(u.Modes);
  u.updatePrefixedNick();
  // The cached rank still holds the old place, so the search finds it.
  if (autosort && u.HighestMode() != prevHighest) sort(positionOf(m));
  return true;
}

bool List::RemoveMode(std::string_view nick, char32_t mode) {
  if (!isupport->IsPermissionMode(mode)) return false;
  std::string key = internal::ToLower(nick);
  WriterLock l(mutex);
  Member* m = find(key);
  if (m == nullptr) return false;
  list::User& u = m->user;
  std::size_t len = 1;
  std::size_t at = FindChar(u.Modes, mode, len);
  if (at == kNoPosition) return true;
  char32_t prevHighest = u.HighestMode();
  u.Modes.erase(at, len);
  char32_t prefix = isupport->Prefix(mode);
  if (prefix != 0) {
    at = FindChar(u.Prefixes, prefix, len);
    if (at != kNoPosition) u.Prefixes.erase(at, len);
  }
  u.updatePrefixedNick();
  if (autosort && u.HighestMode() != prevHighest) sort(positionOf(m));
  return true;
}

void List::SetAutoSort(bool value) {
  WriterLock l(mutex);
  autosort = value;
  fullSort();
}

std::vector<list::User> List::Users() const {
  ReaderLock l(mutex);
  std::vector<list::User> out;
  out.reserve(users.size());
  for (const auto& m : users) out.push_back(m->user);
  return out;
}

std::size_t List::Len() const {
  ReaderLock l(mutex);
  return users.size();
}

bool List::Has(std::string_view nick) const {
  std::string key = internal::ToLower(nick);
  ReaderLock l(mutex);
  return find(key) != nullptr;
}

}  // namespace irc::list
