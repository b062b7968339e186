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

}  // namespace

struct List::Member {
  list::User user;
  // Lower-cased Nick; the member's key in index.
  std::string key;
  // Case-folded Nick; the member's key in folds.
  std::string folded;
  // Place of the highest mode in the rank order the list was last ordered
  // under; larger ranks go later.
  std::uint32_t rank = 0;
};

List::List(isupport::ISupport* store) : isupport(store) {
  WriterLock l(mutex);
  index.reserve(64);
  folds.reserve(64);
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

bool List::canPlace() const {
  return ordered && isupport->PrefixGeneration() == orderGeneration;
}

List::Member* List::find(std::string_view key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second.get();
}

List::Position List::boundFor(const Member* m) const {
  if (users.empty()) return {};
  // The first block whose last member does not go before m.
  auto block = std::partition_point(
      users.begin(), users.end(),
      [m](const std::vector<Member*>& b) { return before(b.back(), m); });
  if (block == users.end()) return {users.size() - 1, users.back().size()};
  auto at = std::lower_bound(block->begin(), block->end(), m, before);
  return {static_cast<std::size_t>(block - users.begin()),
          static_cast<std::size_t>(at - block->begin())};
}

List::Position List::locate(const Member* m) const {
  if (ordered) {
    Position p = boundFor(m);
    if (p.block < users.size() && p.offset < users[p.block].size() &&
        users[p.block][p.offset] == m) {
      return p;
    }
  }
  for (std::size_t b = 0; b < users.size(); ++b) {
    auto it = std::find(users[b].begin(), users[b].end(), m);
    if (it != users[b].end()) {
      return {b, static_cast<std::size_t>(it - users[b].begin())};
    }
  }
  return {users.size(), 0};
}

void List::insertAt(Position p, Member* m) {
  if (users.empty()) users.emplace_back().reserve(2 * kBlock);
  auto& block = users[p.block];
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(p.offset), m);
  ++count;
  if (block.size() > 2 * kBlock) {
    std::vector<Member*> tail(block.begin() + kBlock, block.end());
    block.resize(kBlock);
    users.insert(users.begin() + static_cast<std::ptrdiff_t>(p.block) + 1,
                 std::move(tail));
  }
}

void List::eraseAt(Position p) {
  auto& block = users[p.block];
  block.erase(block.begin() + static_cast<std::ptrdiff_t>(p.offset));
  --count;
  if (block.empty()) {
    users.erase(users.begin() + static_cast<std::ptrdiff_t>(p.block));
  }
}

void List::sort() {
  auto state = isupport->PrefixData();
  modeOrder = std::move(state.modeOrder);
  orderGeneration = state.generation;
  // Sorts copies of each member's rank and first key bytes, so that most
  // comparisons never touch the member itself.
  struct Item {
    std::uint32_t rank;
    std::uint64_t head;
    Member* m;
  };
  std::vector<Item> all;
  all.reserve(count);
  for (const auto& block : users) {
    for (Member* m : block) {
      m->rank = rankOf(m->user.HighestMode());
      all.push_back({m->rank, KeyHead(m->key), m});
    }
  }
  std::sort(all.begin(), all.end(), [](const Item& a, const Item& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.head != b.head) return a.head < b.head;
    return a.m->key < b.m->key;
  });
  users.clear();
  for (std::size_t i = 0; i < all.size(); i += kBlock) {
    auto& block = users.emplace_back();
    block.reserve(2 * kBlock + 1);
    for (std::size_t j = i; j < std::min(all.size(), i + kBlock); ++j) {
      block.push_back(all[j].m);
    }
  }
  ordered = true;
}

template <typename Change>
void List::moveMember(Member* m, Change&& change) {
  if (!autosort) {
    change();
    ordered = false;
    return;
  }
  if (!canPlace()) {
    change();
    sort();
    return;
  }
  eraseAt(locate(m));
  change();
  m->rank = rankOf(m->user.HighestMode());
  insertAt(boundFor(m), m);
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
  auto owned = std::make_unique<Member>();
  Member* m = owned.get();
  m->key = internal::ToLower(user.Nick);
  FoldInto(user.Nick, m->folded);
  m->user = std::move(user);

  WriterLock l(mutex);
  if (index.contains(m->key)) return false;
  index.emplace(m->key, std::move(owned));
  folds.emplace(m->folded, m);
  if (autosort && canPlace()) {
    m->rank = rankOf(m->user.HighestMode());
    insertAt(boundFor(m), m);
    return true;
  }
  Position end{};
  if (!users.empty()) end = {users.size() - 1, users.back().size()};
  insertAt(end, m);
  if (autosort) {
    sort();
  } else {
    ordered = false;
  }
  return true;
}

