// BoundedQueue: a FIFO between tasks with a soft capacity and an unbounded
// overflow behind it (the client's event and send queues).
//
// All items live in one ring, so order is FIFO across every kind of put.
// TryPush, Push, PushAll and TryPushAll respect the capacity (Push and
// PushAll wait for room; the batch puts then put their whole batch);
// PushOverflow ignores it, so a caller that must neither wait nor drop (code on
// the consumer's own thread) can still hand an item over. Size() may therefore
// exceed Capacity(); Push then waits until Size() is below Capacity() again.
//
// Hand-over is batched where it can be: PushAll puts as many items as fit
// under one lock, PopAll takes everything queued under one lock, and a side
// wakes the other only when that side is actually waiting. Under a flood this
// turns a wake-up per item into one per batch; an idle queue still hands each
// item over at once.
//
// A queue made with a spin lets a consumer that has just taken items, and
// finds none left, watch for the next ones for that long before it sleeps.
// Under a flood the producer's next batch is usually that close, and a
// sleeping consumer costs the producer a wake-up (a system call and, on a
// virtual machine, an interrupt to another processor) and itself the time to
// be scheduled again; both cost more than the short watch. A consumer woken
// by a timeout, or on a machine with one processor, never spins, so an idle
// queue costs nothing more.
//
// Close() ends the queue for good: it wakes every waiter, discards the items
// still queued (destroyed outside the lock), every later put fails without
// taking the value (the caller still owns it), and every pop returns nothing
// at once.
//
// Ownership: the queue owns queued items; a pop hands the item to the caller.
// Thread-safety: every operation may be called from any thread. No callback
// runs; items discarded by Close are destroyed on the closing thread after
// the lock is released, so their destructors may use the queue.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "irc/mutex.hpp"

