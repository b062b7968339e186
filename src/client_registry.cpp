// The target registry of Client.
//
// Lookups answer from an index beside the registry's list instead of walking
// it: the library's own records by their kind and name, each with its place
// in the list so that the first match in list order wins as in a walk; other
// implementations of Target, whose names may change at any time, are walked.
// A query's name follows its partner, so the index re-keys the queries that
// renamed since it last looked (Query::AllRenames tells when that is due).
// Lookups under the server's case mapping use a second index of the Channel
// and Query records by kind letter and folded name, made by the first such
// lookup, kept in step from then on (queries re-keyed with the first index)
// and made again when the mapping changes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "engine/client_access.hpp"
#include "internal/client_testing.hpp"
#include "internal/rename_log.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/query.hpp"

namespace irc {
namespace internal {

struct TargetIndex {
  // Written only while the client's lock is held exclusively.
  std::unordered_map<const irc::Target*, std::size_t> places;
  std::vector<const irc::Target*> foreign;
  // The library's Channel records, in no particular order.
  std::vector<const irc::Target*> channels;

  // Guards what follows, which lookups bring up to date under the client's
  // shared lock. Taken after the client's lock; while it is held only the
  // library's own records are asked for their names (Query::Name takes
  // nothing but the query's own lock).
  Mutex mutex;
  // Kind letter and name to the library's own records.
  std::unordered_multimap<std::string, const irc::Target*> byName
      IRC_GUARDED_BY(mutex);
  struct Keyed {
    std::uint64_t renames = 0;
    std::string name;
  };
  std::unordered_map<const Query*, Keyed> queries IRC_GUARDED_BY(mutex);
  // The registered queries report their renames here.
  const std::shared_ptr<RenameLog> renameLog = std::make_shared<RenameLog>();
  // Kind letter and name folded under foldedUnder to the Channel and Query
  // records; empty and unused until folded is set.
  bool folded IRC_GUARDED_BY(mutex) = false;
  isupport::CaseMapping foldedUnder IRC_GUARDED_BY(mutex) =
      isupport::CaseMapping::kRfc1459;
  std::unordered_multimap<std::string, const irc::Target*> byFolded
      IRC_GUARDED_BY(mutex);

  // Changes with every addition and removal; 0 while a foreign target is
  // registered, since its name may change at any time. Written with the
  // client's lock held exclusively, read without it.
  std::atomic<std::uint64_t> stamp{0};
  std::uint64_t changes = 0;

  void Changed() {
    ++changes;
    stamp.store(foreign.empty() ? changes : 0, std::memory_order_release);
  }
};

std::shared_ptr<TargetIndex> NewTargetIndex() {
  return std::make_shared<TargetIndex>();
}

std::uint64_t RegistryStamp(const TargetIndex& index) {
  return index.stamp.load(std::memory_order_acquire);
}

}  // namespace internal

namespace {

using internal::TargetIndex;

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// The letter of a kind that the library's records use, or 0.
char KindLetter(std::string_view kind) {
  if (kind == "status") return 's';
  if (kind == "channel") return 'c';
  if (kind == "query") return 'q';
  return 0;
}

std::string Key(char letter, std::string_view name) {
  std::string key;
  key.reserve(name.size() + 1);
  key.push_back(letter);
  key.append(name);
  return key;
}

// Whether t is one of the library's records, whose kind is fixed and whose
// name changes only as the index knows.
bool IsOwnRecord(const irc::Target& t) {
  const std::type_info& type = typeid(t);
  return type == typeid(Status) || type == typeid(Channel) ||
         type == typeid(Query);
}

void EraseKeyed(TargetIndex& index, const std::string& key,
                const irc::Target* t) IRC_REQUIRES(index.mutex) {
  auto [first, last] = index.byName.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == t) {
      index.byName.erase(it);
      return;
    }
  }
}

std::string FoldedKey(const TargetIndex& index, char letter,
                      std::string_view name) IRC_REQUIRES(index.mutex) {
  return Key(letter, isupport::Fold(index.foldedUnder, name));
}

void EraseFolded(TargetIndex& index, const std::string& key,
                 const irc::Target* t) IRC_REQUIRES(index.mutex) {
  auto [first, last] = index.byFolded.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == t) {
      index.byFolded.erase(it);
      return;
    }
  }
}

// Re-keys the queries renamed since the last look.
void Refresh(TargetIndex& index) IRC_REQUIRES(index.mutex) {
  for (const Query* query : index.renameLog->Take()) {
    auto entry = index.queries.find(query);
    if (entry == index.queries.end()) continue;
    auto& keyed = entry->second;
    const std::uint64_t renames = query->Renames();
    if (renames == keyed.renames) continue;
    std::string name = query->Name();
    EraseKeyed(index, Key('q', keyed.name), query);
    index.byName.emplace(Key('q', name), query);
    if (index.folded) {
      EraseFolded(index, FoldedKey(index, 'q', keyed.name), query);
      index.byFolded.emplace(FoldedKey(index, 'q', name), query);
    }
    keyed = {renames, std::move(name)};
  }
}

