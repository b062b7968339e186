// A library client with a recorder of its events, connected to one of the
// private servers, and waits over what it records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/list/user.hpp"
#include "servers/server_fixture.hpp"
#include "support/recorder.hpp"

namespace irc::testing {

inline constexpr std::chrono::seconds kWait{10};

class RealClient {
 public:
  explicit RealClient(const Config& config) {
    auto [ctx, cancelFn] = Context::WithCancel(Context::Background());
    root = ctx;
    cancel = cancelFn;
    client = Client::New(root, config);
    rec = std::make_unique<Recorder>(*client);
  }
  RealClient(const RealClient&) = delete;
  RealClient& operator=(const RealClient&) = delete;
  ~RealClient() {
    cancel();
    client.reset();
    rec.reset();
  }

  // Connects and waits for the welcome.
  ::testing::AssertionResult Connect(std::string_view addr, bool ssl = false) {
    if (auto err = client->Connect(addr, ssl)) {
      return ::testing::AssertionFailure()
             << "connect " << addr << ": " << err.message();
    }
    if (!Wait("packet.001")) {
      return ::testing::AssertionFailure() << "no welcome from " << addr;
    }
    return ::testing::AssertionSuccess();
  }

  // Connects to server while the raw clients register (see RegisterAll), then
  // waits for the event named welcome.
  ::testing::AssertionResult ConnectAlongside(
      const IrcServer& server,
      const std::vector<std::pair<RawClient*, std::string>>& raws,
      std::string_view welcome = "packet.001");

  // Waits until the end of the message of the day, after which the server
  // has sent its support parameters and the client has sent its rejoin.
  ::testing::AssertionResult ConnectAndWaitForMotd(std::string_view addr,
                                                   bool ssl = false) {
    auto result = Connect(addr, ssl);
    if (!result) return result;
    const bool ended = rec->WaitUntil(
        [](const std::vector<Recorded>& events) {
          for (const auto& r : events) {
            const std::string& n = r.event.Name();
            if (n == "packet.376" || n == "packet.422") return true;
          }
          return false;
        },
        kWait);
    if (!ended) {
      return ::testing::AssertionFailure() << "no end of MOTD";
    }
    return ::testing::AssertionSuccess();
  }

  // The first recorded event named name for which pred holds, waiting for it
  // when there is none yet. Unlike Recorder::WaitFor, events can match twice.
  std::optional<Recorded> Wait(
      std::string_view name,
      const std::function<bool(const Recorded&)>& pred =
          [](const Recorded&) { return true; },
      std::chrono::milliseconds timeout = kWait) {
    std::optional<Recorded> found;
    rec->WaitUntil(
        [&](const std::vector<Recorded>& events) {
          for (const auto& r : events) {
            if (r.event.Name() == name && pred(r)) {
              found = r;
              return true;
            }
          }
          return false;
        },
        timeout);
    if (!found) {
      std::string seen;
      for (const auto& r : rec->All()) seen += " " + r.event.Name();
      ADD_FAILURE() << "no matching " << name << "; seen:" << seen;
    }
    return found;
  }

  // Waits for an event whose source nick and first argument are given.
  std::optional<Recorded> WaitFrom(std::string_view name, std::string_view nick,
                                   std::string_view arg0 = {}) {
    return Wait(name, [&](const Recorded& r) {
      return r.event.Nick == nick && (arg0.empty() || r.event.Arg(0) == arg0);
    });
  }

  // Waits until cond holds; it is checked after every recorded event, and
  // the client's state only changes while an event is handled. cond runs
  // under the recorder's lock, so it must not call the recorder.
  bool WaitFor(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = kWait) {
    return rec->WaitUntil([&](const std::vector<Recorded>&) { return cond(); },
                          timeout);
  }

  // Waits until the registered channel has a member named nick.
  bool WaitForMember(std::string_view channel, std::string_view nick) {
    return WaitFor([&] { return Member(channel, nick).has_value(); });
  }

  // Waits until at least n events named name were recorded.
  bool WaitForCount(std::string_view name, std::size_t n,
                    std::chrono::milliseconds timeout = kWait) {
    const bool reached = rec->WaitUntil(
        [&](const std::vector<Recorded>& events) {
          std::size_t count = 0;
          for (const auto& r : events) count += r.event.Name() == name ? 1 : 0;
          return count >= n;
        },
        timeout);
    if (!reached) ADD_FAILURE() << "fewer than " << n << " " << name;
    return reached;
  }

  // The member named nick of the registered channel, if any.
  std::optional<list::User> Member(std::string_view channel,
                                   std::string_view nick) const {
    auto ch = client->Channel(channel);
    if (!ch) return std::nullopt;
    auto found = ch->UserList().User(nick);
    if (!found.ok) return std::nullopt;
    return found.u;
  }

  // The nicks of the registered channel's members, in list order.
  std::vector<std::string> Members(std::string_view channel) const {
    std::vector<std::string> out;
    if (auto ch = client->Channel(channel)) {
      for (const auto& u : ch->UserList().Users()) out.push_back(u.Nick);
    }
    return out;
  }

  ContextPtr root;
  CancelFunc cancel;
  std::shared_ptr<Client> client;
  std::unique_ptr<Recorder> rec;
};

// Whether the raw line comes from nick.
inline bool From(const RawLine& l, std::string_view nick) {
  return l.source.starts_with(std::string(nick) + "!");
}

inline Config NickConfig(const std::string& nick,
                         std::vector<std::string> alternatives = {}) {
  Config config;
  config.Nick = nick;
  config.User = nick;
  config.RealName = "Real " + nick;
  config.Alternatives = std::move(alternatives);
  return config;
}

// Registers several raw clients at once: InspIRCd completes registrations
// on a once-a-second timer, so one after another would cost a second each.
inline ::testing::AssertionResult RegisterAll(
    int port, const std::vector<std::pair<RawClient*, std::string>>& clients) {
  for (const auto& [raw, nick] : clients) {
    auto connected = raw->Connect(port);
    if (!connected) return connected;
    raw->Send("NICK " + nick);
    raw->Send("USER " + nick + " 0 * :" + nick);
  }
  for (const auto& [raw, nick] : clients) {
    if (!raw->WaitForCommand("001", kWait)) {
      return ::testing::AssertionFailure() << nick << " got no welcome";
    }
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult RealClient::ConnectAlongside(
    const IrcServer& server,
    const std::vector<std::pair<RawClient*, std::string>>& raws,
    std::string_view welcome) {
  if (auto err = client->Connect(server.address(), false)) {
    return ::testing::AssertionFailure()
           << "connect " << server.address() << ": " << err.message();
  }
  auto registered = RegisterAll(server.port(), raws);
  if (!registered) return registered;
  if (!Wait(welcome)) {
    return ::testing::AssertionFailure() << "no " << welcome;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace irc::testing