namespace irc::internal {

template <typename T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t maxItems,
                        std::chrono::nanoseconds spinFor = {})
      : capacity(maxItems),
        spin(std::thread::hardware_concurrency() > 1
                 ? std::chrono::duration_cast<Clock::duration>(spinFor)
                 : Clock::duration::zero()) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts without waiting. False when full or closed; value is then untouched.
  [[nodiscard]] bool TryPush(T&& value) IRC_EXCLUDES(mu) {
    bool wake = false;
    {
      MutexLock lock(mu);
      if (closed || items.Size() >= capacity) return false;
      items.PushBack(std::move(value));
      sized();
      wake = willWake(notEmpty, consumersWaiting);
    }
    if (wake) notEmpty.Wake(1);
    return true;
  }

  // Puts, waiting while full. False at once when closed (also when closed
  // while waiting); value is then untouched.
  [[nodiscard]] bool Push(T&& value) IRC_EXCLUDES(mu) {
    bool wake = false;
    {
      MutexLock lock(mu);
      while (!closed && items.Size() >= capacity)
        wait(notFull, producersWaiting);
      if (closed) return false;
      items.PushBack(std::move(value));
      sized();
      wake = willWake(notEmpty, consumersWaiting);
    }
    if (wake) notEmpty.Wake(1);
    return true;
  }

  // Puts every item of batch in order, under one lock, once the queue holds
  // fewer than Capacity() items (waiting until then). The queue may then
  // hold up to Capacity() - 1 + batch.size() items; the caller bounds its
  // batches. batch is empty afterwards. False when the queue was closed
  // first; the items are then discarded.
  [[nodiscard]] bool PushAll(std::vector<T>& batch) IRC_EXCLUDES(mu) {
    bool wake = false;
    bool ok = true;
    {
      MutexLock lock(mu);
      while (!closed && items.Size() >= capacity) {
        wait(notFull, producersWaiting);
      }
      if (closed) {
        ok = false;
      } else {
        items.Append(batch);
        sized();
        wake = willWake(notEmpty, consumersWaiting);
      }
    }
    if (wake) notEmpty.Wake(1);
    batch.clear();
    return ok;
  }

  // As PushAll, but never waits: false, with batch untouched, while the
  // queue holds Capacity() items or more. Otherwise batch is empty
  // afterwards (put, or discarded when the queue was closed).
  [[nodiscard]] bool TryPushAll(std::vector<T>& batch) IRC_EXCLUDES(mu) {
    bool wake = false;
    {
      MutexLock lock(mu);
      if (!closed) {
        if (items.Size() >= capacity) return false;
        items.Append(batch);
        sized();
        wake = willWake(notEmpty, consumersWaiting);
      }
    }
    if (wake) notEmpty.Wake(1);
    batch.clear();
    return true;
  }

  // Puts without waiting, beyond the capacity if needed. False only when
  // closed (value untouched); a closed queue discards everything anyway, so
  // callers may ignore the result.
  bool PushOverflow(T&& value) IRC_EXCLUDES(mu) {
    bool wake = false;
    {
      MutexLock lock(mu);
      if (closed) return false;
      items.PushBack(std::move(value));
      sized();
      wake = willWake(notEmpty, consumersWaiting);
    }
    if (wake) notEmpty.Wake(1);
    return true;
  }

  // PushOverflow of every item of batch, in order, under one lock: no other
  // put lands between them. batch is empty afterwards.
  bool PushOverflowAll(std::vector<T>& batch) IRC_EXCLUDES(mu) {
    bool wake = false;
    bool ok = true;
    {
      MutexLock lock(mu);
      if (closed) {
        ok = false;
      } else {
        items.Append(batch);
        sized();
        wake = !batch.empty() && willWake(notEmpty, consumersWaiting);
      }
    }
    if (wake) notEmpty.Wake(1);
    batch.clear();
    return ok;
  }

  // Takes the oldest item, waiting for one; nullopt once closed.
  [[nodiscard]] std::optional<T> Pop() IRC_EXCLUDES(mu) {
    return PopUntil(Clock::time_point::max());
  }

  // As Pop, but also nullopt when until passes first.
  [[nodiscard]] std::optional<T> PopUntil(Clock::time_point until)
      IRC_EXCLUDES(mu) {
    std::optional<T> out;
    bool wake = false;
    {
      MutexLock lock(mu);
      if (!waitForItems(until)) return std::nullopt;
      out.emplace(items.PopFront());
      sized();
      wake = willWake(notFull, producersWaiting);
    }
    if (wake) notFull.Wake(1);
    return out;
  }

  // Moves every queued item to the end of out, waiting until there is one or
  // until passes. False (out unchanged) when closed or timed out.
  [[nodiscard]] bool PopAllUntil(std::deque<T>& out, Clock::time_point until)
      IRC_EXCLUDES(mu) {
    bool wake = false;
    {
      MutexLock lock(mu);
      if (!waitForItems(until)) return false;
      items.MoveAllTo(out);
      sized();
      wake = willWake(notFull, producersWaiting);
    }
    if (wake) notFull.Wake(INT_MAX);
    return true;
  }

  void Close() IRC_EXCLUDES(mu) {
    Ring discarded;
    {
      MutexLock lock(mu);
      closed = true;
      discarded.Swap(items);
      sized();
      notEmpty.Advance();
      notFull.Advance();
    }
    notEmpty.Wake(INT_MAX);
    notFull.Wake(INT_MAX);
  }

  [[nodiscard]] std::size_t Size() const IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    return items.Size();
  }

  // Readable without the lock, so a consumer can check it between the items
  // of a batch it took.
  [[nodiscard]] bool Closed() const {
    return closed.load(std::memory_order_acquire);
  }

  [[nodiscard]] std::size_t Capacity() const { return capacity; }

 private:
  // Where the waiters of one side sleep: a word that every wake-up changes
  // under the lock, so a waiter that read it under the lock and sleeps on it
  // after letting go of the lock misses no wake-up. Unlike a condition
  // variable it gives the mutex back as it found it: glibc's condition
  // variables take the mutex back marked contended, and the unlock after
  // every wait then made a futex call that woke nobody.
  class Sleepers {
   public:
    // The word to sleep on, read with the queue's lock held.
    [[nodiscard]] std::uint32_t Ticket() const {
      return std::atomic_ref<const std::uint32_t>(word).load(
          std::memory_order_relaxed);
    }
    // With the queue's lock held: every ticket taken so far is stale, so
    // its holder does not sleep, or is woken by the next Wake.
    void Advance() {
      std::atomic_ref<std::uint32_t>(word).fetch_add(1,
                                                     std::memory_order_relaxed);
    }
    // After an Advance, without the lock: wakes up to n sleepers.
    void Wake(int n) {
      ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
    }
    // Without the lock: sleeps while the word is still ticket, until woken
    // or until passes (on the steady clock, CLOCK_MONOTONIC). False only
    // when until passed.
    bool Sleep(std::uint32_t ticket, Clock::time_point until) {
      if (until == Clock::time_point::max()) {
        ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, ticket, nullptr,
                  nullptr, 0);
        return true;
      }
      using std::chrono::duration_cast;
      using std::chrono::nanoseconds;
      using std::chrono::seconds;
      const auto since =
          std::max(until.time_since_epoch(), Clock::duration::zero());
      const auto whole = duration_cast<seconds>(since);
      timespec at{};
      at.tv_sec = static_cast<std::time_t>(whole.count());
      at.tv_nsec =
          static_cast<long>(duration_cast<nanoseconds>(since - whole).count());
      const long r = ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE,
                               ticket, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
      return !(r == -1 && errno == ETIMEDOUT);
    }

   private:
    // Only ever accessed atomically (the kernel reads it too).
    alignas(std::atomic_ref<std::uint32_t>::required_alignment)
        std::uint32_t word = 0;
  };

  // The queued items, oldest first, in slots that are kept while the queue
  // is in use: a std::deque allocated blocks on the producer's thread that
  // the consumer then freed, a few for every batch, and under a flood the
  // two threads contended on the allocator's locks for them.
  class Ring {
   public:
    [[nodiscard]] std::size_t Size() const { return count; }
    [[nodiscard]] bool Empty() const { return count == 0; }
    void PushBack(T&& value) {
      reserve(count + 1);
      slots[at(count)] = std::move(value);
      ++count;
    }
    void Append(std::vector<T>& batch) {
      reserve(count + batch.size());
      for (auto& item : batch) {
        slots[at(count)] = std::move(item);
        ++count;
      }
    }
    T PopFront() {
      T out = std::move(slots[head]);
      head = at(1);
      --count;
      if (count == 0) drained();
      return out;
    }
    // Moves every item to the end of out, which stays on the caller's side.
    void MoveAllTo(std::deque<T>& out) {
      for (std::size_t i = 0; i < count; ++i) {
        out.push_back(std::move(slots[at(i)]));
      }
      count = 0;
      drained();
    }
    void Swap(Ring& other) noexcept {
      slots.swap(other.slots);
      std::swap(head, other.head);
      std::swap(count, other.count);
    }

   private:
    // Slots kept once the ring is empty again: a flood's batches fit in
    // far fewer; a burst of overflow puts beyond this is given back.
    static constexpr std::size_t kKeptSlots = 1024;

    [[nodiscard]] std::size_t at(std::size_t i) const {
      return (head + i) & (slots.size() - 1);
    }
    void reserve(std::size_t n) {
      if (n <= slots.size()) return;
      std::size_t grown = std::max<std::size_t>(slots.size() * 2, 16);
      while (grown < n) grown *= 2;
      std::vector<T> bigger(grown);
      for (std::size_t i = 0; i < count; ++i) {
        bigger[i] = std::move(slots[at(i)]);
      }
      slots.swap(bigger);
      head = 0;
    }
    void drained() {
      head = 0;
      if (slots.size() > kKeptSlots) std::vector<T>().swap(slots);
    }

    // A power of two in size (or empty); moved-from outside the items.
    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
  };

  // With mu held: whether a put or pop must wake the other side, which it
  // then does after releasing the lock.
  static bool willWake(Sleepers& side, int waiters) {
    if (waiters == 0) return false;
    side.Advance();
    return true;
  }

  // Sleeps on side with mu released meanwhile, counting this thread among
  // waiters. False when until passed.
  bool wait(Sleepers& side, int& waiters,
            Clock::time_point until = Clock::time_point::max())
      IRC_REQUIRES(mu) {
    ++waiters;
    const std::uint32_t ticket = side.Ticket();
    mu.native().unlock();
    const bool woken = side.Sleep(ticket, until);
    mu.native().lock();
    --waiters;
    return woken;
  }

  // Waits until an item is queued; false when closed or until passed.
  bool waitForItems(Clock::time_point until) IRC_REQUIRES(mu) {
    if (items.Empty() && !closed && justTook) spinForItems(until);
    while (!closed && items.Empty()) {
      if (!wait(notEmpty, consumersWaiting, until)) break;
    }
    justTook = !closed && !items.Empty();
    return justTook;
  }

  // Watches the queue's size without the lock for up to spin (never past
  // until), then takes the lock again.
  void spinForItems(Clock::time_point until) IRC_REQUIRES(mu) {
    if (spin <= Clock::duration::zero()) return;
    std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
    lk.unlock();
    const auto now = Clock::now();
    const auto end = until - now > spin ? now + spin : until;
    while (size.load(std::memory_order_relaxed) == 0 &&
           !closed.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 4; ++i) pauseBriefly();
      if (Clock::now() >= end) break;
    }
    lk.lock();
    lk.release();
  }

  static void pauseBriefly() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Keeps size in step with items; called after every change to them.
  void sized() IRC_REQUIRES(mu) {
    size.store(items.Size(), std::memory_order_relaxed);
  }

  const std::size_t capacity;
  const Clock::duration spin;
  // Guards items and the waiter counts; closed is written under it too.
  // Never held while an item is destroyed.
  mutable Mutex mu;
  // Woken on a put while a consumer waits, and on Close.
  Sleepers notEmpty;
  // Woken on a pop while a producer waits, and on Close.
  Sleepers notFull;
  Ring items IRC_GUARDED_BY(mu);
  int consumersWaiting IRC_GUARDED_BY(mu) = 0;
  int producersWaiting IRC_GUARDED_BY(mu) = 0;
  // Whether the consumer's last wait ended with items: only then may its
  // next wait spin.
  bool justTook IRC_GUARDED_BY(mu) = false;
  std::atomic<bool> closed = false;
  // items.Size(), for the spinning consumer to watch without the lock.
  std::atomic<std::size_t> size = 0;
};

}  // namespace irc::internal
