/*
 * Lines pass through one queue: Put adds them, the run loop takes them out one at a time and
 * delivers each after unlocking, and Stop clears the queue and wakes the loop so it returns.
 */
#include "input.hpp"

#include <mutex>
#include <utility>

#include "thread_name.hpp"

namespace quillet {

// The forwarder member is declared last, so its thread starts with the other fields ready.
Input::Input(Deliver fn, std::size_t limit)
    : deliver(std::move(fn)), maxPending(limit), forwarder([this] { run(); }) {}

Input::~Input() { Stop(); }

bool Input::Put(std::string line) {
  {
    irc::MutexLock lock(mutex);
    if (stopping || pendingBytes + line.size() > maxPending) return false;
    pendingBytes += line.size();
    lines.push_back(std::move(line));
  }
  wake.notify_one();
  return true;
}

void Input::Stop() {
  {
    irc::MutexLock lock(mutex);
    stopping = true;
    lines.clear();
    pendingBytes = 0;
  }
  wake.notify_one();
  if (forwarder.joinable()) forwarder.join();
}

void Input::run() {
  NameThisThread("quillet-in");
  for (;;) {
    std::string line;
    {
      irc::MutexLock lock(mutex);
      while (!stopping && lines.empty()) {
        // Adopts the mutex already held; release leaves unlocking to the MutexLock.
        std::unique_lock<std::mutex> lk(mutex.native(), std::adopt_lock);
        wake.wait(lk);
        lk.release();
      }
      if (stopping) return;
      line = std::move(lines.front());
      lines.pop_front();
      pendingBytes -= line.size();
    }
    deliver(line);
  }
}

}  // namespace quillet
