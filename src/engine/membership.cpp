// Membership: joins, parts, kicks, quits, nick changes, NAMES, modes, WHO
// replies and changes of host, account and away.
#include <memory>
#include <string>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"

namespace irc {
namespace internal {

void Engine::nickChange(Client& client, Event& event) {
  // Targets still know the old nick while they react.
  handleInTargets(client, event.Nick, event);
  ClientAccess access(client);
  if (!access.IsOwn(event.Nick)) return;
  const std::string& newNick = event.Arg(0);
  client.SetValue("nick", newNick);
  // Later tests whether an event is the user's own must see the new nick.
  if (!newNick.empty()) access.SetNick(newNick);
}

void Engine::whoReply(Client& client, Event& event) {
  if (event.Args.size() < 6) return;
  ClientAccess access(client);
  if (!access.IsOwn(event.Args[5])) return;
  access.SetUserHost(event.Args[2], event.Args[3]);
}

void Engine::hostChange(Client& client, Event& event) {
  ClientAccess access(client);
  if (access.IsOwn(event.Nick)) access.SetUserHost(event.Arg(0), event.Arg(1));
  handleInTargets(client, event.Nick, event);
}

void Engine::join(Client& client, Event& event) {
  const std::string& name = event.Arg(0);
  std::shared_ptr<Channel> channel = client.Channel(name);
  if (ClientAccess(client).IsOwn(event.Nick) && !name.empty()) {
    if (channel) {
      // Joined again while still registered (a reconnection's rejoin): keep
      // the registered target; the NAMES reply that follows refills it.
      channel->ClearMembers();
    } else {
      channel = Channel::New(name, &client.ISupport());
      // Refused when a foreign target holds the name; the new record still
      // serves this event.
      client.AddTarget(channel);
    }
  }
  if (!channel) return;
  handleInTarget(client, channel, event);
  channel->Handle(event, client);
}

void Engine::part(Client& client, Event& event) {
  std::shared_ptr<Channel> channel = client.Channel(event.Arg(0));
  if (!channel) return;
  // Outside the routing: on the user's own PART the channel unregisters
  // itself, which takes the client's lock exclusively.
  channel->Handle(event, client);
  if (ClientAccess(client).IsOwn(event.Nick)) {
    client.RemoveTarget(channel);
    return;
  }
  handleInTarget(client, channel, event);
}

void Engine::kick(Client& client, Event& event) {
  std::shared_ptr<Channel> channel = client.Channel(event.Arg(0));
  if (!channel) return;
  if (ClientAccess(client).IsOwn(event.Arg(1))) {
    // As on the user's own PART, outside the routing; the event ends on the
    // status target.
    channel->Handle(event, client);
    return;
  }
  handleInTarget(client, channel, event);
}

void Engine::bySource(Client& client, Event& event) {
  handleInTargets(client, event.Nick, event);
}

void Engine::names(Client& client, Event& event) {
  if (auto channel = client.Channel(event.Arg(2))) {
    handleInTarget(client, channel, event);
  }
}

void Engine::endOfNames(Client& client, Event& event) {
  if (auto channel = client.Channel(event.Arg(1))) {
    handleInTarget(client, channel, event);
  }
}

void Engine::mode(Client& client, Event& event) {
  const std::string& name = event.Arg(0);
  if (!client.ISupport().IsChannel(name)) return;
  if (auto channel = client.Channel(name)) {
    handleInTarget(client, channel, event);
  }
}

}  // namespace internal
}  // namespace irc
