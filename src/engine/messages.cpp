// Messages and notices into channels, queries and the status target, and
// the rejoin after a reconnection.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "internal/event_access.hpp"
#include "internal/tag_nodes.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/list/user.hpp"
#include "irc/query.hpp"

namespace irc {
namespace internal {

namespace {

// The longest line the protocol allows, CR LF included.
constexpr std::size_t kMaxLine = 512;

// Splits at runs of white space; no empty words.
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> out;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Sets "prefixedNick" when the sender is a member of channel, written by
// the member list in place; a tag that was not there before goes again
// when the sender is no member.
void tagSender(const Channel& channel, Event& event) {
  bool inserted = false;
  const auto slot = FindOrInsertTag(event.RenderTags, "prefixedNick", inserted);
  if (!channel.UserList().PrefixedNick(event.Nick, slot->second) && inserted) {
    KeepTagNode(event.RenderTags, slot);
  }
}

}  // namespace

void Engine::message(Client& client, Event& event) {
  // The target is moved along, not copied: each copy of a shared pointer
  // is an atomic count, and a flood pays for every one.
  TargetPtr target;
  // Arg(0), without the call.
  const std::string& to = event.Args.empty() ? event.Text : event.Args.front();
  if (ClientAccess(client).IsOwn(to)) {
    if (!event.Nick.empty()) {
      target = client.Target("query", event.Nick);
      if (!target) {
        list::User partner;
        partner.Nick = event.Nick;
        partner.User = event.User;
        partner.Host = event.Host;
        target = std::make_shared<Query>(std::move(partner));
        client.AddTarget(target);
      }
    }
  } else {
    // The channel tags the sender as it takes the account.
    target = ClientAccess(client).ChannelOnLoop(to);
  }
  if (!target) target = ClientAccess(client).StatusTarget();
  handleInTarget(client, std::move(target), event);
}

void Engine::notice(Client& client, Event& event) {
  const std::string& to = event.Arg(0);
  if (client.ISupport().IsChannel(to)) {
    if (auto channel = ClientAccess(client).ChannelOnLoop(to)) {
      tagSender(*channel, event);
      handleInTarget(client, channel, event);
    }
  } else {
    for (std::string_view word : splitWords(event.Text)) {
      if (!client.ISupport().IsChannel(word)) continue;
      if (auto channel = client.Channel(word)) {
        tagSender(*channel, event);
        handleInTarget(client, channel, event);
        break;
      }
    }
  }
  if (EventAccess::Targets(event).empty()) {
    handleInTarget(client, ClientAccess(client).StatusTarget(), event);
  }
}

void Engine::rejoin(Client& client, Event& /*event*/) {
  Event rejoined = NewEvent("info", "rejoin");
  std::vector<std::string> names;
  for (const auto& [target, id] : ClientAccess(client).TargetsWithIDs()) {
    auto* channel = dynamic_cast<Channel*>(target.get());
    if (channel == nullptr) continue;
    names.push_back(channel->Name());
    EventAccess::Attach(rejoined, target, id);
  }
  for (const std::string& line : JoinLines(names)) client.Send(line);
  client.EmitNonBlocking(std::move(rejoined));
}

std::vector<std::string> Engine::JoinLines(
    const std::vector<std::string>& names) {
  constexpr std::string_view kCommand = "JOIN ";
  // Room for the names of one line: CR LF and the command come off.
  constexpr std::size_t kRoom = kMaxLine - 2 - kCommand.size();
  std::vector<std::string> lines;
  std::string current;
  for (const std::string& name : names) {
    if (!current.empty() && current.size() + 1 + name.size() > kRoom) {
      lines.push_back(std::string(kCommand) + current);
      current.clear();
    }
    if (!current.empty()) current += ',';
    current += name;
  }
  if (!current.empty()) lines.push_back(std::string(kCommand) + current);
  return lines;
}

}  // namespace internal
}  // namespace irc
