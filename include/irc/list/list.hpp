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
// order is always the list's lock first, then the store's. A writer that
// waits for readers to let go keeps new readers out meanwhile, so readers on
// other threads cannot hold off the channel's changes for long.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "irc/export.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/user.hpp"
#include "irc/mutex.hpp"

namespace irc::list {

// The answer of a lookup: the member's copy and true, or an empty User and
// false.
struct IRC_EXPORT Lookup {
  list::User u;
  bool ok = false;
};

class IRC_EXPORT List {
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
  // The record one NAMES entry describes: its prefixes, the modes they stand
  // for under the current PREFIX, and the nick, user and host.
  [[nodiscard]] list::User ParseNamesToken(std::string_view namestoken) const;
  // A copy of the member with this nick key.
  [[nodiscard]] Lookup User(std::string_view nick) const;
  // The same copy written over out, whose strings keep the storage they
  // have, so that repeated lookups allocate only as the records grow. False
  // (out unchanged) when nick is not a member.
  [[nodiscard]] bool UserInto(std::string_view nick, list::User& out) const;
  // The member's nick behind its highest prefix, as User(nick).u.PrefixedNick
  // gives it, without copying the rest of the record. False (out unchanged)
  // when nick is not a member.
  [[nodiscard]] bool PrefixedNick(std::string_view nick,
                                  std::string& out) const;
  [[nodiscard]] bool Remove(std::string_view nick);
  // True when the member now has the nick to (also when only its letter case
  // changed), or when from and to are the same string.
  [[nodiscard]] bool Rename(std::string_view from, std::string_view to);
  // Changes the optional fields of the first member, in display order, whose
  // nick equals nick under simple case folding. Does not re-sort.
  [[nodiscard]] bool Patch(std::string_view nick, const UserPatch& patch);
  // Patch(nick, patch) and PrefixedNick(nick, out) under one lock, with one
  // lookup when nick is plain ASCII: what a channel does with the sender of
  // every message. out is what PrefixedNick gives (a patch never changes
  // it); the result is PrefixedNick's.
  [[nodiscard]] bool PatchPrefixedNick(std::string_view nick,
                                       const UserPatch& patch,
                                       std::string& out);
  // PatchPrefixedNick with a patch of the account alone (cleared when
  // account is empty), without the copy into a UserPatch: what a channel
  // does with the account tag of a message.
  [[nodiscard]] bool AccountPrefixedNick(std::string_view nick,
                                         std::string_view account,
                                         std::string& out);

  // True when the member holds the mode afterwards; false when the mode is
  // not a member mode or there is no such member.
  [[nodiscard]] bool AddMode(std::string_view nick, char32_t mode);
  // True when the member does not hold the mode afterwards.
  [[nodiscard]] bool RemoveMode(std::string_view nick, char32_t mode);
  // Stores the flag and sorts the list once, whatever the flag.
  void SetAutoSort(bool autosort);

  // Copies of every member, in display order.
  [[nodiscard]] std::vector<list::User> Users() const;
  // The same copies written over out, which ends up holding exactly them.
  // Its records and their strings keep the storage they have, so a reader
  // that walks the list again and again allocates only as it grows.
  void UsersInto(std::vector<list::User>& out) const;
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] bool Has(std::string_view nick) const;

 private:
  class Member;
  // The list's reader-writer lock: one atomic word, so that taking it when
  // no other thread holds it, which is nearly always, costs one atomic
  // operation each way rather than a call into the thread library (every
  // message a channel sees takes it). A thread that must wait sleeps on the
  // word until the holder lets go. Not re-entrant.
  class IRC_CAPABILITY("mutex") Lock {
   public:
    void lock() IRC_ACQUIRE() {
      std::uint32_t free = 0;
      if (!word.compare_exchange_strong(free, kWriter,
                                        std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        lockSlow();
      }
    }
    void unlock() IRC_RELEASE() {
      if (word.exchange(0, std::memory_order_release) != kWriter) wake();
    }
    void lock_shared() IRC_ACQUIRE_SHARED() {
      std::uint32_t seen = word.load(std::memory_order_relaxed);
      if ((seen & (kWriter | kWriterWaits)) != 0 ||
          !word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        lockSharedSlow();
      }
    }
    void unlock_shared() IRC_RELEASE_SHARED() {
      // The last reader out wakes whoever waits.
      const std::uint32_t was = word.fetch_sub(1, std::memory_order_release);
      if ((was & kWaiting) != 0 && (was & kReaders) == 1) wakeAfterReaders();
    }

   private:
    // The word: a writer holds it; a writer waits for it (readers then stay
    // out); someone sleeps on it; and the count of readers that hold it.
    static constexpr std::uint32_t kWriter = std::uint32_t{1} << 31;
    static constexpr std::uint32_t kWriterWaits = std::uint32_t{1} << 30;
    static constexpr std::uint32_t kWaiting = std::uint32_t{1} << 29;
    static constexpr std::uint32_t kReaders = kWaiting - 1;
    void lockSlow();
    void lockSharedSlow();
    void wake();
    void wakeAfterReaders();
    std::atomic<std::uint32_t> word{0};
  };
  using SharedHold = ReaderLockT<Lock>;
  using Hold = WriterLockT<Lock>;
  // Carves the blocks of members out of slabs the list owns: no malloc
  // header and no rounding to malloc's sizes per member. A freed block
  // waits for the next member of its size; the slabs go once the list is
  // empty or destroyed.
  class Blocks {
   public:
    static constexpr std::size_t kGrain = 4;
    static constexpr std::size_t kSmallest = 16;
    // Larger members come from the heap.
    static constexpr std::size_t kLargest = 256;
    static constexpr std::size_t Round(std::size_t bytes) {
      return bytes < kSmallest ? kSmallest
                               : (bytes + kGrain - 1) & ~(kGrain - 1);
    }
    // bytes is a multiple of kGrain from kSmallest to kLargest.
    void* Get(std::size_t bytes);
    void Put(void* block, std::size_t bytes);
    void Clear();

