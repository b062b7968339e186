// EventPool: events handed back from a client's event loop to its reader.
//
// The reader parses each line into an event taken from the pool, so the
// memory of its strings and containers is reused instead of being allocated
// for every line and freed on another thread (which also contends on the
// allocator's locks). The loop hands events back in batches.
//
// The pool keeps at most the events it was made for, and none whose text has
// grown beyond a few kilobytes, so an occasional long line does not stay in
// memory; Trim lets a client that has gone quiet give most of them back.
//
// A pool made with fewer start events keeps only that many until a flood
// shows it needs more: once it has had to free many of the events handed
// back between two trims (each one the reader then makes again), it keeps up
// to its full size, until trims on a quiet client bring what it keeps back
// down to the start. A short burst, such as the member lists of a join, thus
// leaves few events behind; only a client that is flooded keeps many.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "internal/event_access.hpp"
#include "internal/tag_nodes.hpp"
#include "irc/event.hpp"
#include "irc/mutex.hpp"

namespace irc::internal {

// Events a client that is not flooded keeps for the next lines it receives.
inline constexpr std::size_t kIdlePooledEvents = 16;

class EventPool {
 public:
  explicit EventPool(std::size_t maxEvents) : EventPool(maxEvents, maxEvents) {}
  EventPool(std::size_t maxEvents, std::size_t startEvents)
      : capacity(maxEvents),
        startCapacity(std::min(startEvents, maxEvents)),
        growAfter(kGrowAfterTimes * maxEvents) {}
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  // Scrubs the events of done and keeps those that fit; done is empty
  // afterwards. Scrubbing ends an event's lifetime, which runs callbacks, so
  // it happens before the lock is taken. The events' rendering tags go to
  // the calling thread's kept nodes: the loop adds them, and would otherwise
  // allocate for every event while the reader frees what it cannot keep.
  void PutAll(std::vector<std::unique_ptr<Event>>& done) IRC_EXCLUDES(mu) {
    for (auto& e : done) {
      EventAccess::Scrub(*e);
      KeepRenderMap(e->RenderTags);
    }
    {
      MutexLock lock(mu);
      const std::size_t limit = grown ? capacity : startCapacity;
      for (auto& e : done) {
        if (e->Text.capacity() > kMaxKeptText) continue;
        if (free.size() >= limit) {
          ++dropped;
          continue;
        }
        free.push_back(std::move(e));
      }
      if (dropped >= growAfter) grown = true;
    }
    // What did not fit is freed outside the lock.
    done.clear();
  }

  // Moves up to n pooled events to the end of out, and counts n as taken
  // (the caller makes new events for what the pool lacked).
  void TakeSome(std::vector<std::unique_ptr<Event>>& out, std::size_t n)
      IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    taken += n;
    while (n-- > 0 && !free.empty()) {
      out.push_back(std::move(free.back()));
      free.pop_back();
    }
  }

  // Whether a flood has grown the pool to its full size (and the trims have
  // not yet brought it back to its start).
  [[nodiscard]] bool Flooded() const IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    return grown;
  }

  [[nodiscard]] bool HoldsMoreThan(std::size_t n) const IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    return free.size() > n;
  }

  // Frees what is pooled beyond what the reader took since the last trim
  // (or half of what the last trim kept, or atLeast, whichever is most). The
  // loop calls it whenever it has nothing queued and at every tick: a client
  // between bursts keeps what a burst of its needs, and one that has gone quiet
  // gives the rest back. True when the pool still holds more than atLeast, so
  // a later trim on a quiet client would give more back.
  bool Trim(std::size_t atLeast) IRC_EXCLUDES(mu) {
    std::vector<std::unique_ptr<Event>> extra;
    {
      MutexLock lock(mu);
      // What a burst needed is forgotten by halves, so a client between
      // bursts of different sizes does not free and make events again for
      // every other one.
      keep = std::max({atLeast, taken, keep / 2});
      taken = 0;
      dropped = 0;
      if (keep <= startCapacity) grown = false;
      if (free.size() > keep) extra.reserve(free.size() - keep);
      while (free.size() > keep) {
        extra.push_back(std::move(free.back()));
        free.pop_back();
      }
      return free.size() > atLeast;
    }
  }

 private:
  static constexpr std::size_t kMaxKeptText = 4096;
  // Events freed between two trims, in multiples of the full size, that
  // make a pool keep up to its full size: far more lines than a burst of
  // replies brings, and under a flood the cost of a few thousand lines.
  static constexpr std::size_t kGrowAfterTimes = 4;

  const std::size_t capacity;
  const std::size_t startCapacity;
  const std::size_t growAfter;
  mutable Mutex mu;
  std::vector<std::unique_ptr<Event>> free IRC_GUARDED_BY(mu);
  // Events taken since the last trim, and what the last trim kept.
  std::size_t taken IRC_GUARDED_BY(mu) = 0;
  std::size_t keep IRC_GUARDED_BY(mu) = 0;
  // Events freed because the pool was full since the last trim, and whether
  // those made it keep up to its full size.
  std::size_t dropped IRC_GUARDED_BY(mu) = 0;
  bool grown IRC_GUARDED_BY(mu) = false;
};

}  // namespace irc::internal
