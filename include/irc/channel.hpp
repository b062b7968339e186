// Channel: the target of one IRC channel the user has joined.
//
// The protocol engine creates a channel when the server reports the user's
// own JOIN, registers it with the client and routes the channel's events to
// it. The channel keeps its member list (a list::List bound to the client's
// support-parameter store) up to date from those events and, when the server
// confirms that the user left (own PART or KICK), marks itself parted and
// takes itself out of the client's registry.
//
// Ownership: channels are shared (std::shared_ptr) by the registry, the
// events that carry them and the engine; make them only with New. The member
// list lives as long as the channel.
//
// Threads: Handle runs on the client's event-loop thread only, either from
// the routing (which holds the client's lock shared) or directly from the
// engine without any lock. Kind, Name, UserList and Parted may be called from
// any thread at any time; they take no client lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "irc/export.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/immutable.hpp"
#include "irc/list/list.hpp"
#include "irc/target.hpp"

namespace irc {

class IRC_EXPORT Channel final : public Target,
                                 public std::enable_shared_from_this<Channel> {
  struct Private {};

 public:
  // A channel named name, not parted, with an empty member list over store
  // (the client's support-parameter store, which must outlive the channel).
  [[nodiscard]] static std::shared_ptr<Channel> New(std::string name,
                                                    isupport::ISupport* store);

  Channel(Private, std::string name, isupport::ISupport* store);

  void Handle(Event& event, Client& client) override;
  [[nodiscard]] std::string Kind() const override { return "channel"; }
  [[nodiscard]] std::string Name() const override { return name; }

  // A read-only view of the member list.
  [[nodiscard]] list::Immutable UserList() const;
  // True once the server has confirmed that the user left this channel.
  [[nodiscard]] bool Parted() const {
    return parted.load(std::memory_order_acquire);
  }
  // Removes every member. The engine calls it when the user joins a channel
  // that is still registered, so the following NAMES reply starts afresh.
  void ClearMembers();

 private:
  // Marks the channel parted and unregisters it. Takes the client's lock
  // exclusively: never call while the routing holds it.
  void leave(Client& client);
  void applyModes(const Event& event);

  const std::string name;
  isupport::ISupport* const isupport;
  // Guards itself; changed only on the event-loop thread.
  const std::shared_ptr<list::List> userlist;
  // Set once, on the loop thread; read by RemoveTarget from any thread.
  std::atomic<bool> parted{false};
};

}  // namespace irc
