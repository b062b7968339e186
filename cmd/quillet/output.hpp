// Output: the one writer of quillet's standard output.
//
// Producers hand over whole documents with Write (a copy) or Take (the
// caller's whole buffer, without a copy) and say with Flush when a burst is
// over (quillet flushes each time the client's loop has handled every queued
// event). A writer thread writes whatever has gathered, with as few system
// calls as it can: it is woken by Flush, or by a hand-over once a large
// amount is waiting, so an idle stream shows each document as soon as it is
// flushed while a flood costs neither a system call nor a wake-up per
// document. Documents are never split or interleaved and keep the order in
// which they were handed over. After a write error (a closed pipe, say)
// output is dropped silently. The owner ignores SIGPIPE so that a closed
// reader shows up here as EPIPE.
//
// Thread-safety: Write, Take and Flush may be called from any thread. Close,
// called by the owner, writes out what has been handed over, stops the
// thread and makes later hand-overs (and Closes) no-ops. The destructor
// closes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "irc/mutex.hpp"

namespace quillet {

// When out is a pipe smaller than kPipeBytes, asks the kernel to make it
// that large, so that a flood fills it, and puts its writer to sleep, less
// often; the reader sees the same bytes as soon as before. Anything else,
// or a refusal (a lower system limit, say), leaves out as it is.
void WidenPipe(int out);
inline constexpr int kPipeBytes = 1 << 20;

class Output {
 public:
  // out stays owned by the caller.
  explicit Output(int out, std::size_t pendingLimit = kDefaultMaxPending);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Appends document as it is (the caller adds its line feed). Waits while
  // the waiting output holds more than maxPending bytes of memory, so a slow
  // reader slows producers down rather than letting memory grow without
  // bound.
  void Write(std::string_view document);
  // As Write(batch), but a large batch is queued as it is rather than
  // copied. batch is left empty, holding the memory of a batch written
  // earlier when one is spare, so that a producer that keeps handing over
  // the same string allocates nothing in a steady flood.
  void Take(std::string& batch);
  // Has everything written so far written out without waiting for it.
  void Flush();
  // Writes out everything handed over so far and stops the writer.
  void Close();
  // Whether a write has failed; output is being dropped since.
  [[nodiscard]] bool Failed() const;

  static constexpr std::size_t kDefaultMaxPending = std::size_t{4} << 20;
  // Past this much waiting, a hand-over wakes the writer without a Flush.
  // A flood thus wakes it about once per 500 documents: every wake-up costs
  // the client's loop, which hands the documents over, a system call and,
  // on a virtual machine, an interrupt to another processor. A quarter of
  // the pipe quillet asks for (kPipeBytes), so the pipe stays fed.
  static constexpr std::size_t kWakeBytes = std::size_t{256} << 10;
  // Take queues batches of at least this size as they are; smaller ones are
  // copied, so that the memory held stays close to what is waiting.
  static constexpr std::size_t kTakeBytes = std::size_t{16} << 10;

 private:
  // Waits until there is room for more, or the output is closing or has
  // failed; false in those cases.
  bool waitForRoom() IRC_REQUIRES(mutex);
  // Appends data to the last waiting buffer.
  void append(std::string_view data) IRC_REQUIRES(mutex);
  // After a hand-over: whether the writer needs waking for it.
  bool handedOver() IRC_REQUIRES(mutex);
  // Whether the writer sleeps; if so, its next wake-up is counted, and the
  // caller wakes it once it has let go of the lock.
  bool writerToWake() IRC_REQUIRES(mutex);
  // The writer's wait for a wake-up, with mutex released meanwhile.
  void sleepUntilWoken() IRC_REQUIRES(mutex);
  // With mutex held: makes the writer's ticket stale. Then, without it:
  // wakes the writer.
  void advanceWake() IRC_REQUIRES(mutex);
  void wakeWriter();
  void run();
  // Waits on cv with mutex held, counted in waiters meanwhile.
  void waitOn(std::condition_variable& cv, int& waiters) IRC_REQUIRES(mutex);
  // Writes all of batches unless fd fails; false on failure.
  bool writeAll(const std::vector<std::string>& batches) const;

  const int fd;
  const std::size_t maxPending;
  // Guards every field below; never held across write(2).
  mutable irc::Mutex mutex;
  std::condition_variable drained;  // pending was taken, or failed
  // What waits to be written, in order: its size, and the memory it holds.
  std::vector<std::string> pending IRC_GUARDED_BY(mutex);
  std::size_t pendingSize IRC_GUARDED_BY(mutex) = 0;
  std::size_t pendingMemory IRC_GUARDED_BY(mutex) = 0;
  // Written buffers, empty, kept for reuse.
  std::vector<std::string> spare IRC_GUARDED_BY(mutex);
  // Whether the writer should write pending now, rather than wait for more.
  bool flushing IRC_GUARDED_BY(mutex) = false;
  bool closing IRC_GUARDED_BY(mutex) = false;
  bool failed IRC_GUARDED_BY(mutex) = false;
  int writerWaiting IRC_GUARDED_BY(mutex) = 0;
  // The writer sleeps on this futex word, which each wake-up (a flush,
  // pending grown large, the close) changes under mutex, so none is missed.
  // Unlike a condition variable it leaves mutex as it found it: after a
  // wait on one, the writer's next unlock made a system call that woke
  // nobody. Only ever accessed atomically (the kernel reads it too).
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t
      writerWake = 0;
  int producersWaiting IRC_GUARDED_BY(mutex) = 0;
  std::thread writer;
};

}  // namespace quillet
