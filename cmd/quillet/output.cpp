#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillet {

Output::Output(int out, std::size_t pendingLimit)
    : fd(out), maxPending(pendingLimit), writer([this] { run(); }) {}

Output::~Output() { Close(); }

void Output::Write(std::string document) {
  irc::MutexLock lock(mutex);
  // The predicate runs with the mutex held; the analysis cannot see that
  // through condition_variable_any.
  drained.wait(mutex, [this]() IRC_NO_THREAD_SAFETY_ANALYSIS {
    return closing || failed || pending.size() <= maxPending;
  });
  if (closing || failed) return;
  const bool wasEmpty = pending.empty();
  pending += document;
  if (wasEmpty) wake.notify_one();
}

void Output::Close() {
  {
    irc::MutexLock lock(mutex);
    if (closing) return;
    closing = true;
  }
  wake.notify_one();
  drained.notify_all();
  if (writer.joinable()) writer.join();
}

bool Output::Failed() const {
  irc::MutexLock lock(mutex);
  return failed;
}

void Output::run() {
  std::string batch;
  for (;;) {
    {
      irc::MutexLock lock(mutex);
      wake.wait(mutex, [this]() IRC_NO_THREAD_SAFETY_ANALYSIS {
        return closing || !pending.empty();
      });
      if (pending.empty()) return;  // closing, and all written
      batch.clear();
      std::swap(batch, pending);
    }
    drained.notify_all();
    if (!writeAll(batch)) {
      irc::MutexLock lock(mutex);
      failed = true;
      pending.clear();
      drained.notify_all();
      return;
    }
  }
}

bool Output::writeAll(const std::string& data) const {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quillet
