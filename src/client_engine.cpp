// The protocol engine: the client's own reaction to every event, before the
// global handlers see it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "internal/engine.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/list/user.hpp"
#include "irc/mutex.hpp"
#include "irc/query.hpp"
#include "irc/time.hpp"

namespace irc {

void Client::handleEvent(Event& event) {
  internal::Engine::HandleEvent(*this, event);
}

namespace internal {

namespace {

// The capabilities the engine asks for, in the order it asks.
constexpr std::array<std::string_view, 9> kSupportedCaps = {
    "server-time",       "cap-notify",     "multi-prefix",
    "userhost-in-names", "account-notify", "away-notify",
    "extended-join",     "chghost",        "account-tag"};

bool isSupportedCap(std::string_view token) {
  return std::find(kSupportedCaps.begin(), kSupportedCaps.end(), token) !=
         kSupportedCaps.end();
}

// The longest line the protocol allows, CR LF included.
constexpr std::size_t kMaxLine = 512;

// The keep-alive pings once nothing was sent for longer than this.
constexpr std::chrono::seconds kIdle{120};

// One process-wide generator, never seeded, so every run draws the same
// sequence. Clients run in parallel, hence the lock.
Mutex& randomMutex() {
  static Mutex m;
  return m;
}
std::mt19937_64& randomGenerator() {
  static std::mt19937_64 g;
  return g;
}

// A non-negative 63-bit number.
std::uint64_t random63() {
  MutexLock lock(randomMutex());
  return randomGenerator()() >> 1;
}

// Uniform in [0, bound).
int randomBelow(int bound) {
  MutexLock lock(randomMutex());
  std::uniform_int_distribution<int> dist(0, bound - 1);
  return dist(randomGenerator());
}

// Splits at every single space; doubled, leading and trailing spaces give
// empty pieces.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(' ', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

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

template <typename Strings>
std::string joinSpaces(const Strings& items) {
  std::string out;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out += ' ';
    out += item;
    first = false;
  }
  return out;
}

// Sets "prefixedNick" when the sender is a member of channel.
void tagSender(const Channel& channel, Event& event) {
  thread_local std::string prefixed;
  if (channel.UserList().PrefixedNick(event.Nick, prefixed)) {
    event.RenderTags["prefixedNick"] = prefixed;
  }
}

}  // namespace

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
  };

  serverTime(event);

  // Targets the event arrived with (input events, the rejoin event) react
  // first, without any lock. Iterates a copy: Handle gets the event itself.
  const std::vector<TargetPtr> carried = EventAccess::Targets(event);
  for (const TargetPtr& target : carried) target->Handle(event, client);

  auto found = cases.find(event.Name());
  if (found != cases.end()) found->second(client, event);

  if (EventAccess::Targets(event).empty()) {
    handleInTarget(client, client.status, event);
  }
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

void Engine::serverTime(Event& event) {
  auto tag = event.Tags.find("time");
  if (tag == event.Tags.end()) return;
  std::optional<Timestamp> ts = ParseRFC3339(tag->second);
  if (!ts) return;
  // No zone is more than a day from UTC: from 2001-01-03 on, the local year
  // is past 2000 without working it out.
  constexpr auto kSurelyPast2000 =
      std::chrono::sys_days{std::chrono::year{2001} / std::chrono::January / 3};
  if (ts->utc >= kSurelyPast2000 || LocalYear(*ts) > 2000) event.Time = *ts;
}

void Engine::keepAlive(Client& client, Event& /*event*/) {
  bool idle = false;
  {
    ReaderLock lock(client.mutex);
    // The zero time point means nothing was ever sent: long ago.
    idle = client.lastSend == std::chrono::steady_clock::time_point{} ||
           std::chrono::steady_clock::now() - client.lastSend > kIdle;
  }
  if (!idle) return;
  const std::uint64_t first = random63();
  const std::uint64_t second = random63();
  const std::uint64_t third = random63();
  client.Sendf("PING :%x%x%x", first, second, third);
}

