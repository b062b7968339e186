// The errors of the network, name resolution, TLS and certificate checks, and
// the conditions a program classifies them by.
//
// Connect and the connection's reads and writes return a std::error_code of
// one of the categories below, of std::system_category() (errno of a socket
// call) or of irc::Category() (irc::Errc::kInvalidAddress,
// irc::Errc::kNoAddress). The exact codes vary with the platform and the
// OpenSSL version; a program that reacts to a kind of failure compares with a
// Condition instead:
//
//   if (ec == irc::Condition::kCertificate) { ... }
//
// Categories and messages:
//   ResolveCategory(): getaddrinfo failures; message() is gai_strerror's.
//   TlsCategory(): OpenSSL error-queue codes (ERR_get_error); message() is
//     the reason, e.g. "tls: wrong version number".
//   VerifyCategory(): X509 verification results (X509_V_ERR_*); message()
//     reads e.g. "certificate verify failed: hostname mismatch".
//   NetCategory(): NetErrc below.
// All of it is immutable and safe to use from any thread.
#pragma once

#include <system_error>

#include "irc/export.hpp"

namespace irc {

[[nodiscard]] IRC_EXPORT const std::error_category& ResolveCategory() noexcept;
[[nodiscard]] IRC_EXPORT const std::error_category& TlsCategory() noexcept;
[[nodiscard]] IRC_EXPORT const std::error_category& VerifyCategory() noexcept;
[[nodiscard]] IRC_EXPORT const std::error_category& NetCategory() noexcept;

enum class NetErrc {
  // The connection was closed by the client (Disconnect, or the client's
  // end).
  kClosed = 1,
  // The peer closed the stream in the middle of a TLS handshake or record.
  kUnexpectedEof,
  // A write made no progress within Config::WriteTimeout.
  kWriteTimeout,
  // The dial did not finish within Config::DialTimeout.
  kDialTimeout,
  // The TLS files of Config, found unusable before anything is sent:
  // Config::TLSCertFile missing, unreadable or not a PEM certificate;
  kClientCertificate,
  // the key (Config::TLSKeyFile, or TLSCertFile without one) missing,
  // unreadable, encrypted or not a PEM private key;
  kClientKey,
  // the key not the one of the certificate;
  kClientKeyMismatch,
  // Config::TLSKeyFile set without TLSCertFile;
  kClientKeyWithoutCertificate,
  // Config::TLSCAFile missing, unreadable or holding no certificate.
  kCaFile,
};
[[nodiscard]] IRC_EXPORT std::error_code make_error_code(NetErrc e) noexcept;

// What went wrong, whatever the category of the code.
enum class Condition {
  // The host could not be resolved, or the address was not one
  // (ResolveCategory, Errc::kNoAddress, Errc::kInvalidAddress).
  kResolve = 1,
  // No connection could be made to a resolved address (refused,
  // unreachable: errno values of connect).
  kConnect,
  // The TLS handshake or a TLS record failed (TlsCategory).
  kTls,
  // The server's certificate was rejected (VerifyCategory).
  kCertificate,
  // The connection ended under a read or write: closed by the client, reset
  // or closed by the peer, cut off in a TLS record.
  kClosed,
  // A dial or a write did not finish within its time limit (also ETIMEDOUT).
  kTimeout,
  // A certificate, key or CA file of Config cannot be used (NetErrc
  // kClientCertificate to kCaFile); trying again will not help.
  kTlsFiles,
};

// The category of Condition values; its name is "irc.net".
[[nodiscard]] IRC_EXPORT const std::error_category&
ConditionCategory() noexcept;
[[nodiscard]] IRC_EXPORT std::error_condition make_error_condition(
    Condition c) noexcept;

}  // namespace irc

template <>
struct std::is_error_code_enum<irc::NetErrc> : std::true_type {};
template <>
struct std::is_error_condition_enum<irc::Condition> : std::true_type {};
