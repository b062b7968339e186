// Routing of events into the client's targets.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

void Engine::handleInTarget(Client& client, const TargetPtr& target,
                            Event& event) {
  if (!target) return;
  ReaderLock lock(client.mutex);
  target->Handle(event, client);
  EventAccess::Attach(event, target, idOf(client.targteIds, target.get()));
}

void Engine::handleInTargets(Client& client, std::string_view nick,
                             Event& event) {
  ReaderLock lock(client.mutex);
  // Nothing can change the registry while the shared hold lasts; the copy
  // only keeps the walk independent of what a target's Handle might try.
  const std::vector<TargetPtr> registered = client.targets;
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
      attach = !event.Nick.empty() && client.nick == event.Nick;
    }
    if (attach) {
      EventAccess::Attach(event, target, idOf(client.targteIds, target.get()));
    }
  }
}

}  // namespace irc::internal
