// Query: the target of a private conversation with one other user, the
// partner.
//
// The protocol engine creates a query on the first private message from a
// nick that has none and registers it with the client. The query follows its
// partner: nick changes (which also change the query's Name), account changes
// and user/host changes. Its record of the partner is its own copy.
//
// Ownership: shared (std::shared_ptr) by the registry, the events that carry
// it and its creator.
//
// Threads: Handle runs on the client's event-loop thread, usually while the
// routing holds the client's lock shared; other threads may call Kind, Name
// and Partner at the same time (the registry's lookups do). The partner
// record therefore has a small lock of its own; none of these operations
// takes the client's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "irc/export.hpp"
#include "irc/list/user.hpp"
#include "irc/mutex.hpp"
#include "irc/target.hpp"

namespace irc {

namespace internal {
struct RenameLog;
struct QueryWatch;
}  // namespace internal

class IRC_EXPORT Query final : public Target {
 public:
  // A query with partner; only Nick, User, Host and Account are kept up to
  // date afterwards.
  explicit Query(list::User partner);

  void Handle(Event& event, Client& client) override;
  [[nodiscard]] std::string Kind() const override { return "query"; }
  // The partner's current nick.
  [[nodiscard]] std::string Name() const override;

  // A copy of the partner record.
  [[nodiscard]] list::User Partner() const;

  // Counts this query's renames, so that an index by name can tell which
  // entries went stale.
  [[nodiscard]] std::uint64_t Renames() const {
    return renames.load(std::memory_order_acquire);
  }

 private:
  // Guards user. Held only for a copy or an assignment; nothing is called
  // while it is held.
  mutable Mutex mutex;
  list::User user IRC_GUARDED_BY(mutex);
  std::atomic<std::uint64_t> renames{0};
  // The registries this query is in hear of each rename here (their logs
  // are taken after watchMutex), so that a lookup by name re-keys only the
  // queries that changed.
  friend struct internal::QueryWatch;
  mutable Mutex watchMutex;
  std::vector<std::weak_ptr<internal::RenameLog>> watchers
      IRC_GUARDED_BY(watchMutex);
};

}  // namespace irc