void Engine::pong(Client& client, Event& event) {
  std::string answer = "PONG";
  for (const std::string& arg : event.Args) {
    answer += ' ';
    answer += arg;
  }
  if (!event.Text.empty()) {
    answer += " :";
    answer += event.Text;
  }
  client.Send(answer);
}

void Engine::registration(Client& client, Event& /*event*/) {
  EngineState& st = state(client);
  cancelNickRetry(st);
  st.nickRetries = 0;
  st.nextNickAt = {};
  st.offerLines = 0;
  const Config& config = client.config;
  client.Send("CAP LS 302");
  if (!config.Password.empty()) client.Sendf("PASS :%s", config.Password);
  std::string nick;
  {
    ReaderLock lock(client.mutex);
    nick = client.nick;
  }
  if (nick.empty()) nick = config.Nick;
  client.Sendf("NICK %s", nick);
  client.Sendf("USER %s 8 * :%s", config.User, config.RealName);
}

void Engine::welcome(Client& client, Event& event) {
  if (event.Args.empty()) return;
  const std::string& accepted = event.Args[0];
  {
    WriterLock lock(client.mutex);
    client.nick = accepted;
  }
  cancelNickRetry(state(client));
  client.Sendf("WHO %s", accepted);
}

void Engine::nickInUse(Client& client, Event& event) {
  {
    ReaderLock lock(client.mutex);
    if (!client.nick.empty()) return;  // welcomed before: keep that nick
  }
  if (event.Args.size() < 2) return;
  const std::string& refused = event.Args[1];
  const Config& config = client.config;
  const std::string* previous = &config.Nick;
  for (const std::string& candidate : config.Alternatives) {
    if (refused == *previous) {
      tryNick(client, candidate);
      return;
    }
    previous = &candidate;
  }
  tryNick(client, fmt::sprintf("%s%05d", config.Nick, randomBelow(99999)));
}

void Engine::tryNick(Client& client, std::string nick) {
  EngineState& st = state(client);
  const auto now = std::chrono::steady_clock::now();
  const std::size_t immediate =
      client.config.Alternatives.size() + kImmediateRandomNicks;
  if (st.nickRetries < immediate || now >= st.nextNickAt) {
    cancelNickRetry(st);
    ++st.nickRetries;
    st.nextNickAt = now + kNickRetryPeriod;
    client.Sendf("NICK %s", nick);
    return;
  }
  // A server that refuses every nick at once would otherwise get them at
  // the speed of the connection. The loop must not sleep: a timer wakes it.
  st.pendingNick = std::move(nick);
  if (st.retryTimer) return;
  auto [timer, cancel] = Context::WithDeadline(client.ctx, st.nextNickAt);
  st.retryTimer = timer;
  st.cancelRetry = std::move(cancel);
  // Runs on the timer thread, or here when the deadline has passed already.
  // The client outlives it: its state drops the subscription first.
  Client* const owner = &client;
  st.retryWake = timer->OnDone([owner] {
    // Ended with the client rather than by its deadline.
    if (owner->Lifetime()->Done()) return;
    owner->EmitNonBlocking(NewEvent("info", "nickretry"));
  });
}

void Engine::retryNick(Client& client, Event& /*event*/) {
  EngineState& st = state(client);
  std::string nick = std::move(st.pendingNick);
  cancelNickRetry(st);
  if (nick.empty()) return;
  {
    ReaderLock lock(client.mutex);
    if (!client.nick.empty()) return;
  }
  tryNick(client, std::move(nick));
}

void Engine::cancelNickRetry(EngineState& st) {
  // Unsubscribed first, so that ending the timer emits nothing.
  st.retryWake.Reset();
  if (st.cancelRetry) st.cancelRetry();
  st.cancelRetry = nullptr;
  st.retryTimer.reset();
  st.pendingNick.clear();
}

EngineState& Engine::state(Client& client) {
  if (!client.engineState) client.engineState = std::make_shared<EngineState>();
  return *client.engineState;
}

