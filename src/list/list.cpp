#include "irc/list/list.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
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

// A member, packed: a channel can hold a hundred thousand of them.
struct List::Member {
  // Nick, its key, then its case folding when that differs from the key.
  std::string names;
  // User, Host, Account, Away, Modes and Prefixes, one after another.
  std::string extra;
  std::uint32_t nickLen = 0;
  std::uint32_t keyLen = 0;
  // Where User, Host, Account, Away, Modes and Prefixes end in extra.
  std::array<std::uint32_t, 6> ends{};
  // Place of the highest mode in the rank order the list was last ordered
  // under; larger ranks go later.
  std::uint32_t rank = 0;
  // In appended rather than users.
  bool isAppended = false;
  // In changed.
  bool isChanged = false;

  // Spare bytes a member's fields may keep before SetFields trims them.
  static constexpr std::size_t kSlack = 64;

  enum Field { kUser, kHost, kAccount, kAway, kModes, kPrefixes };

  std::string_view Nick() const { return {names.data(), nickLen}; }
  std::string_view Key() const { return {names.data() + nickLen, keyLen}; }
  std::string_view Folded() const {
    const std::size_t at = nickLen + keyLen;
    return at == names.size() ? Key() : std::string_view(names).substr(at);
  }
  bool FoldsApart() const { return nickLen + keyLen != names.size(); }
  std::string_view FieldText(Field f) const {
    // Every read of a member goes through here: the bounds are trusted
    // rather than checked again by substr.
    const std::uint32_t from = f == kUser ? 0 : ends[f - 1];
    return {extra.data() + from, ends[f] - from};
  }
  char32_t HighestMode() const { return FirstChar(FieldText(kModes)); }

  void SetNick(std::string_view to) {
    const internal::LowerKey lowered(to);
    const std::string_view key = lowered.View();
    // ASCII folds as it lower-cases.
    std::string folded;
    if (!lowered.Inline()) FoldInto(to, folded);
    const bool apart = !lowered.Inline() && folded != key;
    const std::size_t size =
        to.size() + key.size() + (apart ? folded.size() : 0);
    names.clear();
    names.reserve(size);
    names.append(to).append(key);
    if (apart) names.append(folded);
    nickLen = static_cast<std::uint32_t>(to.size());
    keyLen = static_cast<std::uint32_t>(key.size());
  }
  // For a new member, whose fields are empty.
  void InitFields(const std::array<std::string_view, 6>& values) {
    std::size_t size = 0;
    for (std::string_view v : values) size += v.size();
    extra.reserve(size);
    appendFields(values, extra);
  }
  // values may view extra itself, so they are gathered in gather first;
  // extra then keeps its storage when the new fields fit in it, unless that
  // would hold on to much more than they need (a long away text cleared).
  void SetFields(const std::array<std::string_view, 6>& values,
                 std::string& gather) {
    gather.clear();
    appendFields(values, gather);
    if (extra.capacity() > 2 * gather.size() + kSlack) {
      std::string(gather).swap(extra);
    } else {
      extra.assign(gather);
    }
  }
  std::array<std::string_view, 6> Fields() const {
    return {FieldText(kUser), FieldText(kHost),  FieldText(kAccount),
            FieldText(kAway), FieldText(kModes), FieldText(kPrefixes)};
  }
  list::User Record() const {
    list::User u;
    RecordInto(u);
    return u;
  }
  void RecordInto(list::User& u) const {
    u.Nick = Nick();
    u.User = FieldText(kUser);
    u.Host = FieldText(kHost);
    u.Account = FieldText(kAccount);
    u.Away = FieldText(kAway);
    u.Modes = FieldText(kModes);
    u.Prefixes = FieldText(kPrefixes);
    u.updatePrefixedNick();
  }

 private:
  void appendFields(const std::array<std::string_view, 6>& values,
                    std::string& out) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      out.append(values[i]);
      ends[i] = static_cast<std::uint32_t>(out.size());
    }
  }
};

