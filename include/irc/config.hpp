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
  // Answer the CTCP requests VERSION, PING, TIME and CLIENTINFO, each with a
  // NOTICE to the sender through the send queue, at most one answer a
  // second (further requests in that second go unanswered). Off by default:
  // then no CTCP request is answered.
  bool CTCPReplies = false;
  // The text of the answer to VERSION; empty means the default, "quillet"
  // and the library's version, which WithDefaults fills in.
  std::string Version;

  // SASL at registration, when the server offers it with the mechanism:
  // PLAIN with SASLUser (as both authorisation and authentication identity)
  // and SASLPassword when SASLUser is set, EXTERNAL (the TLS client
  // certificate is the credential) when SASLExternal is true; EXTERNAL wins
  // when both are set. Registration waits for the outcome (at most 30 s);
  // on failure it goes on unauthenticated. The password is only ever written
  // to the server, base64-encoded in AUTHENTICATE lines.
  std::string SASLUser;
  std::string SASLPassword;
  bool SASLExternal = false;
  // PEM client certificate (chain) and its private key, presented on TLS
  // connections (CertFP). TLSKeyFile empty: the key is read from
  // TLSCertFile. A key without a certificate, an unreadable file or a key
  // that does not match is an error of Connect (NetErrc::kClientCertificate,
  // kClientKey, kClientKeyMismatch, kClientKeyWithoutCertificate) before
  // anything is sent.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // PEM file of the authorities trusted for the server's certificate on
  // TLS connections, instead of the system's; unreadable: NetErrc::kCaFile
  // from Connect.
  std::string TLSCAFile;

  // Connect again, to the address and with the transport of the last
  // Connect, when a connection ends that neither the program (Disconnect,
  // Connect, the client's end) nor a QUIT line of the client ended. The
  // first attempt waits ReconnectMinDelay, each failed or short-lived one
  // doubles the wait up to ReconnectMaxDelay (each wait varies by up to 20%
  // either way); a connection that stayed registered for 60 s starts again
  // from ReconnectMinDelay. A Connect that fails is not retried. With it, a
  // nick refused (433) before a connection is welcomed is followed by the
  // next candidate on every connection, not only the first: the server may
  // still hold the nick for the lost session.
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
  // negative rate or time counts as unset), Version "quillet <library
  // version>".
  [[nodiscard]] Config WithDefaults() const;

  // The JSON form for programs that store settings (keys "nick",
  // "alternatives", "user", "realName", "skipSslVerification", "Password",
  // "SendRate"; the two time limits have no key). It contains the password:
  // store it like one.
  [[nodiscard]] std::string MarshalJSON() const;
};

}  // namespace irc
