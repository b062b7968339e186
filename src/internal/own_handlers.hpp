// One client's own handlers (Client::Handle), run after the process-wide
// ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "irc/handle.hpp"
#include "irc/mutex.hpp"

namespace irc::internal {

class OwnHandlers {
 public:
  // The cheap check on the event path: false while none is registered.
  [[nodiscard]] bool Any() const {
    return count.load(std::memory_order_acquire) != 0;
  }

  // Registers fn after the others; 0 (fn dropped) once Close has run.
  std::uint64_t Add(Handler fn);
  // Unregisters the handler id, waiting for a call of it under way on
  // another thread than the caller's. Unknown ids are ignored.
  void Remove(std::uint64_t id);
  [[nodiscard]] bool Has(std::uint64_t id);
  // Calls every handler registered when the event's delivery starts and
  // not removed by the time its turn comes. Event-loop thread only.
  void Deliver(Event& event, Client& client);
  // After the client's last event: drops every handler, refuses new ones.
  void Close();

 private:
  struct Entry {
    Entry(std::uint64_t i, Handler f) : id(i), fn(std::move(f)) {}
    const std::uint64_t id;
    const Handler fn;
    bool active = true;  // guarded by the registry's mu
  };
  using List = std::vector<std::shared_ptr<Entry>>;

  Mutex mu;
  std::condition_variable_any returned;
  // Copy-on-write: a delivery keeps the list it started with.
  std::shared_ptr<const List> list IRC_GUARDED_BY(mu) =
      std::make_shared<const List>();
  std::uint64_t nextId IRC_GUARDED_BY(mu) = 1;
  bool closed IRC_GUARDED_BY(mu) = false;
  // The entry being called, by which thread, and how many removers wait for
  // it to return.
  const Entry* running IRC_GUARDED_BY(mu) = nullptr;
  std::thread::id runningOn IRC_GUARDED_BY(mu);
  int waiting IRC_GUARDED_BY(mu) = 0;
  std::atomic<std::size_t> count{0};
};

}  // namespace irc::internal