void Engine::nickChange(Client& client, Event& event) {
  // Targets still know the old nick while they react.
  handleInTargets(client, event.Nick, event);
  if (!IsOwn(client, event.Nick)) return;
  const std::string& newNick = event.Arg(0);
  client.SetValue("nick", newNick);
  // Later tests whether an event is the user's own must see the new nick.
  if (!newNick.empty()) {
    WriterLock lock(client.mutex);
    client.nick = newNick;
  }
}

void Engine::supportParameters(Client& client, Event& event) {
  if (event.Args.empty()) return;
  for (std::size_t i = 1; i < event.Args.size(); ++i) {
    std::string_view token = event.Args[i];
    const std::size_t eq = token.find('=');
    if (eq != std::string_view::npos &&
        token.find('=', eq + 1) == std::string_view::npos) {
      client.isupport.Set(token.substr(0, eq), token.substr(eq + 1));
    } else {
      client.isupport.Set(token.substr(0, eq), "");
    }
  }
}

void Engine::capability(Client& client, Event& event) {
  if (event.Args.size() < 2) return;
  const std::string& sub = event.Args[1];
  const std::vector<std::string_view> tokens = splitSpaces(event.Text);

  if (sub == "LS") {
    EngineState& st = state(client);
    const bool more = event.Args.size() >= 3 && event.Args[2] == "*";
    if (st.offerLines < 0) {
      // The rest of an offer that was cut off.
      if (!more) st.offerLines = 0;
      return;
    }
    ++st.offerLines;
    for (std::string_view token : tokens) {
      const std::size_t eq = token.find('=');
      const std::string_view name = token.substr(0, eq);
      if (name.empty()) continue;
      if (eq != std::string_view::npos) {
        storeCapValue(client, st, name, token.substr(eq + 1));
      }
      if (isSupportedCap(token)) {
        WriterLock lock(client.mutex);
        auto& requested = client.capsRequested;
        // A reconnection offers the same names again; ask for each once.
        if (std::find(requested.begin(), requested.end(), token) ==
            requested.end()) {
          requested.emplace_back(token);
        }
      }
    }
    if (more && st.offerLines < kMaxCapLsLines) return;
    // An offer that goes on and on ends here; registration goes on.
    st.offerLines = more ? -1 : 0;
    std::string requested;
    {
      ReaderLock lock(client.mutex);
      requested = joinSpaces(client.capsRequested);
    }
    if (requested.empty()) {
      client.Send("CAP END");
    } else {
      client.Send("CAP REQ :" + requested);
    }
  } else if (sub == "ACK") {
    for (std::string_view token : tokens) {
      // Servers often end the list with a space; that is no capability.
      if (token.empty()) continue;
      WriterLock lock(client.mutex);
      client.capEnabled[std::string(token)] = true;
    }
    client.Send("CAP END");
  } else if (sub == "NAK") {
    // The empty request refused too: asking again would only be refused
    // again, forever.
    if (std::all_of(tokens.begin(), tokens.end(),
                    [](std::string_view t) { return t.empty(); })) {
      client.Send("CAP END");
      return;
    }
    std::string remaining;
    {
      WriterLock lock(client.mutex);
      auto& requested = client.capsRequested;
      for (std::string_view token : tokens) {
        auto it = std::find(requested.begin(), requested.end(), token);
        if (it != requested.end()) requested.erase(it);
      }
      remaining = joinSpaces(requested);
    }
    // Sent even when nothing remains: servers acknowledge the empty request,
    // and that acknowledgement ends the negotiation.
    client.Send("CAP REQ :" + remaining);
  } else if (sub == "NEW") {
    std::vector<std::string_view> wanted;
    for (std::string_view token : tokens) {
      if (isSupportedCap(token)) wanted.push_back(token);
    }
    if (!wanted.empty()) client.Send("CAP REQ :" + joinSpaces(wanted));
  } else if (sub == "DEL") {
    WriterLock lock(client.mutex);
    for (std::string_view token : tokens) {
      auto it = client.capEnabled.find(std::string(token));
      if (it != client.capEnabled.end()) it->second = false;
    }
  }
}

