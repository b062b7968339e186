// BoundedQueue: a FIFO between tasks with a soft capacity and an unbounded
// overflow behind it (the client's event and send queues).
//
// All items live in one deque, so order is FIFO across every kind of put.
// TryPush and Push respect the capacity (Push waits for room); PushOverflow
// ignores it, so a caller that must neither wait nor drop (code on the
// consumer's own thread) can still hand an item over. Size() may therefore
// exceed Capacity(); Push then waits until Size() is below Capacity() again.
//
// Close() ends the queue for good: it wakes every waiter, discards the items
// still queued (destroyed outside the lock), every later put fails without
// taking the value (the caller still owns it), and every pop returns nullopt
// at once.
//
// Ownership: the queue owns queued items; a pop hands the item to the caller.
// Thread-safety: every operation may be called from any thread. No callback
// runs; items discarded by Close are destroyed on the closing thread after
// the lock is released, so their destructors may use the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "irc/mutex.hpp"

namespace irc::internal {

template <typename T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t maxItems) : capacity(maxItems) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts without waiting. False when full or closed; value is then untouched.
  [[nodiscard]] bool TryPush(T&& value) IRC_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (closed || items.size() >= capacity) return false;
      items.push_back(std::move(value));
    }
    notEmpty.notify_one();
    return true;
  }

  // Puts, waiting while full. False at once when closed (also when closed
  // while waiting); value is then untouched.
  [[nodiscard]] bool Push(T&& value) IRC_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      while (!closed && items.size() >= capacity) notFull.wait(mu);
      if (closed) return false;
      items.push_back(std::move(value));
    }
    notEmpty.notify_one();
    return true;
  }

  // Puts without waiting, beyond the capacity if needed. False only when
  // closed (value untouched); a closed queue discards everything anyway, so
  // callers may ignore the result.
  bool PushOverflow(T&& value) IRC_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (closed) return false;
      items.push_back(std::move(value));
    }
    notEmpty.notify_one();
    return true;
  }

  // Takes the oldest item, waiting for one; nullopt once closed.
  [[nodiscard]] std::optional<T> Pop() IRC_EXCLUDES(mu) {
    std::optional<T> out;
    {
      MutexLock lock(mu);
      while (!closed && items.empty()) notEmpty.wait(mu);
      if (closed) return std::nullopt;
      out.emplace(takeFront());
    }
    notFull.notify_one();
    return out;
  }

  // As Pop, but also nullopt when until passes first.
  [[nodiscard]] std::optional<T> PopUntil(Clock::time_point until)
      IRC_EXCLUDES(mu) {
    std::optional<T> out;
    {
      MutexLock lock(mu);
      while (!closed && items.empty()) {
        if (notEmpty.wait_until(mu, until) == std::cv_status::timeout) break;
      }
      if (closed || items.empty()) return std::nullopt;
      out.emplace(takeFront());
    }
    notFull.notify_one();
    return out;
  }

  void Close() IRC_EXCLUDES(mu) {
    std::deque<T> discarded;
    {
      MutexLock lock(mu);
      closed = true;
      discarded.swap(items);
    }
    notEmpty.notify_all();
    notFull.notify_all();
  }

  [[nodiscard]] std::size_t Size() const IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    return items.size();
  }

  [[nodiscard]] bool Closed() const IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    return closed;
  }

  [[nodiscard]] std::size_t Capacity() const { return capacity; }

 private:
  T takeFront() IRC_REQUIRES(mu) {
    T value = std::move(items.front());
    items.pop_front();
    return value;
  }

  const std::size_t capacity;
  // Guards items and closed. Never held while an item is destroyed.
  mutable Mutex mu;
  // Signalled on every put and on Close.
  std::condition_variable_any notEmpty;
  // Signalled on every pop and on Close.
  std::condition_variable_any notFull;
  std::deque<T> items IRC_GUARDED_BY(mu);
  bool closed IRC_GUARDED_BY(mu) = false;
};

}  // namespace irc::internal