   private:
    static constexpr std::size_t kFirstSlab = 128;
    static constexpr std::size_t kLastSlab = std::size_t{8} << 10;
    std::vector<std::unique_ptr<std::byte[]>> slabs;
    std::byte* next = nullptr;
    std::size_t left = 0;
    std::size_t held = 0;
    // The first free block of each size, by size / kGrain; each free block
    // starts with the next one's address.
    std::vector<void*> heads;
  };
  // Members are named by their slot in slots, so that a member may move
  // when its fields outgrow its block without anything else changing.
  using Id = std::uint32_t;
  // One entry of the index: the member's slot plus one (0 when free),
  // shifted left by tagBits, and as many bits of the hash of its key.
  using IndexEntry = std::uint32_t;
  // Hashes for folds, which looks up by view.
  struct FoldHash {
    // NOLINTNEXTLINE(readability-identifier-naming): the standard's name.
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };

  // Insert's work: texts are the nick, user, host, account and away.
  bool insert(const std::array<std::string_view, 5>& texts, std::string modes,
              std::string prefixes);
  // Where a member is in users: block, then offset within the block.
  struct Position {
    std::size_t block = 0;
    std::size_t offset = 0;
  };

  // Whether a goes before b: higher rank first, then nick key byte order.
  static bool before(const Member* a, const Member* b);
  Member* at(Id id) const IRC_REQUIRES_SHARED(mutex) { return slots[id]; }
  std::uint32_t rankOf(char32_t highest) const IRC_REQUIRES(mutex);
  // Whether the ordered part of users is in order under the store's PREFIX
  // as it is now, so that members may be placed by binary search.
  bool canPlace() const IRC_REQUIRES(mutex);
  // What a sort of the whole list gives: a full sort when the PREFIX has
  // changed or much is out of place, otherwise the appended and changed
  // members alone put in their places.
  void sort() IRC_REQUIRES(mutex);
  // Orders users with the first n members of appended and every changed
  // member; refresh takes the store's PREFIX anew when it has changed.
  void order(std::size_t n, bool refresh) IRC_REQUIRES(mutex);
  void fullSort(std::size_t n, bool refresh) IRC_REQUIRES(mutex);
  // Carries out a sort that SetAutoSort(false) put off. Anything that
  // would see or change the order calls it first, so the list behaves as if
  // the sort had run at once.
  void settle() IRC_REQUIRES(mutex);
  // Where m belongs in the ordered list (m itself not counted).
  Position boundFor(const Member* m) const IRC_REQUIRES_SHARED(mutex);
  // Where the member is now in the ordered part.
  Position locate(Id id) const IRC_REQUIRES_SHARED(mutex);
  void insertAt(Position p, Id id) IRC_REQUIRES(mutex);
  void eraseAt(Position p) IRC_REQUIRES(mutex);
  // Takes the member out of display order, wherever it is.
  void unlink(Id id) IRC_REQUIRES(mutex);
  // Records that the member's rank or key changed while sorting was off: it
  // stays where it is until the next sort.
  void markChanged(Id id) IRC_REQUIRES(mutex);
  // Moves the member, whose rank or key is about to change, to its new
  // place; change applies the change. Falls back to a full sort when it
  // must.
  template <typename Change>
  void moveMember(Id id, Change&& change) IRC_REQUIRES(mutex);
  // The member with this key, or kNone.
  Id find(std::string_view key) const IRC_REQUIRES_SHARED(mutex);
  // The same with the key's hash already made.
  Id find(std::string_view key, std::uint32_t hash) const
      IRC_REQUIRES_SHARED(mutex);
  void indexAdd(Id id, std::uint32_t hash) IRC_REQUIRES(mutex);
  // Where the member of entry e belongs in the index.
  std::size_t homeOf(IndexEntry e) const IRC_REQUIRES_SHARED(mutex);
  void indexDrop(Id id, std::uint32_t hash) IRC_REQUIRES(mutex);
  // The first member in display order among those given.
  Id firstShown(const std::vector<Id>& among) const IRC_REQUIRES_SHARED(mutex);
  void copyUsers(std::vector<list::User>& out) const IRC_REQUIRES_SHARED(mutex);
  void addFold(Id id) IRC_REQUIRES(mutex);
  void dropFold(Id id) IRC_REQUIRES(mutex);
  // Patch's work once the lock is held.
  // byKey is the member whose key is folded, or kNone.
  bool patchLocked(std::string_view folded, Id byKey, const UserPatch& patch)
      IRC_REQUIRES(mutex);
  // Whether the account alone was written within the block of the member
  // found by its ASCII key, which no other member folds to: what a
  // message's account tag asks most often. False leaves the member as it
  // was, for patchLocked.
  bool accountInPlace(Id id, std::string_view key, std::string_view account)
      IRC_REQUIRES(mutex);
  // Gives the member these modes and prefixes, moving it when its highest
  // mode changes while the list sorts itself.
  void setModes(Id id, std::string_view modes, std::string_view prefixes)
      IRC_REQUIRES(mutex);

