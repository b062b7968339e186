#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace quillet {

Output::Output(int out, std::size_t pendingLimit)
    : fd(out), maxPending(pendingLimit), writer([this] { run(); }) {}

Output::~Output() { Close(); }

void Output::Write(std::string_view document) {
  bool notify = false;
  {
    irc::MutexLock lock(mutex);
    while (!closing && !failed && pending.size() > maxPending) {
      flushing = true;
      if (writerWaiting > 0) wake.notify_one();
      waitOn(drained, producersWaiting);
    }
    if (closing || failed) return;
    pending += document;
    if (pending.size() >= kWakeBytes && !flushing) {
      flushing = true;
      notify = writerWaiting > 0;
    }
  }
  if (notify) wake.notify_one();
}

void Output::Flush() {
  bool notify = false;
  {
    irc::MutexLock lock(mutex);
    if (pending.empty() || flushing) return;
    flushing = true;
    notify = writerWaiting > 0;
  }
  if (notify) wake.notify_one();
}

void Output::waitOn(std::condition_variable& cv, int& waiters) {
  std::unique_lock<std::mutex> lk(mutex.native(), std::adopt_lock);
  ++waiters;
  cv.wait(lk);
  --waiters;
  lk.release();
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
    bool notify = false;
    {
      irc::MutexLock lock(mutex);
      while (!closing && !flushing) waitOn(wake, writerWaiting);
      if (pending.empty()) {
        flushing = false;
        if (closing) return;  // all written
        continue;
      }
      batch.clear();
      std::swap(batch, pending);
      // Whatever arrives while this batch is written waits for its own
      // flush, so a lone late document is not held back by this one.
      flushing = false;
      notify = producersWaiting > 0;
    }
    if (notify) drained.notify_all();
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
