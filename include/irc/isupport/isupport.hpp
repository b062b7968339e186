// ISupport: the server's support parameters (numeric 005) for the current
// connection, and what follows from PREFIX, CHANMODES, CHANTYPES and
// CASEMAPPING: which names are channels, which channel modes are member
// (permission) modes, their prefix characters and rank order, which modes
// consume an argument, and which names the server takes for the same one.
//
// One store lives inside each client for the client's whole life; every
// channel's user list holds a plain pointer to it, so a store is never copied
// or moved. The default-constructed store is empty and behaves as if the
// server supported nothing (no channel types, no prefixes, no modes).
//
// Thread-safety: every operation may be called from any thread. Set and Reset
// take the store's lock exclusively, the reads take it shared. The store
// never calls out while it holds its lock; callers that hold their own lock
// (a user list) must take theirs first.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "irc/export.hpp"
#include "irc/mutex.hpp"

namespace irc::isupport {

// How the server compares nicks and channel names (CASEMAPPING). Each folds
// bytes, never code points: A-Z to a-z, and with rfc1459 also [ ] \ ~ to
// { } | ^, with strict-rfc1459 [ ] \ to { } |. Bytes from 0x80 on never
// change, so a UTF-8 name folds only in its ASCII letters.
enum class CaseMapping : std::uint8_t { kRfc1459, kStrictRfc1459, kAscii };

// The CASEMAPPING value ("ascii", "rfc1459", "strict-rfc1459", in any letter
// case) as a mapping; anything else, the empty value included, is rfc1459,
// the protocol's original rule and what a server that names none uses.
[[nodiscard]] IRC_EXPORT CaseMapping ParseCaseMapping(std::string_view value);
// name folded under mapping: equal results mean the same name to the server.
[[nodiscard]] IRC_EXPORT std::string Fold(CaseMapping mapping,
                                          std::string_view name);
// Whether a and b fold to the same name under mapping; allocates nothing.
[[nodiscard]] IRC_EXPORT bool EqualFold(CaseMapping mapping, std::string_view a,
                                        std::string_view b);

// What a channel mode is by CHANMODES and PREFIX. kList (group A) modes
// edit a list such as the bans and always take an argument; kParam (group
// B) modes always take one; kParamWhenSet (group C) only when set; kFlag
// modes (group D, and every mode the server did not classify) take none.
// kMember modes (PREFIX) give a member a privilege and take a nick.
enum class ChannelModeKind : std::uint8_t {
  kFlag,
  kList,
  kParam,
  kParamWhenSet,
  kMember,
};

// Mode and prefix characters are code points; 0 means "none".
class IRC_EXPORT ISupport {
 public:
  ISupport() = default;
  ISupport(const ISupport&) = delete;
  ISupport& operator=(const ISupport&) = delete;
  ISupport(ISupport&&) = delete;
  ISupport& operator=(ISupport&&) = delete;
  ~ISupport() = default;

  // What the store keeps at most: distinct keys, and bytes of keys and
  // values together. Real servers announce 30 to 60 parameters in about a
  // kilobyte. Beyond either bound a new key is dropped, and a new value that
  // would pass the size is dropped too (the key keeps its old one);
  // CHANTYPES, PREFIX, CHANMODES and CASEMAPPING, which the client reads,
  // are always taken.
  static constexpr std::size_t kMaxKeys = 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{256} * 1024;

  // Stores one 005 token; the key is upper-cased, the value kept verbatim.
  // PREFIX, CHANMODES and CASEMAPPING values are parsed as well. Within
  // kMaxKeys and kMaxBytes only.
  void Set(std::string_view key, std::string_view value);
  // Forgets everything, the case mapping back to rfc1459; called when a new
  // connection starts.
  void Reset();

  // The value last set for key (any letter case), if any.
  [[nodiscard]] std::optional<std::string> Raw(std::string_view key) const;

  // The mode a prefix character stands for (@ -> o), or 0.
  [[nodiscard]] char32_t Mode(char32_t prefix) const;
  // The prefix character of a member mode (o -> @), or 0.
  [[nodiscard]] char32_t Prefix(char32_t mode) const;
  // The prefixes of the given modes, in the order of the modes.
  [[nodiscard]] std::string Prefixes(std::string_view modes) const;
  // Whether the name starts with one of the CHANTYPES characters.
  [[nodiscard]] bool IsChannel(std::string_view targetName) const;
  // Whether the mode is a member mode of PREFIX.
  [[nodiscard]] bool IsPermissionMode(char32_t flag) const;
  // Whether the mode consumes an argument of a MODE change when it is set
  // (plus) or removed.
  [[nodiscard]] bool ModeTakesArgument(char32_t flag, bool plus) const;
  // What the channel mode is; kMember wins over a CHANMODES group.
  [[nodiscard]] ChannelModeKind ModeKind(char32_t flag) const;
  // The member modes among modes, in rank order (highest first).
  [[nodiscard]] std::string SortModes(std::string_view modes) const;
  // The prefix characters among prefixes, in rank order.
  [[nodiscard]] std::string SortPrefixes(std::string_view prefixes) const;
  // Whether current ranks strictly above other; any mode ranks above 0.
  [[nodiscard]] bool IsModeHigher(char32_t current, char32_t other) const;

