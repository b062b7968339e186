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
// The channel also keeps what the server says about the channel itself: its
// topic with who set it and when, its modes with their parameters and its
// creation time. The engine hands it the replies and commands that carry
// them (332, 333, 331, TOPIC, 324, MODE, 329) without routing them here, so
// those events reach the targets they always reached.
//
// Threads: Handle runs on the client's event-loop thread only, either from
// the routing (which holds the client's lock shared) or directly from the
// engine without any lock. Kind, Name, UserList, Parted, Topic, Modes and
// Created may be called from any thread at any time; they take no client
// lock, and the last three return copies taken under the channel's own
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "irc/export.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/immutable.hpp"
#include "irc/list/list.hpp"
#include "irc/mutex.hpp"
#include "irc/target.hpp"

namespace irc {

// A channel's topic as the server last reported it. Text is empty when the
// channel has none or none was reported yet. A 332 reply sets the text and
// empties the rest until its 333 follows; a 331 reply or an empty TOPIC
// empties all three.
struct ChannelTopic {
  std::string Text;
  // Who set it as the server names them: from the 333 reply, usually a nick
  // or nick!user@host; from a TOPIC command, the source as nick!user@host
  // (the nick alone when the source has no user and host).
  std::string SetBy;
  // When: the 333 reply's time, or the TOPIC command's event time (the
  // server's time tag when it sent one). Whole seconds, as the protocol
  // counts them.
  std::optional<std::chrono::sys_seconds> SetAt;
};

// A channel's modes as far as the client has seen them: the modes of the
// last 324 reply (answer to "MODE <channel>") with every change since. List
// modes (bans, exceptions, CHANMODES group A) and member modes (PREFIX: o, v,
// ...; see the user list) are not channel modes and never appear here.
struct ChannelModes {
  // Each set mode with its parameter: the key of +k, the limit of +l; empty
  // for modes that take none.
  std::map<char32_t, std::string> Set;
  // True once a 324 reply gave the whole set; before, Set holds only the
  // changes seen since the join.
  bool Listed = false;

  // "+" and the set modes in code point order ("+klnt"); "" when none.
  [[nodiscard]] IRC_EXPORT std::string String() const;
  [[nodiscard]] bool Has(char32_t mode) const { return Set.contains(mode); }
  // The parameter of a set mode; "" when it has none or is not set.
  [[nodiscard]] IRC_EXPORT std::string Param(char32_t mode) const;
};

class IRC_EXPORT Channel final : public Target,
                                 public std::enable_shared_from_this<Channel> {
  struct Private {};

 public:
  // A channel named name, not parted, with an empty member list over store
  // (the client's support-parameter store, which must outlive the channel).
  [[nodiscard]] static std::shared_ptr<Channel> New(std::string name,
                                                    isupport::ISupport* store);

  Channel(Private, std::string name, isupport::ISupport* store);

  // A message or action also gets the "prefixedNick" rendering tag when its
  // sender is a member.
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

  // The channel's state, each a copy. The user's own JOIN forgets all three,
  // since the server reports them afresh after it.
  [[nodiscard]] ChannelTopic Topic() const;
  [[nodiscard]] ChannelModes Modes() const;
  // From the 329 reply (sent with the 324 by most servers); unset before.
  [[nodiscard]] std::optional<std::chrono::sys_seconds> Created() const;

  // Distinct modes kept at most; a server classifies at most a few dozen.
  // Further new modes are dropped, set ones still change.
  static constexpr std::size_t kMaxModes = 128;

 private:
  // Marks the channel parted and unregisters it. Takes the client's lock
  // exclusively: never call while the routing holds it.
  void leave(Client& client);
  void applyModes(const Event& event);
  // The channel's own state from the events named in the header comment
  // (channel_state.cpp). Mode changes start at Arg(first); a 324 replaces
  // the whole set.
  void applyStateModes(const Event& event, long first, bool listed);
  void applyState(const Event& event);
  void forgetState();

  const std::string name;
  isupport::ISupport* const isupport;
  // Guards itself; changed only on the event-loop thread.
  const std::shared_ptr<list::List> userlist;
  // Set once, on the loop thread; read by RemoveTarget from any thread.
  std::atomic<bool> parted{false};

  // Written on the loop thread, read from any. Taken after the client's lock
  // and never together with the list's or the store's.
  mutable Mutex stateLock;
  ChannelTopic topicState IRC_GUARDED_BY(stateLock);
  ChannelModes modeState IRC_GUARDED_BY(stateLock);
  std::optional<std::chrono::sys_seconds> createdAt IRC_GUARDED_BY(stateLock);
};

}  // namespace irc
