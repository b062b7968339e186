// EventPool: events handed back from a client's event loop to its reader.
//
// The reader parses each line into an event taken from the pool, so the
// memory of its strings and containers is reused instead of being allocated
// for every line and freed on another thread (which also contends on the
// allocator's locks). The loop hands events back in batches.
//
// The pool keeps at most Capacity() events, and none whose text has grown
// beyond a few kilobytes, so an occasional long line does not stay in memory;
// Trim lets a client that has gone quiet give most of them back.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <algorithm>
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

  // A pooled event, or a new one when none is pooled.
  [[nodiscard]] std::unique_ptr<Event> Take() IRC_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      ++taken;
      if (!free.empty()) {
        std::unique_ptr<Event> e = std::move(free.back());
        free.pop_back();
        return e;
      }
    }
    return std::make_unique<Event>();
  }

  // Frees what is pooled beyond what the reader took since the last trim,
  // or beyond atLeast events if that is more. The loop calls it whenever it
  // has nothing queued and at every tick: a client between bursts keeps what
  // a burst of its needs, and one that has gone quiet gives the rest back.
  void Trim(std::size_t atLeast) IRC_EXCLUDES(mu) {
    std::vector<std::unique_ptr<Event>> extra;
    {
      MutexLock lock(mu);
      const std::size_t keep = std::max(atLeast, taken);
      taken = 0;
      if (free.size() <= keep) return;
      extra.reserve(free.size() - keep);
      while (free.size() > keep) {
        extra.push_back(std::move(free.back()));
        free.pop_back();
      }
    }
  }

  [[nodiscard]] std::size_t Capacity() const { return capacity; }

 private:
  static constexpr std::size_t kMaxKeptText = 4096;

  const std::size_t capacity;
  Mutex mu;
  std::vector<std::unique_ptr<Event>> free IRC_GUARDED_BY(mu);
  // Events taken since the last trim.
  std::size_t taken IRC_GUARDED_BY(mu) = 0;
};

}  // namespace irc::internal
