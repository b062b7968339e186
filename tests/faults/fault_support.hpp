// Helpers for the fault tests: a light per-client handler (Probe), counts of
// the process's threads and descriptors, its resident memory, and a bounded
// wait for an operation that might hang.
#pragma once

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "irc/client.hpp"
#include "irc/handle.hpp"

namespace irc::faults {

using namespace std::chrono_literals;

// Calls fn for every event that one client's loop delivers. Unlike the
// Recorder it copies nothing, so it can follow floods of events. Handlers
// cannot be removed, so one global handler dispatches to the live probes.
class Probe {
 public:
  using Fn = std::function<void(Event&, Client&)>;

  Probe(const Client& c, Fn f)
      : client(&c), fn(std::make_shared<Fn>(std::move(f))) {
    std::call_once(registered, [] {
      Handle([](Event& e, Client& cl) {
        std::shared_ptr<Fn> call;
        {
          std::lock_guard lk(mu());
          auto it = probes().find(&cl);
          if (it != probes().end()) call = it->second->fn;
        }
        // Called without the lock: a handler that hangs must not hang the
        // probes of other clients or the test's teardown.
        if (call) (*call)(e, cl);
      });
    });
    std::lock_guard lk(mu());
    probes()[client] = this;
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() {
    std::lock_guard lk(mu());
    probes().erase(client);
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<const Client*, Probe*>& probes() {
    static std::unordered_map<const Client*, Probe*> p;
    return p;
  }
  static inline std::once_flag registered;

  const Client* client;
  std::shared_ptr<Fn> fn;
};

inline int CountEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Threads of this process. A sanitizer's runtime starts a helper thread of
// its own with the first thread the process makes; one throwaway thread
// first keeps that helper out of every comparison.
inline int Threads() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return CountEntries("/proc/self/task");
}
// Open descriptors of this process (the directory stream's own included,
// the same in every reading).
inline int Descriptors() { return CountEntries("/proc/self/fd"); }

// Resident memory in KiB, from /proc/self/status.
inline long RssKiB() {  // NOLINT(runtime/int)
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;  // NOLINT(runtime/int)
      in >> kib;
      return kib;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

// Waits until pred holds, polling; false when limit passes first.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs fn on a thread of its own and waits at most limit for it. A hang
// fails the test instead of the whole run; the hung thread is left behind.
inline bool EndsWithin(std::chrono::milliseconds limit,
                       std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

// Releases the last reference to a client on another thread, with a bound.
inline bool ReleaseWithin(std::chrono::milliseconds limit,
                          std::shared_ptr<Client>& client) {
  return EndsWithin(limit, [c = std::move(client)]() mutable { c.reset(); });
}

// A count from the environment, for runs (sanitizers) that need less work.
inline long EnvCount(const char* name, long fallback) {  // NOLINT
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);  // NOLINT(runtime/int)
  return end != v && n > 0 ? n : fallback;
}

}  // namespace irc::faults
