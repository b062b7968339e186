// The engine's entry point: the case table, and the server time of every
// event.
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "internal/event_access.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/time.hpp"

namespace irc {
void Client::handleEvent(Event& event) {
  internal::Engine::HandleEvent(*this, event);
}

namespace internal {

void Engine::HandleEvent(Client& client, Event& event) {
  using Case = void (*)(Client&, Event&);
  static const std::unordered_map<std::string_view, Case> cases = {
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

  serverTime(event);

  // Targets the event arrived with (input events, the rejoin event) react
  // first, without any lock. Iterates a copy: Handle gets the event itself.
  const std::vector<TargetPtr> carried = EventAccess::Targets(event);
  for (const TargetPtr& target : carried) target->Handle(event, client);

  auto found = cases.find(event.Name());
  if (found != cases.end()) found->second(client, event);

  if (EventAccess::Targets(event).empty()) {
    handleInTarget(client, ClientAccess(client).StatusTarget(), event);
  }
}

void Engine::serverTime(Event& event) {
  auto tag = event.Tags.find(std::string_view("time"));
  if (tag == event.Tags.end()) return;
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
