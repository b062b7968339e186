// Recorder: collects every event one client's loop delivers to the global
// handlers, so a test can wait for an event by name and inspect it.
//
// Handlers are process-wide and cannot be removed, so one dispatching handler
// is registered once and forwards each event to the recorder of its client.
// Events are copied on the client's event-loop thread together with the
// kind, name and identifier of each target at that moment; test threads wait
// on a condition variable with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/handle.hpp"

namespace irc::testing {

struct Recorded {
  Event event;
  std::vector<std::string> targetKinds;
  std::vector<std::string> targetNames;
  std::vector<std::string> targetIds;
  std::string json;
};

class Recorder {
 public:
  // Optional hook, run on the event-loop thread for every event before it is
  // recorded (tests use it to act from inside a handler).
  using Hook = std::function<void(Event&, Client&)>;

  explicit Recorder(const Client& of, Hook onEvent = {})
      : client(&of), hook(std::move(onEvent)) {
    std::call_once(registered, [] {
      Handle([](Event& e, Client& c) {
        std::lock_guard lk(registryMutex());
        auto it = registry().find(&c);
        if (it == registry().end()) return;
        for (Recorder* r : it->second) r->record(e, c);
      });
    });
    std::lock_guard lk(registryMutex());
    registry()[this->client].push_back(this);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder() {
    std::lock_guard lk(registryMutex());
    auto& list = registry()[client];
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) registry().erase(client);
  }

  // The first event named name that no earlier WaitFor returned.
  std::optional<Recorded> WaitFor(
      std::string_view name,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    std::optional<Recorded> found;
    cv.wait_for(lk, timeout, [&] {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (!taken[i] && events[i].event.Name() == name) {
          taken[i] = true;
          found = events[i];
          return true;
        }
      }
      return false;
    });
    if (!found) {
      std::string seen;
      for (const auto& r : events) seen += " " + r.event.Name();
      ADD_FAILURE() << "Recorder: no event " << name << "; seen:" << seen;
    }
    return found;
  }

  // Waits until pred holds for the events recorded so far.
  bool WaitUntil(const std::function<bool(const std::vector<Recorded>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return pred(events); });
  }

  [[nodiscard]] std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : events) out.push_back(r.event.Name());
    return out;
  }
  [[nodiscard]] std::vector<Recorded> All() {
    std::lock_guard lk(mu);
    return events;
  }
  [[nodiscard]] std::size_t Count(std::string_view name) {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& r : events) n += r.event.Name() == name ? 1 : 0;
    return n;
  }

 private:
  void record(Event& e, Client& c) {
    if (hook) hook(e, c);
    Recorded r{e, {}, {}, {}, {}};
    for (const auto& t : e.Targets()) {
      r.targetKinds.push_back(t->Kind());
      r.targetNames.push_back(t->Name());
      r.targetIds.push_back(e.TargetID(*t));
    }
    (void)e.MarshalJSON(r.json);
    std::lock_guard lk(mu);
    events.push_back(std::move(r));
    taken.push_back(false);
    cv.notify_all();
  }

  static std::mutex& registryMutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<const Client*, std::vector<Recorder*>>& registry() {
    static std::unordered_map<const Client*, std::vector<Recorder*>> r;
    return r;
  }
  static inline std::once_flag registered;

  const Client* client;
  Hook hook;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Recorded> events;
  std::vector<bool> taken;
};

}  // namespace irc::testing
