/*
 * Queues documents from producer threads and writes them to one descriptor from a single writer
 * thread. Write and Take add to pending under mutex; run swaps the whole queue out and passes it
 * to writeAll with the lock released, so producers go on while a write blocks. flushing marks
 * pending as due, and writerWake changes under mutex before the futex call, so a wake-up is not
 * lost. Producers over the memory limit sleep on drained until the queue is taken, a write fails
 * or Close is called. Emptied buffers return through spare to later hand-overs.
 */
#include "output.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "thread_name.hpp"

namespace quillet {
namespace {

// Written buffers kept for reuse: enough for the producer's next batch
// while the writer writes the last one. A buffer grown far beyond the usual
// batch by one huge document is let go.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kMaxSpareCapacity = std::size_t{1} << 20;

#ifdef IOV_MAX
// writev rejects a longer vector with EINVAL, so writeAll keeps its list within this size.
constexpr std::size_t kMaxIov = IOV_MAX;
#else
constexpr std::size_t kMaxIov = 1024;
#endif

}  // namespace

void WidenPipe(int out) {
#ifdef F_SETPIPE_SZ
  const int size = ::fcntl(out, F_GETPIPE_SZ);
  // The query fails for anything but a pipe, and a larger pipe is not shrunk.
  if (size < 0 || size >= kPipeBytes) return;
  (void)::fcntl(out, F_SETPIPE_SZ, kPipeBytes);
#else
  (void)out;
#endif
}

// The thread starts during construction, so writer has to stay the last member: run uses fields
// declared before it.
Output::Output(int out, std::size_t pendingLimit)
    : fd(out), maxPending(pendingLimit), writer([this] { run(); }) {}

Output::~Output() { Close(); }

bool Output::waitForRoom() {
  while (!closing && !failed && pendingMemory > maxPending) {
    // The limit counts capacity, so the queue may hold less text than kWakeBytes; without this the
    // writer could sleep on while producers wait for it.
    flushing = true;
    if (writerToWake()) wakeWriter();
    waitOn(drained, producersWaiting);
  }
  return !closing && !failed;
}

// Fills the last buffer up to kTakeBytes, and beyond that only while data fits its free capacity.
// With 20 KiB held and 100 bytes free, a 300-byte document opens another buffer.
void Output::append(std::string_view data) {
  // A large buffer that was taken is not grown, which would copy it.
  if (pending.empty() ||
      (pending.back().size() >= kTakeBytes &&
       pending.back().capacity() - pending.back().size() < data.size())) {
    if (spare.empty()) {
      pending.emplace_back();
    } else {
      pending.push_back(std::move(spare.back()));
      spare.pop_back();
      // A spare brings its capacity along; the difference taken below covers only later growth.
      pendingMemory += pending.back().capacity();
    }
  }
  std::string& last = pending.back();
  const std::size_t before = last.capacity();
  last += data;
  pendingSize += data.size();
  pendingMemory += last.capacity() - before;
}

// When flushing is already set, the writer has been told or will see it before sleeping, so a
// flood does not ask for a wake-up per document.
bool Output::handedOver() {
  if (pendingSize < kWakeBytes || flushing) return false;
  flushing = true;
  return writerToWake();
}

bool Output::writerToWake() {
  if (writerWaiting == 0) return false;
  advanceWake();
  return true;
}

void Output::Write(std::string_view document) {
  bool notify = false;
  {
    irc::MutexLock lock(mutex);
    if (!waitForRoom()) return;
    append(document);
    notify = handedOver();
  }
  if (notify) wakeWriter();
}

void Output::Take(std::string& batch) {
  if (batch.size() < kTakeBytes) {
    Write(batch);
    batch.clear();
    return;
  }
  bool notify = false;
  {
    irc::MutexLock lock(mutex);
    if (!waitForRoom()) {
      batch.clear();
      return;
    }
    // Both figures must be read before the move takes the buffer away.
    pendingSize += batch.size();
    pendingMemory += batch.capacity();
    pending.push_back(std::move(batch));
    batch = std::string();
    if (!spare.empty()) {
      batch.swap(spare.back());
      spare.pop_back();
    }
    notify = handedOver();
  }
  if (notify) wakeWriter();
}

void Output::Flush() {
  bool notify = false;
  {
    irc::MutexLock lock(mutex);
    if (pending.empty() || flushing) return;
    flushing = true;
    notify = writerToWake();
  }
  if (notify) wakeWriter();
}

void Output::advanceWake() {
  std::atomic_ref<std::uint32_t>(writerWake)
      .fetch_add(1, std::memory_order_relaxed);
}

void Output::wakeWriter() {
  ::syscall(SYS_futex, &writerWake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Output::sleepUntilWoken() {
  ++writerWaiting;
  // Read before the unlock, so that a wake-up counted between the unlock and the futex call makes
  // this ticket stale.
  const std::uint32_t ticket = std::atomic_ref<const std::uint32_t>(writerWake)
                                   .load(std::memory_order_relaxed);
  mutex.native().unlock();
  // Returns at once if a wake-up has changed the word since; a spurious
  // return is checked by the caller's loop.
  ::syscall(SYS_futex, &writerWake, FUTEX_WAIT_PRIVATE, ticket, nullptr,
            nullptr, 0);
  mutex.native().lock();
  --writerWaiting;
}

void Output::waitOn(std::condition_variable& cv, int& waiters) {
  // Adopts the lock the caller holds; release below gives it back still locked.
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
    advanceWake();
  }
  wakeWriter();
  drained.notify_all();
  if (writer.joinable()) writer.join();
}

bool Output::Failed() const {
  irc::MutexLock lock(mutex);
  return failed;
}

void Output::run() {
  NameThisThread("quillet-out");
  std::vector<std::string> batches;
  for (;;) {
    bool notify = false;
    {
      irc::MutexLock lock(mutex);
      for (std::string& b : batches) {
        if (spare.size() >= kSpareBuffers) break;
        if (b.capacity() > kMaxSpareCapacity) continue;
        b.clear();
        spare.push_back(std::move(b));
      }
      batches.clear();
      while (!closing && !flushing) sleepUntilWoken();
      // After Close the loop comes round until pending is empty, so queued documents are written
      // before the thread ends.
      if (pending.empty()) {
        flushing = false;
        if (closing) return;  // all written
        continue;
      }
      std::swap(batches, pending);
      pendingSize = 0;
      // Buffers being written stop counting against maxPending, which lets producers fill a fresh
      // queue meanwhile.
      pendingMemory = 0;
      // Whatever arrives while these are written waits for its own flush,
      // so a lone late document is not held back by them.
      flushing = false;
      notify = producersWaiting > 0;
    }
    if (notify) drained.notify_all();
    if (!writeAll(batches)) {
      irc::MutexLock lock(mutex);
      // Set under mutex so that waiting producers return false instead of waiting for a writer
      // that has ended.
      failed = true;
      pending.clear();
      pendingSize = 0;
      pendingMemory = 0;
      drained.notify_all();
      return;
    }
  }
}

bool Output::writeAll(const std::vector<std::string>& batches) const {
  std::vector<iovec> iov;
  iov.reserve(std::min(batches.size(), kMaxIov));
  std::size_t next = 0;  // the first batch not in iov yet
  for (;;) {
    // Whatever a short write left is at the front of iov.
    while (iov.size() < kMaxIov && next < batches.size()) {
      const std::string& b = batches[next++];
      // Empty buffers are left out, so an empty iov below means everything is written.
      if (!b.empty()) {
        iov.push_back({const_cast<char*>(b.data()), b.size()});
      }
    }
    if (iov.empty()) return true;
    const ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    std::size_t done = 0;
    // Skips the entries written whole. For lengths 100 and 50 with n = 120, done becomes 1 and
    // left 20, so the second entry moves on 20 bytes and keeps 30.
    while (done < iov.size() && left >= iov[done].iov_len) {
      left -= iov[done].iov_len;
      ++done;
    }
    if (done < iov.size()) {
      iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
      iov[done].iov_len -= left;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
  }
}

}  // namespace quillet
