// What tells the registry's index which queries were renamed, so that it
// re-keys those alone instead of walking every query it holds.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "irc/mutex.hpp"
#include "irc/query.hpp"

namespace irc::internal {

// One per registry: the queries renamed since the index last looked.
struct RenameLog {
  Mutex mutex;
  std::vector<const Query*> renamed IRC_GUARDED_BY(mutex);
  // Set after every addition, so that a look finds nothing new without the
  // lock.
  std::atomic<bool> pending{false};

  // The queries renamed since the last call, in no particular order (one may
  // appear more than once).
  std::vector<const Query*> Take() {
    std::vector<const Query*> out;
    if (!pending.exchange(false, std::memory_order_acq_rel)) return out;
    MutexLock lock(mutex);
    out.swap(renamed);
    return out;
  }
  // Forgets a query that is no longer registered.
  void Forget(const Query* query) {
    MutexLock lock(mutex);
    std::erase(renamed, query);
  }
};

// The registry's side of Query: which logs hear of its renames.
struct QueryWatch {
  static void Watch(Query& query, const std::shared_ptr<RenameLog>& log) {
    MutexLock lock(query.watchMutex);
    query.watchers.push_back(log);
  }
  static void Unwatch(Query& query, const RenameLog* log) {
    MutexLock lock(query.watchMutex);
    std::erase_if(query.watchers, [log](const std::weak_ptr<RenameLog>& w) {
      auto held = w.lock();
      return !held || held.get() == log;
    });
  }
};

}  // namespace irc::internal
