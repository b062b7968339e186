// What the protocol engine keeps of one client: the client's own identity
// and capability state, which the engine alone writes and the client's
// accessors read, and the engine's bookkeeping between events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "irc/context.hpp"
#include "irc/mutex.hpp"

namespace irc {
class Channel;
}  // namespace irc

namespace irc::internal {

// What the engine remembers of one client between events. Event-loop thread
// only.
struct EngineState {
  // Lines of the capability offer now arriving; -1 once the offer was cut
  // off and answered, until its last line.
  int offerLines = 0;
  // Bytes of names and values in the client's capData.
  std::size_t capDataBytes = 0;

  // Nicks tried since the registration began, and when the next may go.
  std::size_t nickRetries = 0;
  std::chrono::steady_clock::time_point nextNickAt{};
  // The nick that waits for nextNickAt, or empty.
  std::string pendingNick;
  // Wakes the loop at nextNickAt; dropping it (before the client's queues)
  // means its callback is not running and never will.
  ContextPtr retryTimer;
  CancelFunc cancelRetry;
  Context::Subscription retryWake;

  // When the last CTCP answer was queued; none yet when empty.
  std::optional<std::chrono::steady_clock::time_point> lastCtcpReply;
  // SASL of the registration now running (when Config asks for it).
  enum class Sasl {
    kIdle,
    // The offer lists sasl with the configured mechanism.
    kOffered,
    // "sasl" went out in the capability request.
    kRequested,
    // AUTHENTICATE sent; CAP END waits for the outcome or saslDeadline.
    kAuthenticating,
    kDone,
  };
  Sasl sasl = Sasl::kIdle;
  // The credentials went out once already in this exchange.
  bool saslAnswered = false;
  std::chrono::steady_clock::time_point saslDeadline{};
  ContextPtr saslTimer;
  CancelFunc cancelSasl;
  Context::Subscription saslWake;
  // The last channel looked up by name, and what the lookup answered
  // (possibly none), valid while the registry's stamp stays as it was.
  struct ChannelLookup {
    std::uint64_t stamp = 0;
    std::string name;
    std::weak_ptr<Channel> channel;
  } lastChannel;
  // The identifier of the target last attached to an event, valid while the
  // registry's stamp stays as it was: the address alone, never dereferenced,
  // since only a registration (which changes the stamp) gives a target one.
  struct IdLookup {
    std::uint64_t stamp = 0;
    const void* target = nullptr;
    std::string id;
  } lastId;
};

struct CapState {
  std::map<std::string, bool> enabled;
  // Values offered with the capabilities' names.
  std::map<std::string, std::string> data;
  std::vector<std::string> requested;
};

// Owned by the client, created with it. The guarded part is written on the
// event-loop thread only (lastSend also by whoever sends), under the
// client's lock so that the client's accessors may copy it from any thread.
struct EngineRecord {
  explicit EngineRecord(SharedMutex& clientMutex) : mu(clientMutex) {}

  // The nick, read without the lock: only for the event-loop thread, the
  // only writer of nick.
  [[nodiscard]] const std::string& NickOnLoop() const
      IRC_NO_THREAD_SAFETY_ANALYSIS {
    return nick;
  }

  // The client's lock.
  SharedMutex& mu;
  // The nick under which the server last welcomed the client.
  std::string nick IRC_GUARDED_BY(mu);
  std::string user IRC_GUARDED_BY(mu);
  std::string host IRC_GUARDED_BY(mu);
  CapState caps IRC_GUARDED_BY(mu);
  // When a line was last written; the zero time point before the first.
  std::chrono::steady_clock::time_point lastSend IRC_GUARDED_BY(mu){};

  EngineState loop;
};

}  // namespace irc::internal
