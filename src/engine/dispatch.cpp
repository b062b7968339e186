// The engine's entry point: the case table, and the server time of every
// event.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "internal/event_access.hpp"
#include "internal/same_bytes.hpp"
#include "internal/tag_nodes.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/time.hpp"

namespace irc {
void Client::handleEvent(Event& event) {
  internal::Engine::HandleEvent(*this, event);
}

namespace internal {
namespace {

using Case = void (*)(Client&, Event&);

// The engine's cases by event name, in open addressing on a hash of the
// name's last eight bytes and its length: hashing every byte of the name
// cost more than the rest of dispatching a message.
class CaseTable {
 public:
  CaseTable(std::initializer_list<std::pair<std::string_view, Case>> cases) {
    // Half empty at least, so that every probe ends soon.
    if (cases.size() > kSlots / 2) std::abort();
    for (const auto& [name, fn] : cases) {
      std::size_t i = slot(name);
      while (slots[i].fn != nullptr) i = (i + 1) % kSlots;
      slots[i] = {name, fn};
    }
  }

  [[nodiscard]] Case Find(std::string_view name) const {
    for (std::size_t i = slot(name);; i = (i + 1) % kSlots) {
      const Entry& e = slots[i];
      if (e.fn == nullptr || SameBytes(e.name, name)) return e.fn;
    }
  }

 private:
  static constexpr std::size_t kSlots = 128;

  struct Entry {
    std::string_view name;
    Case fn = nullptr;
  };

  static std::size_t slot(std::string_view name) {
    std::uint64_t tail = 0;
    if (name.size() >= sizeof tail) {
      std::memcpy(&tail, name.data() + name.size() - sizeof tail, sizeof tail);
    } else {
      for (const char c : name)
        tail = (tail << 8) | static_cast<unsigned char>(c);
    }
    tail ^= name.size();
    return static_cast<std::size_t>((tail * 0x9E3779B97F4A7C15ULL) >> 57) %
           kSlots;
  }

  std::array<Entry, kSlots> slots{};
};

}  // namespace

void Engine::HandleEvent(Client& client, Event& event) {
  static const CaseTable cases = {
      {"hook.tick", &Engine::keepAlive},
      {"packet.ping", &Engine::pong},
      {"client.connect", &Engine::registration},
      {"packet.001", &Engine::welcome},
      {"packet.433", &Engine::nickInUse},
      {"packet.nick", &Engine::nickChange},
      {"packet.005", &Engine::supportParameters},
      {"packet.cap", &Engine::capability},
      {"packet.352", &Engine::whoReply},
      {"packet.chghost", &Engine::hostChange},
      {"packet.join", &Engine::join},
      {"packet.part", &Engine::part},
      {"packet.kick", &Engine::kick},
      {"packet.quit", &Engine::bySource},
      {"packet.353", &Engine::names},
      {"packet.366", &Engine::endOfNames},
      {"packet.mode", &Engine::mode},
      {"ctcp.action", &Engine::message},
      {"packet.privmsg", &Engine::message},
      {"packet.notice", &Engine::notice},
      {"packet.account", &Engine::bySource},
      {"packet.away", &Engine::bySource},
      {"packet.376", &Engine::rejoin},
      {"packet.422", &Engine::rejoin},
      {"info.nickretry", &Engine::retryNick},
      {"ctcp.version", &Engine::ctcpRequest},
      {"ctcp.ping", &Engine::ctcpRequest},
      {"ctcp.time", &Engine::ctcpRequest},
      {"ctcp.clientinfo", &Engine::ctcpRequest},
      {"packet.authenticate", &Engine::authenticate},
      {"packet.902", &Engine::saslOutcome},
      {"packet.903", &Engine::saslOutcome},
      {"packet.904", &Engine::saslOutcome},
      {"packet.905", &Engine::saslOutcome},
      {"packet.906", &Engine::saslOutcome},
      {"packet.907", &Engine::saslOutcome},
      {"info.sasltimeout", &Engine::saslTimeout},
      {"packet.topic", &Engine::channelState},
      {"packet.331", &Engine::channelState},
      {"packet.332", &Engine::channelState},
      {"packet.333", &Engine::channelState},
      {"packet.324", &Engine::channelState},
      {"packet.329", &Engine::channelState},
  };

  if (!EventAccess::Life(event).Pending()) serverTime(event);

  // Targets the event arrived with (input events, the rejoin event) react
  // first, without any lock. Iterates a copy: Handle gets the event itself.
  if (!EventAccess::Targets(event).empty()) {
    const std::vector<TargetPtr> carried = EventAccess::Targets(event);
    for (const TargetPtr& target : carried) target->Handle(event, client);
  }

  if (const Case found = cases.Find(event.Name())) found(client, event);

  if (EventAccess::Targets(event).empty()) {
    handleInTarget(client, ClientAccess(client).StatusTarget(), event);
  }
}

void Engine::Received(Event& event, const ContextPtr& clientCtx) {
  EventAccess::Life(event).SetLazy(clientCtx);
  serverTime(event);
}

void Engine::serverTime(Event& event) {
  const StringMap& tags = event.Tags;
  if (tags.empty()) return;
  const auto tag = FindTag(tags, "time");
  if (tag == tags.end()) return;
  std::optional<Timestamp> ts = ParseRFC3339(tag->second);
  if (!ts) return;
  // No zone is more than a day from UTC: from 2001-01-03 on, the local year
  // is past 2000 without working it out.
  constexpr auto kSurelyPast2000 =
      std::chrono::sys_days{std::chrono::year{2001} / std::chrono::January / 3};
  if (ts->utc >= kSurelyPast2000 || LocalYear(*ts) > 2000) event.Time = *ts;
}

}  // namespace internal
}  // namespace irc
