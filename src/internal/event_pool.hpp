// EventPool: events handed back from a client's event loop to its reader.
//
// The reader parses each line into an event taken from the pool, so the
// memory of its strings and containers is reused instead of being allocated
// for every line and freed on another thread (which also contends on the
// allocator's locks). Both sides move events in batches under one lock.
//
// The pool keeps at most Capacity() events, and none whose text has grown
// beyond a few kilobytes, so an occasional long line does not stay in memory.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "internal/event_access.hpp"
#include "irc/event.hpp"
#include "irc/mutex.hpp"

namespace irc::internal {

class EventPool {
 public:
  explicit EventPool(std::size_t maxEvents) : capacity(maxEvents) {}
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  // Scrubs e and keeps it for reuse if there is room.
  static void Prepare(Event& e) { EventAccess::Scrub(e); }

  // Takes the events of done (each already scrubbed with Prepare) that fit;
  // done is empty afterwards.
  void PutAll(std::vector<std::unique_ptr<Event>>& done) IRC_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      for (auto& e : done) {
        if (free.size() >= capacity) break;
        if (e->Text.capacity() > kMaxKeptText) continue;
        free.push_back(std::move(e));
      }
    }
    // What did not fit is freed outside the lock.
    done.clear();
  }

  // Moves every pooled event to the end of out.
  void TakeAll(std::vector<std::unique_ptr<Event>>& out) IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (out.empty()) {
      out.swap(free);
    } else {
      for (auto& e : free) out.push_back(std::move(e));
      free.clear();
    }
  }

  [[nodiscard]] std::size_t Capacity() const { return capacity; }

 private:
  static constexpr std::size_t kMaxKeptText = 4096;

  const std::size_t capacity;
  Mutex mu;
  std::vector<std::unique_ptr<Event>> free IRC_GUARDED_BY(mu);
};

}  // namespace irc::internal
