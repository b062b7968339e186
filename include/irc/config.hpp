// Config: the settings of one client. The library is configured only through
// this record; Client::New applies WithDefaults to a copy and never changes
// it afterwards. A plain value, safe to copy between threads.
#pragma once

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "irc/export.hpp"

namespace irc {

struct IRC_EXPORT Config {
  // The preferred nick.
  std::string Nick;
  // Nicks to try, in order, when the preferred one is refused.
  std::vector<std::string> Alternatives;
  // The user name (ident) sent at registration.
  std::string User;
  // The descriptive name, last parameter of USER.
  std::string RealName;
  // On a TLS connection, accept any certificate. Off by default: certificates
  // are verified against the system's roots and the server's name.
  bool SkipSSLVerification = false;
  // Server password, sent at registration when not empty.
  std::string Password;
  // Lines per second the send queue lets through.
  int SendRate = 0;
  // Connect's limit for resolving the host, connecting and the TLS handshake
  // together; past it Connect fails with a "dial timed out" error.
  std::chrono::nanoseconds DialTimeout{0};
  // A write to the server that makes no progress for this long fails with a
  // "write timed out" error, as any failed write does (Send emits
  // "error.network" and the connection is closed).
  std::chrono::nanoseconds WriteTimeout{0};

  // Connect again, to the address and with the transport of the last
  // Connect, when a connection ends that neither the program (Disconnect,
  // Connect, the client's end) nor a QUIT line of the client ended. The
  // first attempt waits ReconnectMinDelay, each failed or short-lived one
  // doubles the wait up to ReconnectMaxDelay (each wait varies by up to 20%
  // either way); a connection that stayed registered for 60 s starts again
  // from ReconnectMinDelay. A Connect that fails is not retried.
  bool Reconnect = false;
  std::chrono::nanoseconds ReconnectMinDelay{0};
  std::chrono::nanoseconds ReconnectMaxDelay{0};
  // When nothing has arrived from the server for half of this, the client
  // sends a PING; when nothing has arrived for all of it, the connection is
  // closed with an "error.network" saying "ping timeout". Zero (or
  // negative): never. These four have no JSON key.
  std::chrono::nanoseconds PingTimeout{0};

  // A copy with every default filled in: nick and user "IrcUser", real name
  // "...", the nick followed by 1..9 as alternatives, SendRate 2,
  // DialTimeout 30 s, WriteTimeout 60 s, ReconnectMinDelay 1 s,
  // ReconnectMaxDelay 60 s and at least ReconnectMinDelay (a zero or
  // negative rate or time counts as unset).
  [[nodiscard]] Config WithDefaults() const;

  // The JSON form for programs that store settings (keys "nick",
  // "alternatives", "user", "realName", "skipSslVerification", "Password",
  // "SendRate"; the two time limits have no key). It contains the password:
  // store it like one.
  [[nodiscard]] std::string MarshalJSON() const;
};

}  // namespace irc