List::List(isupport::ISupport* store) : isupport(store) {
  WriterLock l(mutex);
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
  if (!m->isChanged) {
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
  // A block grows as vectors do; only the blocks of a large list are given
  // room for their largest size (see fullSort), so a channel of a few
  // members does not hold eight kilobytes of pointers.
  if (users.empty()) users.emplace_back();
  auto& block = users[p.block];
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(p.offset), m);
  if (block.size() > 2 * kBlock) {
    std::vector<Member*> tail;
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

void List::unlink(Member* m) {
  if (m->isAppended) {
    auto at = std::find(appended.begin(), appended.end(), m);
    if (due && static_cast<std::size_t>(at - appended.begin()) < dueCount) {
      --dueCount;
    }
    appended.erase(at);
    m->isAppended = false;
    return;
  }
  eraseAt(locate(m));
  if (m->isChanged) {
    changed.erase(std::find(changed.begin(), changed.end(), m));
    m->isChanged = false;
  }
}

void List::markChanged(Member* m) {
  if (m->isAppended || m->isChanged) return;
  m->isChanged = true;
  changed.push_back(m);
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
    std::uint64_t head;
    std::uint64_t next;
    Member* m;
  };
  std::vector<Item> all;
  all.reserve(count);
  const auto add = [&](Member* m) IRC_REQUIRES(mutex) {
    m->rank = rankOf(m->HighestMode());
    m->isAppended = false;
    m->isChanged = false;
    const std::string_view key = m->Key();
    all.push_back({m->rank, KeyHead(key),
                   KeyHead(key.size() > 8 ? key.substr(8) : std::string_view()),
                   m});
  };
  for (const auto& block : users) {
    for (Member* m : block) add(m);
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
      block.push_back(all[j].m);
    }
  }
}

