// Routing of events into the client's targets.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/engine.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/mutex.hpp"
#include "irc/query.hpp"
#include "irc/status.hpp"

namespace irc::internal {

namespace {

// A view into the registry: valid while the caller holds the client's lock.
std::string_view idOf(
    const std::unordered_map<const Target*, std::string>& ids,
    const Target* target) {
  auto it = ids.find(target);
  return it == ids.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// Targets react without the client's lock: a Handle may end, disconnect or
// drop its own client (a bot quitting on a command), and each of those takes
// the lock. The identifier is read after Handle, as it stands then.
void Engine::handleInTarget(Client& client, const TargetPtr& target,
                            Event& event) {
  if (!target) return;
  target->Handle(event, client);
  ReaderLock lock(client.mutex);
  EventAccess::Attach(event, target, idOf(client.targteIds, target.get()));
}

void Engine::handleInTargets(Client& client, std::string_view nick,
                             Event& event) {
  // The targets registered when the walk starts; a Handle that changes the
  // registry changes only later walks.
  std::vector<TargetPtr> registered;
  {
    ReaderLock lock(client.mutex);
    registered = client.targets;
  }
  for (const TargetPtr& target : registered) {
    bool attach = false;
    if (auto* channel = dynamic_cast<Channel*>(target.get())) {
      // Membership is decided before Handle runs, so a QUIT or NICK reaches
      // exactly the channels that listed the nick.
      attach = nick.empty() || channel->UserList().Has(event.Nick);
      if (attach) target->Handle(event, client);
    } else if (auto* query = dynamic_cast<Query*>(target.get())) {
      attach = query->Name() == nick;
      if (attach) target->Handle(event, client);
    } else if (dynamic_cast<Status*>(target.get()) != nullptr) {
      ReaderLock lock(client.mutex);
      attach = !event.Nick.empty() && client.nick == event.Nick;
    }
    if (!attach) continue;
    ReaderLock lock(client.mutex);
    EventAccess::Attach(event, target, idOf(client.targteIds, target.get()));
  }
}

}  // namespace irc::internal
