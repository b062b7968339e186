// The protocol engine: the client's own reaction to every event, before the
// global handlers see it. It reaches the client through its public API and
// ClientAccess (client_access.hpp) only. The cases live in files of their
// concern: dispatch.cpp (the case table, server time), registration.cpp
// (capabilities, welcome, nick retries, support parameters, PING and the
// keep-alive), membership.cpp (joins, parts, kicks, quits, nicks, names,
// modes, WHO, host, account and away changes), channel_state.cpp (topics,
// channel modes, creation times), messages.cpp (messages, notices, the
// rejoin), ctcp.cpp (answers to CTCP requests), sasl.cpp (SASL during
// registration) and routing.cpp (into targets).
//
// Everything here runs on the client's event-loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/record.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/target.hpp"
#include "irc/time.hpp"

namespace irc::internal {

struct Engine {
  // Bounds on what a server can make the client keep or do during
  // registration, far above what real servers send (a capability offer of a
  // few hundred bytes in one to three lines).
  //
  // Values of capData are kept up to this many bytes of names and values in
  // all; further names are not kept, kept ones still change within it.
  static constexpr std::size_t kMaxCapDataBytes = std::size_t{64} * 1024;
  // A multi-line offer ends after this many lines, whatever the server says;
  // the rest of it is ignored.
  static constexpr int kMaxCapLsLines = 100;
  // Refused nicks: as many retries as there are alternatives, and this many
  // more, go out at once; every later one at most once per
  // kNickRetryPeriod, without end.
  static constexpr int kImmediateRandomNicks = 3;
  static constexpr std::chrono::seconds kNickRetryPeriod{1};
  // Answers to CTCP requests go out at most this often: a flood of requests
  // then costs the client one line a second, far below what gets a client
  // dropped for flooding.
  static constexpr std::chrono::seconds kCtcpReplyPeriod{1};
  // The CTCP commands understood, as CLIENTINFO lists them.
  static constexpr std::string_view kCtcpCommands =
      "ACTION CLIENTINFO PING TIME VERSION";
  // A SASL exchange the server leaves unanswered for this long is given up
  // (AUTHENTICATE *, then CAP END), so that registration always ends.
  static constexpr std::chrono::seconds kSaslTimeout{30};

  static void HandleEvent(Client& client, Event& event);

  // Readies a line the reader parsed for the loop: its lifetime is made only
  // if asked for, as a child of clientCtx, and its server time is taken
  // here, since it depends on the line alone, which spares the loop (the
  // slower thread under a flood) the work; HandleEvent takes it for every
  // other event.
  static void Received(Event& event, const ContextPtr& clientCtx);

  // Routing. Neither holds the client's lock while a target reacts (a
  // Handle may end, disconnect or drop its client); both take it briefly, so
  // the caller must not hold it.
  //
  // Lets target react, then attaches it with its identifier ("" when it is
  // not registered).
  // Internal operations keep lowerCamel names, public or not.
  // NOLINTNEXTLINE(readability-identifier-naming)
  static void handleInTarget(Client& client, TargetPtr target, Event& event);
  // Every channel that lists nick (every channel when nick is empty), the
  // queries with that partner and, when the event is the user's own, the
  // status target, in registry order.
  // NOLINTNEXTLINE(readability-identifier-naming)
  static void handleInTargets(Client& client, std::string_view nick,
                              Event& event);

  // t as RFC 1123 with a numeric zone ("Sun, 20 Dec 2026 15:04:05 +0100"),
  // in English whatever the locale.
  [[nodiscard]] static std::string Rfc1123(const Timestamp& t);

  // "JOIN a,b,..." lines for names, in order, none longer than 512 bytes
  // with its CR LF unless a single name is; none for no names.
  [[nodiscard]] static std::vector<std::string> JoinLines(
      const std::vector<std::string>& names);

  // The AUTHENTICATE lines that carry payload: its base64 in pieces of 400
  // bytes, then "AUTHENTICATE +" when the last piece is a full one (or the
  // payload is empty).
  [[nodiscard]] static std::vector<std::string> AuthenticateLines(
      std::string_view payload);

  // Tests only: replaces kSaslTimeout for exchanges that start afterwards
  // (zero restores it).
  static void SetSaslTimeoutForTesting(std::chrono::nanoseconds timeout);

  // Tests only: pretends the last line was written at when.
  static void SetLastSendForTesting(
      Client& client, std::chrono::steady_clock::time_point when) {
    ClientAccess(client).SetLastSend(when);
  }

 private:
  // The cases of HandleEvent, one per event name (some share one).
  static void serverTime(Event& event);
  static void keepAlive(Client& client, Event& event);
  static void pong(Client& client, Event& event);
  static void registration(Client& client, Event& event);
  static void welcome(Client& client, Event& event);
  static void nickInUse(Client& client, Event& event);
  static void nickChange(Client& client, Event& event);
  static void supportParameters(Client& client, Event& event);
  static void capability(Client& client, Event& event);
  static void whoReply(Client& client, Event& event);
  static void hostChange(Client& client, Event& event);
  static void join(Client& client, Event& event);
  static void part(Client& client, Event& event);
  static void kick(Client& client, Event& event);
  static void bySource(Client& client, Event& event);
  static void names(Client& client, Event& event);
  static void endOfNames(Client& client, Event& event);
  static void mode(Client& client, Event& event);
  // Topic, modes and creation time of a registered channel
  // (channel_state.cpp).
  static void channelState(Client& client, Event& event);
  static void message(Client& client, Event& event);
  static void notice(Client& client, Event& event);
  static void rejoin(Client& client, Event& event);
  static void retryNick(Client& client, Event& event);
  // Answers a CTCP request when Config::CTCPReplies is on (ctcp.cpp).
  static void ctcpRequest(Client& client, Event& event);
  static void authenticate(Client& client, Event& event);
  static void saslOutcome(Client& client, Event& event);
  static void saslTimeout(Client& client, Event& event);

  // capData[name] = value, unless that takes it beyond kMaxCapDataBytes.
  static void storeCapValue(ClientAccess& access, EngineState& st,
                            std::string_view name, std::string_view value);
  // Sends nick now, or once the pause after the previous retry has passed.
  static void tryNick(Client& client, std::string nick);
  static void cancelNickRetry(EngineState& state);

  // SASL during registration (sasl.cpp). saslOffer sees every token of a
  // capability offer; saslRequest says whether the request asks for "sasl"
  // too; saslAcknowledged starts the exchange on the ACK of it and says
  // whether CAP END must wait; saslRefused notes a NAK.
  static void saslOffer(Client& client, EngineState& st, std::string_view name,
                        bool hasValue, std::string_view value);
  [[nodiscard]] static bool saslRequest(EngineState& st);
  [[nodiscard]] static bool saslAcknowledged(
      Client& client, const std::vector<std::string_view>& tokens);
  static void saslRefused(EngineState& st,
                          const std::vector<std::string_view>& tokens);
  static void resetSasl(EngineState& st);
  static void endSasl(Client& client, EngineState& st);
};

// Targets react without the client's lock: a Handle may end, disconnect or
// drop its own client (a bot quitting on a command), and each of those takes
// the lock. The identifier is read after Handle, as it stands then. Inline:
// every message is routed through it.
inline void Engine::handleInTarget(Client& client, TargetPtr target,
                                   Event& event) {
  if (!target) return;
  target->Handle(event, client);
  ClientAccess(client).Attach(event, std::move(target));
}

}  // namespace irc::internal
