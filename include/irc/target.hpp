// Target: one conversation a client holds (its status target, a channel, a
// private query, or any object of the embedding program's).
//
// A target's identity is the object itself. Targets are shared: the client's
// registry, the events that were delivered to them and their creator hold the
// same std::shared_ptr, so a target removed from the registry stays valid for
// as long as an event still refers to it.
//
// Threading: Handle runs on the client's event-loop thread with none of the
// client's locks held, so it may use what code on that thread may (Send,
// SendQueued, EmitNonBlocking, AddTarget, RemoveTarget, Disconnect; not Emit,
// EmitSync or Connect). Kind and Name are called with the client's lock
// held: they must not call back into the client, and may be called from any
// thread at the same time as Handle.
//
// Handle must not throw: nothing on the event-loop thread catches, so an
// exception that leaves it ends the process (std::terminate). What a target
// captures lives as long as the target: until the registry and every event
// that refers to it have let go.
#pragma once

#include <memory>
#include <string>

#include "irc/export.hpp"

namespace irc {

class Client;
class Event;

class IRC_EXPORT Target {
 public:
  virtual ~Target() = default;

  // Reacts to one event that was routed to this target.
  virtual void Handle(Event& event, Client& client) = 0;
  // "status", "channel" or "query" for the library's own records.
  [[nodiscard]] virtual std::string Kind() const = 0;
  // The target's name within its kind.
  [[nodiscard]] virtual std::string Name() const = 0;
};

using TargetPtr = std::shared_ptr<Target>;

}  // namespace irc
