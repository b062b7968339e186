// SASL during registration (IRCv3 sasl 3.1 and 3.2): PLAIN with
// Config::SASLUser and SASLPassword, or EXTERNAL with the TLS client
// certificate. The exchange holds back CAP END until the server's verdict,
// or until kSaslTimeout passes.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "engine/record.hpp"
#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"

namespace irc::internal {
namespace {

// The largest piece of base64 one AUTHENTICATE line carries.
constexpr std::size_t kChunk = 400;

std::atomic<std::int64_t>& timeoutOverride() {
  static std::atomic<std::int64_t> ns{0};
  return ns;
}

std::chrono::nanoseconds saslTimeoutNow() {
  const std::int64_t ns = timeoutOverride().load();
  if (ns > 0) return std::chrono::nanoseconds(ns);
  return Engine::kSaslTimeout;
}

// The configured mechanism, or "" when SASL is off.
std::string_view mechanism(const Config& config) {
  if (config.SASLExternal) return "EXTERNAL";
  if (!config.SASLUser.empty()) return "PLAIN";
  return {};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

// Whether a comma-separated list of mechanisms holds mech.
bool listsMechanism(std::string_view list, std::string_view mech) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (equalsIgnoringCase(list.substr(0, comma), mech)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool hasToken(const std::vector<std::string_view>& tokens,
              std::string_view name) {
  return std::find(tokens.begin(), tokens.end(), name) != tokens.end();
}

// Secrets do not linger in freed memory.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

std::vector<std::string> Engine::AuthenticateLines(std::string_view payload) {
  std::string encoded(4 * ((payload.size() + 2) / 3), '\0');
  std::size_t done = 0;
  // EVP_EncodeBlock takes an int length; go in pieces that fit one, a
  // multiple of 3 so that no padding falls in between. The NUL it writes
  // after each piece lands on the next one, or on the string's own NUL.
  constexpr std::size_t kBlock = std::size_t{3} << 20;
  while (done < payload.size()) {
    const std::size_t n = std::min(kBlock, payload.size() - done);
    EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(encoded.data()) + 4 * (done / 3),
        reinterpret_cast<const unsigned char*>(payload.data()) + done,
        static_cast<int>(n));
    done += n;
  }
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < encoded.size(); at += kChunk) {
    lines.push_back("AUTHENTICATE " + encoded.substr(at, kChunk));
  }
  if (encoded.size() % kChunk == 0) lines.emplace_back("AUTHENTICATE +");
  wipe(encoded);
  return lines;
}

void Engine::SetSaslTimeoutForTesting(std::chrono::nanoseconds timeout) {
  timeoutOverride().store(timeout.count());
}

void Engine::saslOffer(Client& client, EngineState& st, std::string_view name,
                       bool hasValue, std::string_view value) {
  if (name != "sasl" || st.sasl != EngineState::Sasl::kIdle) return;
  const std::string_view mech = mechanism(client.Settings());
  if (mech.empty()) return;
  // A server without 3.2 names no mechanisms; trying costs one 904 at most.
  if (!hasValue || listsMechanism(value, mech)) {
    st.sasl = EngineState::Sasl::kOffered;
  }
}

bool Engine::saslRequest(EngineState& st) {
  if (st.sasl == EngineState::Sasl::kOffered) {
    st.sasl = EngineState::Sasl::kRequested;
  }
  return st.sasl == EngineState::Sasl::kRequested;
}

bool Engine::saslAcknowledged(Client& client,
                              const std::vector<std::string_view>& tokens) {
  EngineState& st = ClientAccess(client).Loop();
  if (st.sasl == EngineState::Sasl::kAuthenticating) return true;
  if (st.sasl != EngineState::Sasl::kRequested) return false;
  if (!hasToken(tokens, "sasl")) {
    // Registration ends with this ACK's CAP END; no exchange after it.
    st.sasl = EngineState::Sasl::kDone;
    return false;
  }
  st.sasl = EngineState::Sasl::kAuthenticating;
  st.saslAnswered = false;
  st.saslDeadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          saslTimeoutNow());
  auto [timer, cancel] =
      Context::WithDeadline(client.Lifetime(), st.saslDeadline);
  st.saslTimer = timer;
  st.cancelSasl = std::move(cancel);
  // As with the nick retry: the timer thread only wakes the loop.
  Client* const owner = &client;
  st.saslWake = timer->OnDone([owner] {
    if (owner->Lifetime()->Done()) return;
    owner->EmitNonBlocking(NewEvent("info", "sasltimeout"));
  });
  client.Sendf("AUTHENTICATE %s", mechanism(client.Settings()));
  return true;
}

void Engine::saslRefused(EngineState& st,
                         const std::vector<std::string_view>& tokens) {
  if (st.sasl == EngineState::Sasl::kRequested && hasToken(tokens, "sasl")) {
    st.sasl = EngineState::Sasl::kDone;
  }
}

void Engine::authenticate(Client& client, Event& event) {
  EngineState& st = ClientAccess(client).Loop();
  if (st.sasl != EngineState::Sasl::kAuthenticating || st.saslAnswered) return;
  // PLAIN and EXTERNAL start with an empty challenge; anything else is not
  // answered (and the exchange ends at its deadline).
  if (event.Arg(0) != "+") return;
  st.saslAnswered = true;
  const Config& config = client.Settings();
  std::string payload;
  if (!config.SASLExternal) {
    payload.reserve(2 * config.SASLUser.size() + config.SASLPassword.size() +
                    2);
    payload += config.SASLUser;
    payload += '\0';
    payload += config.SASLUser;
    payload += '\0';
    payload += config.SASLPassword;
  }
  std::vector<std::string> lines = AuthenticateLines(payload);
  wipe(payload);
  for (std::string& line : lines) {
    client.Send(line);
    wipe(line);
  }
}

void Engine::saslOutcome(Client& client, Event& /*event*/) {
  EngineState& st = ClientAccess(client).Loop();
  if (st.sasl != EngineState::Sasl::kAuthenticating) return;
  endSasl(client, st);
}

void Engine::saslTimeout(Client& client, Event& /*event*/) {
  EngineState& st = ClientAccess(client).Loop();
  // A wake-up of an exchange that ended, or of an earlier connection's.
  if (st.sasl != EngineState::Sasl::kAuthenticating ||
      std::chrono::steady_clock::now() < st.saslDeadline) {
    return;
  }
  client.Send("AUTHENTICATE *");
  endSasl(client, st);
}

void Engine::endSasl(Client& client, EngineState& st) {
  resetSasl(st);
  st.sasl = EngineState::Sasl::kDone;
  client.Send("CAP END");
}

void Engine::resetSasl(EngineState& st) {
  // Unsubscribed first, so that ending the timer emits nothing.
  st.saslWake.Reset();
  if (st.cancelSasl) st.cancelSasl();
  st.cancelSasl = nullptr;
  st.saslTimer.reset();
  st.sasl = EngineState::Sasl::kIdle;
  st.saslAnswered = false;
}

}  // namespace irc::internal
