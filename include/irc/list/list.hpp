// List: the members of one channel, looked up by nick without regard to
// letter case (simple Unicode lower-casing, no IRC case mapping), each with
// its member modes and prefixes in the server's rank order, and kept sorted
// by rank and then nick while automatic sorting is on.
//
// A List is created by New over a pointer to the client's ISupport store,
// which it does not own and which must outlive it. The list owns its User
// records; every read hands out a copy. The channel that holds the list makes
// every change (on the client's event loop thread); reads may come from any
// thread, directly or through the read-only Immutable view.
//
// Thread-safety: one reader-writer lock per list guards everything in it.
// While holding it the list calls the store, which takes its own lock; the
// order is always the list's lock first, then the store's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "irc/isupport/isupport.hpp"
#include "irc/list/user.hpp"
#include "irc/mutex.hpp"

namespace irc::list {

// The answer of a lookup: the member's copy and true, or an empty User and
// false.
struct Lookup {
  list::User u;
  bool ok = false;
};

class List {
 public:
  // Use New; the list must stay where it was created.
  explicit List(isupport::ISupport* store);
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&&) = delete;
  List& operator=(List&&) = delete;
  ~List();

  // Adds a copy of user with its modes and prefixes put in rank order; false
  // when a member with the same nick key exists.
  [[nodiscard]] bool Insert(list::User user);
  // Adds the member of one NAMES entry ("@+nick" or "@nick!user@host").
  [[nodiscard]] bool InsertFromNamesToken(std::string_view namestoken);
  // A copy of the member with this nick key.
  [[nodiscard]] Lookup User(std::string_view nick) const;
  [[nodiscard]] bool Remove(std::string_view nick);
  // True when the member now has the nick to (also when only its letter case
  // changed), or when from and to are the same string.
  [[nodiscard]] bool Rename(std::string_view from, std::string_view to);
  // Changes the optional fields of the first member, in display order, whose
  // nick equals nick under simple case folding. Does not re-sort.
  [[nodiscard]] bool Patch(std::string_view nick, const UserPatch& patch);

  // True when the member holds the mode afterwards; false when the mode is
  // not a member mode or there is no such member.
  [[nodiscard]] bool AddMode(std::string_view nick, char32_t mode);
  // True when the member does not hold the mode afterwards.
  [[nodiscard]] bool RemoveMode(std::string_view nick, char32_t mode);
  // Stores the flag and sorts the list once, whatever the flag.
  void SetAutoSort(bool autosort);

  // Copies of every member, in display order.
  [[nodiscard]] std::vector<list::User> Users() const;
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] bool Has(std::string_view nick) const;

 private:
  struct Member;

  // Whether a goes before b: higher rank first, then nick key byte order.
  static bool before(const Member* a, const Member* b);
  // Orders the list under the store's current PREFIX after users[pos]
  // changed: that member alone moves to its place by binary search, unless
  // the PREFIX changed since the list was last ordered (or pos is unknown),
  // which takes one full sort.
  void sort(std::size_t pos) IRC_REQUIRES(mutex);
  void fullSort() IRC_REQUIRES(mutex);
  std::uint32_t rankOf(char32_t highest) const IRC_REQUIRES(mutex);
  // Position of m in users.
  std::size_t positionOf(const Member* m) const IRC_REQUIRES(mutex);
  Member* find(std::string_view key) const IRC_REQUIRES_SHARED(mutex);

  // Guards every field below and every Member they point to. Taken before
  // the store's lock, never after it.
  mutable SharedMutex mutex;
  isupport::ISupport* const isupport;
  // Display order. Pointers, so that moving members is cheap.
  std::vector<std::unique_ptr<Member>> users IRC_GUARDED_BY(mutex);
  // Nick key to member; the keys view the members' own key strings.
  std::unordered_map<std::string_view, Member*> index IRC_GUARDED_BY(mutex);
  bool autosort IRC_GUARDED_BY(mutex) = true;
  // Whether users is in the order given by each member's cached rank and
  // key; lets one member be placed by binary search instead of a sort.
  bool ordered IRC_GUARDED_BY(mutex) = true;
  // The PREFIX generation and rank order that the cached ranks come from.
  std::uint64_t orderGeneration IRC_GUARDED_BY(mutex) = 0;
  std::u32string modeOrder IRC_GUARDED_BY(mutex);
};

// A new, empty list over the client's store, with automatic sorting on.
[[nodiscard]] std::shared_ptr<List> New(isupport::ISupport* isupport);

}  // namespace irc::list
