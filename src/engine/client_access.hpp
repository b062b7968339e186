// The one way into a Client for the protocol engine and the library's own
// targets: the client's engine record and the few registry operations the
// public API does not offer. Each operation takes the client's lock itself,
// briefly; none may be called with it held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/record.hpp"
#include "internal/event_access.hpp"
#include "internal/same_bytes.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/mutex.hpp"
#include "irc/status.hpp"
#include "irc/target.hpp"

namespace irc::internal {

// The registry's stamp: it changes with every addition and removal of a
// target, and is 0 (to be ignored) while a target of another type is
// registered. Any thread.
[[nodiscard]] std::uint64_t RegistryStamp(const TargetIndex& index);

class ClientAccess {
 public:
  explicit ClientAccess(Client& c) : client(c), rec(*c.engine) {}
  explicit ClientAccess(const Client& c)
      : client(const_cast<Client&>(c)), rec(*c.engine) {}

  // Event-loop thread only: the client's welcomed nick, without the lock.
  [[nodiscard]] const std::string& NickOnLoop() const {
    return rec.NickOnLoop();
  }
  // Whether nick is the user's own (exact comparison; an empty nick never
  // is). Event-loop thread only.
  [[nodiscard]] bool IsOwn(std::string_view nick) const {
    return !nick.empty() && nick == rec.NickOnLoop();
  }

  void SetNick(std::string nick) {
    WriterLock lock(rec.mu);
    rec.nick = std::move(nick);
  }
  // The server welcomed the current connection (Client::Registered).
  void MarkWelcomed() { client.markWelcomed(); }
  void SetUserHost(std::string user, std::string host) {
    WriterLock lock(rec.mu);
    rec.user = std::move(user);
    rec.host = std::move(host);
  }
  // Runs fn(CapState&) with the client's lock held exclusively; fn must not
  // call back into the client.
  template <typename Fn>
  decltype(auto) WithCapState(Fn&& fn) {
    WriterLock lock(rec.mu);
    return fn(rec.caps);
  }
  [[nodiscard]] std::chrono::steady_clock::time_point LastSend() const {
    ReaderLock lock(rec.mu);
    return rec.lastSend;
  }
  void SetLastSend(std::chrono::steady_clock::time_point when) {
    WriterLock lock(rec.mu);
    rec.lastSend = when;
  }

  // The engine's bookkeeping. Event-loop thread only.
  [[nodiscard]] EngineState& Loop() { return rec.loop; }

  // What client.Channel(name) answers. A flood goes to one channel, so the
  // last answer is kept while the registry stays unchanged. Event-loop
  // thread only.
  [[nodiscard, gnu::always_inline]] std::shared_ptr<irc::Channel> ChannelOnLoop(
      std::string_view name) const {
    EngineState::ChannelLookup& last = rec.loop.lastChannel;
    // Read before the lookup: a change in between shows at the next one.
    const std::uint64_t stamp = RegistryStamp(*client.targetIndex);
    if (stamp != 0 && stamp == last.stamp && SameBytes(name, last.name))
        [[likely]] {
      return last.channel.lock();
    }
    return lookUpChannel(name, stamp);
  }

  // The status target, fixed for the client's life.
  [[nodiscard]] const std::shared_ptr<irc::Status>& StatusTarget() const {
    return client.status;
  }
  // Appends target to the event's targets with its identifier as it stands
  // ("" when not registered). Most events go to the target the last one
  // went to, whose identifier is kept while the registry stays unchanged.
  // Event-loop thread only.
  void Attach(Event& event, TargetPtr target) const {
    EngineState::IdLookup& last = rec.loop.lastId;
    // Read before the lookup: a change in between shows at the next one.
    const std::uint64_t stamp = RegistryStamp(*client.targetIndex);
    if (stamp == 0 || stamp != last.stamp || target.get() != last.target) {
      ReaderLock lock(client.mutex);
      auto it = client.targetIds.find(target.get());
      if (it == client.targetIds.end()) {
        last.id.clear();
      } else {
        last.id.assign(it->second);
      }
      last.stamp = stamp;
      last.target = target.get();
    }
    if (!EventAccess::AttachFirst(event, target, last.id)) {
      EventAccess::Attach(event, std::move(target), last.id);
    }
  }
  // The registry with each target's identifier, in its order.
  // What Client::routingCandidates gives: the targets an event from nick
  // may reach, in registry order.
  [[nodiscard]] std::vector<TargetPtr> RoutingCandidates(
      std::string_view nick) const {
    return client.routingCandidates(nick);
  }

  [[nodiscard]] std::vector<std::pair<TargetPtr, std::string>> TargetsWithIDs()
      const {
    ReaderLock lock(client.mutex);
    std::vector<std::pair<TargetPtr, std::string>> out;
    out.reserve(client.targets.size());
    for (const TargetPtr& target : client.targets) {
      auto it = client.targetIds.find(target.get());
      out.emplace_back(
          target, it == client.targetIds.end() ? std::string() : it->second);
    }
    return out;
  }

 private:
  // ChannelOnLoop's lookup in the registry, remembered under stamp.
  [[gnu::noinline]] std::shared_ptr<irc::Channel> lookUpChannel(
      std::string_view name, std::uint64_t stamp) const {
    EngineState::ChannelLookup& last = rec.loop.lastChannel;
    std::shared_ptr<irc::Channel> found = client.Channel(name);
    last.stamp = stamp;
    last.name.assign(name);
    last.channel = found;
    return found;
  }

  Client& client;
  EngineRecord& rec;
};

}  // namespace irc::internal