  // Guards every field below and every Member they point to. Taken before
  // the store's lock, never after it.
  mutable Lock mutex;
  isupport::ISupport* const isupport;
  // Display order, cut into blocks of at most 2 * kBlock members so that a
  // join or part in a large channel shifts one block, not the whole list.
  // Apart from the members in changed, the blocks are in order.
  std::vector<std::vector<Id>> users IRC_GUARDED_BY(mutex);
  // Members added while sorting was off, in the order they came; shown
  // after users.
  std::vector<Id> appended IRC_GUARDED_BY(mutex);
  // Members of users whose rank or key changed while sorting was off.
  std::vector<Id> changed IRC_GUARDED_BY(mutex);
  std::size_t count IRC_GUARDED_BY(mutex) = 0;
  Blocks blocks IRC_GUARDED_BY(mutex);
  // The members, owned; a removed member's slot is null until reused.
  std::vector<Member*> slots IRC_GUARDED_BY(mutex);
  std::vector<Id> freeSlots IRC_GUARDED_BY(mutex);
  // Nick key to member: open addressing with linear probing, a power of
  // two in size and at most three quarters full. A probe reads a member only
  // when its bits of the hash match.
  std::vector<IndexEntry> index IRC_GUARDED_BY(mutex);
  // The hash of each member's key, by slot, for moving entries.
  std::vector<std::uint32_t> hashes IRC_GUARDED_BY(mutex);
  // 8, or 0 once the slots no longer fit in 24 bits.
  unsigned tagBits IRC_GUARDED_BY(mutex) = 8;
  // The members whose case folding differs from their key, by folding, so
  // that Patch finds its member without a walk.
  std::unordered_multimap<std::string, Id, FoldHash, std::equal_to<>> folds
      IRC_GUARDED_BY(mutex);
  bool autosort IRC_GUARDED_BY(mutex) = true;
  // A sort put off by SetAutoSort(false): a NAMES reply turns sorting off
  // for each of its lines, and the sorts in between would do nothing but
  // cost. It covers the first dueCount members of appended and every member
  // of changed.
  bool due IRC_GUARDED_BY(mutex) = false;
  std::size_t dueCount IRC_GUARDED_BY(mutex) = 0;
  // The PREFIX generation and rank order that the cached ranks come from.
  std::uint64_t orderGeneration IRC_GUARDED_BY(mutex) = 0;
  std::u32string modeOrder IRC_GUARDED_BY(mutex);
  // Reused by every change of a member's fields.
  std::string scratch IRC_GUARDED_BY(mutex);
  // Reused by Patch for the members a nick may stand for.
  std::vector<Id> candidates IRC_GUARDED_BY(mutex);
};

// A new, empty list over the client's store, with automatic sorting on.
[[nodiscard]] IRC_EXPORT std::shared_ptr<List> New(
    isupport::ISupport* isupport);

}  // namespace irc::list
