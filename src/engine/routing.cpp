// Routing of events into the client's targets.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/query.hpp"
#include "irc/status.hpp"

namespace irc::internal {

void Engine::handleInTargets(Client& client, std::string_view nick,
                             Event& event) {
  // The targets registered when the walk starts that the event may reach; a
  // Handle that changes the registry changes only later walks. Queries with
  // other partners are left out, so a NICK does not walk every query.
  ClientAccess access(client);
  const std::vector<TargetPtr> registered = access.RoutingCandidates(nick);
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
      attach = access.IsOwn(event.Nick);
    }
    if (!attach) continue;
    access.Attach(event, target);
  }
}

}  // namespace irc::internal