void Engine::storeCapValue(Client& client, EngineState& st,
                           std::string_view name, std::string_view value) {
  WriterLock lock(client.mutex);
  auto& data = client.capData;
  auto it = data.find(std::string(name));
  const std::size_t before =
      it == data.end() ? 0 : it->first.size() + it->second.size();
  const std::size_t after =
      st.capDataBytes - before + name.size() + value.size();
  if (after > kMaxCapDataBytes) return;
  if (it == data.end()) {
    data.emplace(std::string(name), std::string(value));
  } else {
    it->second = std::string(value);
  }
  st.capDataBytes = after;
}

void Engine::whoReply(Client& client, Event& event) {
  if (event.Args.size() < 6) return;
  WriterLock lock(client.mutex);
  if (event.Args[5].empty() || event.Args[5] != client.nick) return;
  client.user = event.Args[2];
  client.host = event.Args[3];
}

void Engine::hostChange(Client& client, Event& event) {
  if (IsOwn(client, event.Nick)) {
    WriterLock lock(client.mutex);
    client.user = event.Arg(0);
    client.host = event.Arg(1);
  }
  handleInTargets(client, event.Nick, event);
}

void Engine::join(Client& client, Event& event) {
  const std::string& name = event.Arg(0);
  std::shared_ptr<Channel> channel = client.Channel(name);
  if (IsOwn(client, event.Nick) && !name.empty()) {
    if (channel) {
      // Joined again while still registered (a reconnection's rejoin): keep
      // the registered target; the NAMES reply that follows refills it.
      channel->ClearMembers();
    } else {
      channel = Channel::New(name, &client.isupport);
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
  if (IsOwn(client, event.Nick)) {
    client.RemoveTarget(channel);
    return;
  }
  handleInTarget(client, channel, event);
}

void Engine::kick(Client& client, Event& event) {
  std::shared_ptr<Channel> channel = client.Channel(event.Arg(0));
  if (!channel) return;
  if (IsOwn(client, event.Arg(1))) {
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
  if (!client.isupport.IsChannel(name)) return;
  if (auto channel = client.Channel(name)) {
    handleInTarget(client, channel, event);
  }
}

void Engine::message(Client& client, Event& event) {
  TargetPtr target = client.status;
  const std::string& to = event.Arg(0);
  if (IsOwn(client, to)) {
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
  } else if (auto channel = client.Channel(to)) {
    tagSender(*channel, event);
    target = channel;
  }
  handleInTarget(client, target, event);
}

void Engine::notice(Client& client, Event& event) {
  const std::string& to = event.Arg(0);
  if (client.isupport.IsChannel(to)) {
    if (auto channel = client.Channel(to)) {
      tagSender(*channel, event);
      handleInTarget(client, channel, event);
    }
  } else {
    for (std::string_view word : splitWords(event.Text)) {
      if (!client.isupport.IsChannel(word)) continue;
      if (auto channel = client.Channel(word)) {
        tagSender(*channel, event);
        handleInTarget(client, channel, event);
        break;
      }
    }
  }
  if (EventAccess::Targets(event).empty()) {
    handleInTarget(client, client.status, event);
  }
}

void Engine::rejoin(Client& client, Event& /*event*/) {
  Event rejoined = NewEvent("info", "rejoin");
  std::vector<std::string> names;
  {
    ReaderLock lock(client.mutex);
    names.reserve(client.targets.size());
    for (const TargetPtr& target : client.targets) {
      auto* channel = dynamic_cast<Channel*>(target.get());
      if (channel == nullptr) continue;
      names.push_back(channel->Name());
      auto id = client.targteIds.find(target.get());
      EventAccess::Attach(rejoined, target,
                          id == client.targteIds.end() ? "" : id->second);
    }
  }
  for (const std::string& line : JoinLines(names)) client.Send(line);
  client.EmitNonBlocking(std::move(rejoined));
}

}  // namespace internal
}  // namespace irc
