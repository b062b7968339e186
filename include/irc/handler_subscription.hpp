// HandlerSubscription: the registration of one client's own handler
// (Client::Handle), ended by its destructor or Reset.
//
// Movable, not copyable. Ending it removes the handler: it is not called for
// any later event, nor for the rest of the event being delivered. When Reset
// (or the destructor) runs on another thread while the handler is running on
// the client's event loop, it waits until that call has returned, so what
// the handler captured may be destroyed right after; on the event-loop thread
// itself (from inside any handler of that client, the handler itself
// included) it never waits. So a handler must not wait for a thread that may
// be ending its subscription. It refers to its client weakly: one that
// outlives its client ends without effect. Not thread-safe itself: one
// subscription is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "irc/export.hpp"

namespace irc {

class Client;

namespace internal {
class OwnHandlers;
}  // namespace internal

class IRC_EXPORT HandlerSubscription {
 public:
  HandlerSubscription() = default;
  HandlerSubscription(HandlerSubscription&& other) noexcept;
  HandlerSubscription& operator=(HandlerSubscription&& other) noexcept;
  HandlerSubscription(const HandlerSubscription&) = delete;
  HandlerSubscription& operator=(const HandlerSubscription&) = delete;
  ~HandlerSubscription();

  // Removes the handler; does nothing when it is already removed, when the
  // subscription is empty, or when its client is gone.
  void Reset();
  // Whether this subscription still holds a handler that can run.
  [[nodiscard]] bool Active() const;

 private:
  friend class Client;
  HandlerSubscription(std::weak_ptr<internal::OwnHandlers> owner,
                      std::uint64_t id);

  std::weak_ptr<internal::OwnHandlers> owner;
  std::uint64_t id = 0;
};

}  // namespace irc
