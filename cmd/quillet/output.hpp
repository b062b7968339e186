// Output: the one writer of quillet's standard output.
//
// Producers hand over whole documents; a writer thread drains everything
// gathered so far with as few write(2) calls as it can, so an idle stream
// shows each document at once while a flood does not cost one system call
// per event. Documents are never split or interleaved and keep the order in
// which Write was called. After a write error (a closed pipe, say) output is
// dropped silently. The owner ignores SIGPIPE so that a closed reader shows
// up here as EPIPE.
//
// Thread-safety: Write may be called from any thread. Close, called by the
// owner, writes out what has been handed over, stops the thread and makes
// later Writes (and Closes) no-ops. The destructor closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <string>
#include <thread>

#include "irc/mutex.hpp"

namespace quillet {

class Output {
 public:
  // out stays owned by the caller.
  explicit Output(int out, std::size_t pendingLimit = kDefaultMaxPending);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Appends document as it is (the caller adds its line feed). Waits while
  // more than maxPending bytes are waiting, so a slow reader slows producers
  // down rather than letting memory grow without bound.
  void Write(std::string document);
  // Writes out everything handed over so far and stops the writer.
  void Close();
  // Whether a write has failed; output is being dropped since.
  [[nodiscard]] bool Failed() const;

  static constexpr std::size_t kDefaultMaxPending = std::size_t{4} << 20;

 private:
  void run();
  // Writes all of data unless fd fails; false on failure.
  bool writeAll(const std::string& data) const;

  const int fd;
  const std::size_t maxPending;
  // Guards every field below; never held across write(2).
  mutable irc::Mutex mutex;
  std::condition_variable_any wake;     // pending grew, or closing
  std::condition_variable_any drained;  // pending was taken, or failed
  std::string pending IRC_GUARDED_BY(mutex);
  bool closing IRC_GUARDED_BY(mutex) = false;
  bool failed IRC_GUARDED_BY(mutex) = false;
  std::thread writer;
};

}  // namespace quillet
