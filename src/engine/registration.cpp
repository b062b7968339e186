// Registration and capabilities: CAP, the welcome, refused nicks, the
// support parameters, PING and the keep-alive.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "engine/record.hpp"
#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/mutex.hpp"

namespace irc {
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

}  // namespace

void Engine::keepAlive(Client& client, Event& /*event*/) {
  const auto lastSend = ClientAccess(client).LastSend();
  // The zero time point means nothing was ever sent: long ago.
  const bool idle = lastSend == std::chrono::steady_clock::time_point{} ||
                    std::chrono::steady_clock::now() - lastSend > kIdle;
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
  ClientAccess access(client);
  EngineState& st = access.Loop();
  cancelNickRetry(st);
  st.nickRetries = 0;
  st.nextNickAt = {};
  st.offerLines = 0;
  resetSasl(st);
  const Config& config = client.Settings();
  client.Send("CAP LS 302");
  if (!config.Password.empty()) client.Sendf("PASS :%s", config.Password);
  std::string nick = access.NickOnLoop();
  if (nick.empty()) nick = config.Nick;
  client.Sendf("NICK %s", nick);
  client.Sendf("USER %s 8 * :%s", config.User, config.RealName);
}

void Engine::welcome(Client& client, Event& event) {
  if (event.Args.empty()) return;
  const std::string& accepted = event.Args[0];
  ClientAccess access(client);
  access.SetNick(accepted);
  access.MarkWelcomed();
  cancelNickRetry(access.Loop());
  // A server that registers the client in the middle of the exchange has
  // ended it: nothing more to abort or to end.
  if (access.Loop().sasl == EngineState::Sasl::kAuthenticating) {
    resetSasl(access.Loop());
    access.Loop().sasl = EngineState::Sasl::kDone;
  }
  client.Sendf("WHO %s", accepted);
}

void Engine::nickInUse(Client& client, Event& event) {
  // Welcomed before: keep that nick. A client that reconnects on its own
  // goes on down the list until this connection is welcomed: after a lost
  // connection the server may still hold the nick for the old session, and
  // the registration would otherwise stall until the server gave up on it.
  if (!ClientAccess(client).NickOnLoop().empty() &&
      !(client.Settings().Reconnect && !client.Registered())) {
    return;
  }
  if (event.Args.size() < 2) return;
  const std::string& refused = event.Args[1];
  const Config& config = client.Settings();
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
  EngineState& st = ClientAccess(client).Loop();
  const auto now = std::chrono::steady_clock::now();
  const std::size_t immediate =
      client.Settings().Alternatives.size() + kImmediateRandomNicks;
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
  auto [timer, cancel] =
      Context::WithDeadline(client.Lifetime(), st.nextNickAt);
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
  ClientAccess access(client);
  EngineState& st = access.Loop();
  std::string nick = std::move(st.pendingNick);
  cancelNickRetry(st);
  if (nick.empty()) return;
  if (!access.NickOnLoop().empty()) return;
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

void Engine::supportParameters(Client& client, Event& event) {
  if (event.Args.empty()) return;
  for (std::size_t i = 1; i < event.Args.size(); ++i) {
    std::string_view token = event.Args[i];
    const std::size_t eq = token.find('=');
    if (eq != std::string_view::npos &&
        token.find('=', eq + 1) == std::string_view::npos) {
      client.ISupport().Set(token.substr(0, eq), token.substr(eq + 1));
    } else {
      client.ISupport().Set(token.substr(0, eq), "");
    }
  }
}

void Engine::capability(Client& client, Event& event) {
  if (event.Args.size() < 2) return;
  const std::string& sub = event.Args[1];
  const std::vector<std::string_view> tokens = splitSpaces(event.Text);

  if (sub == "LS") {
    ClientAccess access(client);
    EngineState& st = access.Loop();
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
        storeCapValue(access, st, name, token.substr(eq + 1));
      }
      saslOffer(client, st, name, eq != std::string_view::npos,
                eq == std::string_view::npos ? std::string_view()
                                             : token.substr(eq + 1));
      if (isSupportedCap(token)) {
        access.WithCapState([token](CapState& caps) {
          auto& requested = caps.requested;
          // A reconnection offers the same names again; ask for each once.
          if (std::find(requested.begin(), requested.end(), token) ==
              requested.end()) {
            requested.emplace_back(token);
          }
        });
      }
    }
    if (more && st.offerLines < kMaxCapLsLines) return;
    // An offer that goes on and on ends here; registration goes on.
    st.offerLines = more ? -1 : 0;
    std::string requested = access.WithCapState(
        [](CapState& caps) { return joinSpaces(caps.requested); });
    if (saslRequest(st)) requested += requested.empty() ? "sasl" : " sasl";
    if (requested.empty()) {
      client.Send("CAP END");
    } else {
      client.Send("CAP REQ :" + requested);
    }
  } else if (sub == "ACK") {
    ClientAccess(client).WithCapState([&tokens](CapState& caps) {
      for (std::string_view token : tokens) {
        // Servers often end the list with a space; that is no capability.
        if (!token.empty()) caps.enabled[std::string(token)] = true;
      }
    });
    if (saslAcknowledged(client, tokens)) return;
    client.Send("CAP END");
  } else if (sub == "NAK") {
    // The empty request refused too: asking again would only be refused
    // again, forever.
    if (std::all_of(tokens.begin(), tokens.end(),
                    [](std::string_view t) { return t.empty(); })) {
      saslRefused(ClientAccess(client).Loop(), {"sasl"});
      client.Send("CAP END");
      return;
    }
    EngineState& st = ClientAccess(client).Loop();
    saslRefused(st, tokens);
    std::string remaining =
        ClientAccess(client).WithCapState([&tokens](CapState& caps) {
          auto& requested = caps.requested;
          for (std::string_view token : tokens) {
            auto it = std::find(requested.begin(), requested.end(), token);
            if (it != requested.end()) requested.erase(it);
          }
          return joinSpaces(requested);
        });
    if (saslRequest(st)) remaining += remaining.empty() ? "sasl" : " sasl";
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
    ClientAccess(client).WithCapState([&tokens](CapState& caps) {
      for (std::string_view token : tokens) {
        auto it = caps.enabled.find(std::string(token));
        if (it != caps.enabled.end()) it->second = false;
      }
    });
  }
}

void Engine::storeCapValue(ClientAccess& access, EngineState& st,
                           std::string_view name, std::string_view value) {
  access.WithCapState([&](CapState& caps) {
    auto& data = caps.data;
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
  });
}

}  // namespace internal
}  // namespace irc