void List::order(std::size_t n, bool refresh) {
  // Placing one member costs a binary search and a shift within one block;
  // past an eighth of the list a full sort is cheaper.
  const std::size_t loose = n + changed.size();
  if ((refresh && !canPlace()) || loose * 8 > count) {
    fullSort(n, refresh);
    return;
  }
  if (loose == 0) return;
  std::vector<Member*> placing;
  placing.reserve(loose);
  if (!changed.empty()) {
    for (auto& block : users) {
      std::erase_if(block, [](const Member* m) { return m->isChanged; });
    }
    std::erase_if(users,
                  [](const std::vector<Member*>& b) { return b.empty(); });
    for (Member* m : changed) {
      m->isChanged = false;
      placing.push_back(m);
    }
    changed.clear();
  }
  for (std::size_t i = 0; i < n; ++i) {
    appended[i]->isAppended = false;
    placing.push_back(appended[i]);
  }
  appended.erase(appended.begin(),
                 appended.begin() + static_cast<std::ptrdiff_t>(n));
  for (Member* m : placing) m->rank = rankOf(m->HighestMode());
  // The rest of the list is in order already, and keys are unique: placing
  // each member by binary search gives exactly the order of a full sort.
  for (Member* m : placing) insertAt(boundFor(m), m);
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
void List::moveMember(Member* m, Change&& change) {
  if (!autosort) {
    settle();
    change();
    markChanged(m);
    return;
  }
  if (!canPlace()) {
    change();
    sort();
    return;
  }
  unlink(m);
  change();
  m->rank = rankOf(m->HighestMode());
  insertAt(boundFor(m), m);
}

void List::addFold(Member* m) {
  if (m->FoldsApart()) folds.emplace(m->Folded(), m);
}

void List::dropFold(Member* m) {
  if (!m->FoldsApart()) return;
  auto [first, last] = folds.equal_range(m->Folded());
  for (auto it = first; it != last; ++it) {
    if (it->second == m) {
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
  auto owned = std::make_unique<Member>();
  Member* m = owned.get();
  m->SetNick(texts[0]);
  m->InitFields({texts[1], texts[2], texts[3], texts[4], modes, prefixes});

  WriterLock l(mutex);
  if (index.contains(m->Key())) return false;
  index.emplace(m->Key(), std::move(owned));
  addFold(m);
  ++count;
  if (!autosort) {
    m->isAppended = true;
    appended.push_back(m);
    return true;
  }
  if (canPlace()) {
    m->rank = rankOf(m->HighestMode());
    insertAt(boundFor(m), m);
    return true;
  }
  m->isAppended = true;
  appended.push_back(m);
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
  const internal::LowerKey key(nick);
  ReaderLock l(mutex);
  const Member* m = find(key.View());
  if (m == nullptr) return {};
  return {m->Record(), true};
}

bool List::PrefixedNick(std::string_view nick, std::string& out) const {
  const internal::LowerKey key(nick);
  ReaderLock l(mutex);
  const Member* m = find(key.View());
  if (m == nullptr) return false;
  const std::string_view prefixes = m->FieldText(Member::kPrefixes);
  if (prefixes.empty()) {
    out.assign(m->Nick());
    return true;
  }
  std::size_t len = 1;
  bool valid = false;
  internal::DecodeUtf8(prefixes, 0, len, valid);
  out.assign(prefixes.substr(0, len));
  out.append(m->Nick());
  return true;
}

bool List::Remove(std::string_view nick) {
  const internal::LowerKey key(nick);
  WriterLock l(mutex);
  auto it = index.find(key.View());
  if (it == index.end()) return false;
  Member* m = it->second.get();
  unlink(m);
  dropFold(m);
  --count;
  index.erase(it);
  return true;
}

bool List::Rename(std::string_view from, std::string_view to) {
  const internal::LowerKey fromKey(from);
  const internal::LowerKey toKey(to);
  WriterLock l(mutex);
  auto it = index.find(fromKey.View());
  if (it == index.end()) return false;
  if (from == to) return true;
  Member* m = it->second.get();
  Member* other = find(toKey.View());
  if (other != nullptr && other != m) return false;
  // The index's key views the member's own string, which the rename
  // replaces: the entry is taken out and put back under the new view.
  const auto rename = [&]() IRC_REQUIRES(mutex) {
    auto node = index.extract(it);
    dropFold(m);
    m->SetNick(to);
    addFold(m);
    node.key() = m->Key();
    index.insert(std::move(node));
  };
  if (other == m) {
    // Same key, so the member keeps its place; but a PREFIX that changed
    // since the last sort takes effect now, as with any rename.
    rename();
    if (autosort && !canPlace()) sort();
    return true;
  }
  moveMember(m, rename);
  return true;
}

const List::Member* List::firstShown(
    const std::vector<const Member*>& among) const {
  if (among.size() == 1) return among.front();
  const auto hit = [&](const Member* x) {
    return std::find(among.begin(), among.end(), x) != among.end();
  };
  for (const auto& block : users) {
    for (const Member* x : block) {
      if (hit(x)) return x;
    }
  }
  for (const Member* x : appended) {
    if (hit(x)) return x;
  }
  return among.front();
}

bool List::Patch(std::string_view nick, const UserPatch& patch) {
  // The fields of a member after the patch; the others as they are.
  const auto patched = [&patch](std::array<std::string_view, 6> values) {
    if (!patch.Account.empty() || patch.ClearAccount) {
      values[Member::kAccount] = patch.Account;
    }
    if (!patch.Away.empty() || patch.ClearAway) {
      values[Member::kAway] = patch.Away;
    }
    if (!patch.User.empty()) values[Member::kUser] = patch.User;
    if (!patch.Host.empty()) values[Member::kHost] = patch.Host;
    return values;
  };
  const internal::LowerKey foldedKey(nick, FoldInto);
  const std::string_view folded = foldedKey.View();
  // Patches come with most messages (their account tag): the lock is taken
  // once, and the usual single member found by key is patched in place.
  WriterLock l(mutex);
  Member* byKey = find(folded);
  if (byKey != nullptr && !byKey->FoldsApart() && !folds.contains(folded)) {
    const auto current = byKey->Fields();
    const auto values = patched(current);
    if (values != current) byKey->SetFields(values, scratch);
    return true;
  }
  // Members whose folding equals their key are found by key; the others
  // through folds.
  std::vector<const Member*>& among = candidates;
  among.clear();
  if (byKey != nullptr && !byKey->FoldsApart()) among.push_back(byKey);
  auto [first, last] = folds.equal_range(folded);
  for (auto it = first; it != last; ++it) among.push_back(it->second);
  if (among.empty()) return false;
  if (among.size() > 1) settle();
  // Non-const access to the one found: the list owns it.
  Member* m = find(firstShown(among)->Key());
  const auto current = m->Fields();
  const auto values = patched(current);
  if (values != current) m->SetFields(values, scratch);
  return true;
}

void List::setModes(Member* m, std::string_view modes,
                    std::string_view prefixes) {
  const auto change = [&]() IRC_REQUIRES(mutex) {
    auto values = m->Fields();
    values[Member::kModes] = modes;
    values[Member::kPrefixes] = prefixes;
    m->SetFields(values, scratch);
  };
  if (FirstChar(modes) == m->HighestMode()) {
    change();
  } else if (autosort) {
    moveMember(m, change);
  } else {
    settle();
    change();
    markChanged(m);
  }
}

bool List::AddMode(std::string_view nick, char32_t mode) {
  if (!isupport->IsPermissionMode(mode)) return false;
  const internal::LowerKey key(nick);
  WriterLock l(mutex);
  Member* m = find(key.View());
  if (m == nullptr) return false;
  std::size_t len = 1;
  if (FindChar(m->FieldText(Member::kModes), mode, len) != kNoPosition) {
    return true;
  }
  std::string modes(m->FieldText(Member::kModes));
  internal::AppendUtf8(modes, mode);
  modes = isupport->SortModes(modes);
  std::string prefixes = isupport->Prefixes(modes);
  setModes(m, modes, prefixes);
  return true;
}

bool List::RemoveMode(std::string_view nick, char32_t mode) {
  if (!isupport->IsPermissionMode(mode)) return false;
  const internal::LowerKey key(nick);
  WriterLock l(mutex);
  Member* m = find(key.View());
  if (m == nullptr) return false;
  std::size_t len = 1;
  std::string modes(m->FieldText(Member::kModes));
  std::size_t at = FindChar(modes, mode, len);
  if (at == kNoPosition) return true;
  modes.erase(at, len);
  std::string prefixes(m->FieldText(Member::kPrefixes));
  char32_t prefix = isupport->Prefix(mode);
  if (prefix != 0) {
    at = FindChar(prefixes, prefix, len);
    if (at != kNoPosition) prefixes.erase(at, len);
  }
  setModes(m, modes, prefixes);
  return true;
}

void List::SetAutoSort(bool value) {
  WriterLock l(mutex);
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
    ReaderLock l(mutex);
    if (!due) {
      copyUsers(out);
      return;
    }
  }
  WriterLock l(mutex);
  // The list itself is never const; only this view of it is.
  const_cast<List*>(this)->settle();
  copyUsers(out);
}

void List::copyUsers(std::vector<list::User>& out) const {
  out.reserve(count);
  std::size_t n = 0;
  const auto put = [&](const Member* m) {
    if (n == out.size()) out.emplace_back();
    m->RecordInto(out[n++]);
  };
  for (const auto& block : users) {
    for (const Member* m : block) put(m);
  }
  for (const Member* m : appended) put(m);
  out.resize(n);
}

std::size_t List::Len() const {
  ReaderLock l(mutex);
  return count;
}

bool List::Has(std::string_view nick) const {
  const internal::LowerKey key(nick);
  ReaderLock l(mutex);
  return find(key.View()) != nullptr;
}

}  // namespace irc::list