  // The server's case mapping: rfc1459 until a CASEMAPPING says otherwise.
  // Reads one atomic value, no lock.
  [[nodiscard]] isupport::CaseMapping Casemap() const {
    return caseMapping.load(std::memory_order_acquire);
  }
  // name folded under the server's case mapping.
  [[nodiscard]] std::string Fold(std::string_view name) const {
    return isupport::Fold(Casemap(), name);
  }
  // Whether the server takes a and b for the same name; allocates nothing.
  [[nodiscard]] bool EqualFold(std::string_view a, std::string_view b) const {
    return isupport::EqualFold(Casemap(), a, b);
  }

  // The rank order of member modes, highest first, together with the PREFIX
  // generation it belongs to, read under one hold of the lock.
  struct PrefixState {
    std::u32string modeOrder;
    std::uint64_t generation = 0;
  };
  [[nodiscard]] PrefixState PrefixData() const;
  // Changes whenever the PREFIX data changes (Set of PREFIX, Reset), so that
  // holders of derived orderings know when to rebuild them.
  [[nodiscard]] std::uint64_t PrefixGeneration() const {
    return prefixGeneration.load(std::memory_order_acquire);
  }

 private:
  // Code point to a number, built once per value so that every query is a
  // lookup instead of a walk over the value. ASCII, which is what servers
  // send, sits in a table; other code points are sorted for a binary search.
  // 0 stands for "absent", so stored numbers that may be 0 must mean the
  // same as absent to their reader.
  class CharMap {
   public:
    // Replaces the contents with the entries that each passes, one call of
    // its argument put(character, number) per entry; of several entries for
    // one character the first one counts.
    template <typename Each>
    void Assign(Each&& each);
    void Clear();
    [[nodiscard]] std::uint32_t Find(char32_t c) const;

   private:
    std::array<std::uint32_t, 128> ascii{};
    std::vector<std::pair<char32_t, std::uint32_t>> other;
  };

  // Guards every field below except prefixGeneration, which is only written
  // under it exclusively and may be read without it.
  mutable SharedMutex lock;
  // Absent until the first Set; Reset empties it but keeps it.
  // Looked up by view, so that a query needs no string of its own.
  struct KeyHash {
    // The name the standard's heterogeneous lookup looks for.
    // NOLINTNEXTLINE(readability-identifier-naming)
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::optional<
      std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>>
      raw IRC_GUARDED_BY(lock);
  // Bytes of the keys and values in raw.
  std::size_t rawBytes IRC_GUARDED_BY(lock) = 0;
  // The member modes of PREFIX as decoded, in rank order.
  std::u32string modeOrder IRC_GUARDED_BY(lock);
  // The prefix characters of the last PREFIX, kept for their storage only.
  std::u32string prefixScratch IRC_GUARDED_BY(lock);
  // One more than the first place of a mode in modeOrder, or of a prefix
  // character among the PREFIX prefixes.
  CharMap modeRank IRC_GUARDED_BY(lock);
  CharMap prefixRank IRC_GUARDED_BY(lock);
  // Prefix to mode (a later duplicate prefix replaces the mode of the
  // earlier one), and mode to the first prefix that stands for it.
  CharMap modeOfPrefix IRC_GUARDED_BY(lock);
  CharMap prefixOfMode IRC_GUARDED_BY(lock);
  // CHANMODES: kList and kAlways for the groups whose modes always take an
  // argument, kWhenSet for the group whose modes take one only when set,
  // kNone for the group whose modes take none.
  static constexpr std::uint32_t kAlways = 1;
  static constexpr std::uint32_t kWhenSet = 2;
  static constexpr std::uint32_t kList = 3;
  static constexpr std::uint32_t kNone = 4;
  CharMap argumentModes IRC_GUARDED_BY(lock);
  // 1 for each CHANTYPES character.
  CharMap chanTypes IRC_GUARDED_BY(lock);
  std::atomic<std::uint64_t> prefixGeneration{0};
  // Decoded from CASEMAPPING when it is set; written under lock, read
  // without it.
  std::atomic<isupport::CaseMapping> caseMapping{
      isupport::CaseMapping::kRfc1459};
};

}  // namespace irc::isupport