// Makes the folded index, unless it is made under mapping already. The
// channels' names never change; the queries' are as the last Refresh left
// them.
void EnsureFolded(TargetIndex& index, isupport::CaseMapping mapping)
    IRC_REQUIRES(index.mutex) {
  if (index.folded && index.foldedUnder == mapping) return;
  index.byFolded.clear();
  index.foldedUnder = mapping;
  index.folded = true;
  for (const irc::Target* t : index.channels) {
    index.byFolded.emplace(FoldedKey(index, 'c', t->Name()), t);
  }
  for (const auto& [query, keyed] : index.queries) {
    index.byFolded.emplace(FoldedKey(index, 'q', keyed.name), query);
  }
}

// The place of the first registered target with this kind and name.
std::size_t Find(TargetIndex& index, std::string_view kind,
                 std::string_view name) {
  std::size_t best = kNowhere;
  const auto consider = [&](const irc::Target* t) {
    auto place = index.places.find(t);
    if (place != index.places.end()) best = std::min(best, place->second);
  };
  if (const char letter = KindLetter(kind); letter != 0) {
    MutexLock lock(index.mutex);
    Refresh(index);
    auto [first, last] = index.byName.equal_range(Key(letter, name));
    for (auto it = first; it != last; ++it) {
      // A query may have renamed since the refresh; its current name counts.
      // The other records never change their names.
      if (letter != 'q' || it->second->Name() == name) consider(it->second);
    }
  }
  for (const irc::Target* t : index.foreign) {
    if (t->Kind() == kind && t->Name() == name) consider(t);
  }
  return best;
}

}  // namespace

TargetPtr Client::Target(std::string_view kind, std::string_view name) const {
  ReaderLock lock(mutex);
  const std::size_t at = Find(*targetIndex, kind, name);
  return at == kNowhere ? nullptr : targets[at];
}

std::shared_ptr<irc::Status> Client::Status() const {
  return std::dynamic_pointer_cast<irc::Status>(Target("status", "Status"));
}

std::shared_ptr<irc::Channel> Client::Channel(std::string_view name) const {
  // A foreign target registered under the kind "channel" is not a Channel
  // record: the lookup answers none rather than a wrong type.
  return std::dynamic_pointer_cast<irc::Channel>(Target("channel", name));
}

std::shared_ptr<irc::Channel> Client::FindChannel(std::string_view name) const {
  ReaderLock lock(mutex);
  TargetIndex& index = *targetIndex;
  std::size_t best = kNowhere;
  {
    MutexLock indexLock(index.mutex);
    EnsureFolded(index, isupport.Casemap());
    auto [first, last] =
        index.byFolded.equal_range(FoldedKey(index, 'c', name));
    for (auto it = first; it != last; ++it) {
      best = std::min(best, index.places.at(it->second));
    }
  }
  if (best == kNowhere) return nullptr;
  return std::static_pointer_cast<irc::Channel>(targets[best]);
}

std::shared_ptr<irc::Query> Client::FindQuery(std::string_view nick) const {
  ReaderLock lock(mutex);
  TargetIndex& index = *targetIndex;
  std::size_t best = kNowhere;
  {
    MutexLock indexLock(index.mutex);
    Refresh(index);
    EnsureFolded(index, isupport.Casemap());
    auto [first, last] =
        index.byFolded.equal_range(FoldedKey(index, 'q', nick));
    for (auto it = first; it != last; ++it) {
      // As in Find: a query that renamed since the refresh counts by its
      // current name.
      if (isupport::EqualFold(index.foldedUnder, it->second->Name(), nick)) {
        best = std::min(best, index.places.at(it->second));
      }
    }
  }
  if (best == kNowhere) return nullptr;
  return std::static_pointer_cast<irc::Query>(targets[best]);
}