bool List::InsertFromNamesToken(std::string_view namestoken) {
  return Insert(ParseNamesToken(namestoken));
}

list::User List::ParseNamesToken(std::string_view namestoken) const {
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
  return u;
}

Lookup List::User(std::string_view nick) const {
  std::string key = internal::ToLower(nick);
  ReaderLock l(mutex);
  const Member* m = find(key);
  if (m == nullptr) return {};
  return {m->user, true};
}

namespace {

template <typename Map, typename M>
void EraseEntry(Map& map, std::string_view key, M* m) {
  auto [first, last] = map.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == m) {
      map.erase(it);
      return;
    }
  }
}

}  // namespace

bool List::Remove(std::string_view nick) {
  std::string key = internal::ToLower(nick);
  WriterLock l(mutex);
  auto it = index.find(key);
  if (it == index.end()) return false;
  Member* m = it->second.get();
  eraseAt(locate(m));
  EraseEntry(folds, m->folded, m);
  index.erase(it);
  return true;
}

bool List::Rename(std::string_view from, std::string_view to) {
  std::string fromKey = internal::ToLower(from);
  std::string toKey = internal::ToLower(to);
  std::string toFolded;
  FoldInto(to, toFolded);
  WriterLock l(mutex);
  auto it = index.find(fromKey);
  if (it == index.end()) return false;
  if (from == to) return true;
  Member* m = it->second.get();
  Member* other = find(toKey);
  if (other != nullptr && other != m) return false;
  const auto rename = [&]() IRC_REQUIRES(mutex) {
    m->user.Nick = std::string(to);
    m->user.updatePrefixedNick();
    EraseEntry(folds, m->folded, m);
    m->folded = std::move(toFolded);
    folds.emplace(m->folded, m);
  };
  if (other == m) {
    // Same key, so the member keeps its place; but a PREFIX that changed
    // since the last sort takes effect now, as with any rename.
    rename();
    if (autosort && !canPlace()) sort();
    return true;
  }
  moveMember(m, [&]() IRC_REQUIRES(mutex) {
    rename();
    auto node = index.extract(it);
    m->key = std::move(toKey);
    node.key() = m->key;
    index.insert(std::move(node));
  });
  return true;
}

bool List::Patch(std::string_view nick, const UserPatch& patch) {
  std::string folded;
  FoldInto(nick, folded);
  WriterLock l(mutex);
  auto [first, last] = folds.equal_range(folded);
  if (first == last) return false;
  Member* m = first->second;
  if (std::next(first) != last) {
    // Several members fold alike: the first of them in display order.
    for (const auto& block : users) {
      auto hit = std::find_if(block.begin(), block.end(),
                              [&](Member* x) { return x->folded == folded; });
      if (hit != block.end()) {
        m = *hit;
        break;
      }
    }
  }
  list::User& u = m->user;
  if (!patch.Account.empty() || patch.ClearAccount) u.Account = patch.Account;
  if (!patch.Away.empty() || patch.ClearAway) u.Away = patch.Away;
  if (!patch.User.empty()) u.User = patch.User;
  if (!patch.Host.empty()) u.Host = patch.Host;
  return true;
}

void List::setModes(Member* m, std::string modes, std::string prefixes) {
  list::User& u = m->user;
  const auto change = [&] {
    u.Modes = std::move(modes);
    u.Prefixes = std::move(prefixes);
    u.updatePrefixedNick();
  };
  if (autosort && FirstChar(modes) != u.HighestMode()) {
    moveMember(m, change);
  } else {
    change();
  }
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
  std::string modes = u.Modes;
  internal::AppendUtf8(modes, mode);
  modes = isupport->SortModes(modes);
  std::string prefixes = isupport->Prefixes(modes);
  setModes(m, std::move(modes), std::move(prefixes));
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
  std::string modes = u.Modes;
  modes.erase(at, len);
  std::string prefixes = u.Prefixes;
  char32_t prefix = isupport->Prefix(mode);
  if (prefix != 0) {
    at = FindChar(prefixes, prefix, len);
    if (at != kNoPosition) prefixes.erase(at, len);
  }
  setModes(m, std::move(modes), std::move(prefixes));
  return true;
}

void List::SetAutoSort(bool value) {
  WriterLock l(mutex);
  autosort = value;
  sort();
}

std::vector<list::User> List::Users() const {
  ReaderLock l(mutex);
  std::vector<list::User> out;
  out.reserve(count);
  for (const auto& block : users) {
    for (const Member* m : block) out.push_back(m->user);
  }
  return out;
}

std::size_t List::Len() const {
  ReaderLock l(mutex);
  return count;
}

bool List::Has(std::string_view nick) const {
  std::string key = internal::ToLower(nick);
  ReaderLock l(mutex);
  return find(key) != nullptr;
}

}  // namespace irc::list