std::pair<std::string, std::error_code> Client::AddTarget(TargetPtr target) {
  if (!target) return {"", ErrTargetNotFound};
  WriterLock lock(mutex);
  TargetIndex& index = *targetIndex;
  if (index.places.contains(target.get())) return {"", ErrTargetAlreadyAdded};
  const std::string kind = target->Kind();
  auto* query = dynamic_cast<Query*>(target.get());
  // Watched before its count and name are read, so that a rename in
  // between is caught by the next look.
  if (query != nullptr) internal::QueryWatch::Watch(*query, index.renameLog);
  const std::uint64_t renames = query != nullptr ? query->Renames() : 0;
  const std::string name = target->Name();
  if (Find(index, kind, name) != kNowhere) {
    if (query != nullptr) {
      internal::QueryWatch::Unwatch(*query, index.renameLog.get());
    }
    return {"", ErrTargetConflict};
  }
  std::string tid = generateClientID();
  targetIds.emplace(target.get(), tid);
  index.places.emplace(target.get(), targets.size());
  if (IsOwnRecord(*target)) {
    MutexLock indexLock(index.mutex);
    index.byName.emplace(Key(KindLetter(kind), name), target.get());
    if (query != nullptr) {
      index.queries[query] = {renames, name};
      if (index.folded) {
        index.byFolded.emplace(FoldedKey(index, 'q', name), target.get());
      }
    }
    const irc::Target& record = *target;
    if (typeid(record) == typeid(irc::Channel)) {
      index.channels.push_back(target.get());
      if (index.folded) {
        index.byFolded.emplace(FoldedKey(index, 'c', name), target.get());
      }
    }
  } else {
    index.foreign.push_back(target.get());
  }
  targets.push_back(std::move(target));
  index.Changed();
  return {tid, {}};
}

std::pair<std::string, std::error_code> Client::RemoveTarget(
    const TargetPtr& target) {
  if (target.get() == status.get()) return {"", ErrTargetIsStatus};
  WriterLock lock(mutex);
  TargetIndex& index = *targetIndex;
  auto place = index.places.find(target.get());
  if (place == index.places.end()) return {"", ErrTargetNotFound};
  const std::size_t at = place->second;
  auto idIt = targetIds.find(target.get());
  std::string tid = idIt != targetIds.end() ? idIt->second : std::string();
  // Constant-time removal: the last target takes the freed place.
  index.places.erase(place);
  if (at + 1 != targets.size()) index.places[targets.back().get()] = at;
  targets[at] = std::move(targets.back());
  targets.pop_back();
  if (idIt != targetIds.end()) targetIds.erase(idIt);
  if (IsOwnRecord(*target)) {
    MutexLock indexLock(index.mutex);
    const char letter = KindLetter(target->Kind());
    if (auto* query = dynamic_cast<Query*>(target.get())) {
      internal::QueryWatch::Unwatch(*query, index.renameLog.get());
      index.renameLog->Forget(query);
      auto keyed = index.queries.find(query);
      if (keyed != index.queries.end()) {
        EraseKeyed(index, Key(letter, keyed->second.name), target.get());
        if (index.folded) {
          EraseFolded(index, FoldedKey(index, 'q', keyed->second.name),
                      target.get());
        }
        index.queries.erase(keyed);
      }
    } else {
      EraseKeyed(index, Key(letter, target->Name()), target.get());
    }
    if (auto c = std::find(index.channels.begin(), index.channels.end(),
                           target.get());
        c != index.channels.end()) {
      *c = index.channels.back();
      index.channels.pop_back();
      if (index.folded) {
        EraseFolded(index, FoldedKey(index, 'c', target->Name()), target.get());
      }
    }
  } else {
    index.foreign.erase(
        std::find(index.foreign.begin(), index.foreign.end(), target.get()));
  }
  index.Changed();
  if (auto ch = std::dynamic_pointer_cast<irc::Channel>(target);
      ch && !ch->Parted()) {
    SendQueued("PART " + ch->Name());
  }
  return {tid, {}};
}

std::vector<TargetPtr> Client::routingCandidates(std::string_view nick) const {
  ReaderLock lock(mutex);
  TargetIndex& index = *targetIndex;
  std::vector<std::size_t> at;
  at.reserve(index.channels.size() + index.foreign.size() + 2);
  for (const irc::Target* t : index.channels) at.push_back(index.places.at(t));
  for (const irc::Target* t : index.foreign) at.push_back(index.places.at(t));
  at.push_back(index.places.at(status.get()));
  {
    MutexLock indexLock(index.mutex);
    Refresh(index);
    auto [first, last] = index.byName.equal_range(Key('q', nick));
    for (auto it = first; it != last; ++it) {
      at.push_back(index.places.at(it->second));
    }
  }
  std::sort(at.begin(), at.end());
  std::vector<TargetPtr> out;
  out.reserve(at.size());
  for (std::size_t i : at) out.push_back(targets[i]);
  return out;
}

std::vector<TargetPtr> Client::Targets() const {
  ReaderLock lock(mutex);
  return targets;
}

std::string Client::TargetID(const irc::Target& target) const {
  ReaderLock lock(mutex);
  auto it = targetIds.find(&target);
  return it == targetIds.end() ? std::string() : it->second;
}

}  // namespace irc
