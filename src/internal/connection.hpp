// A client's network connection: plain TCP, or TLS (OpenSSL) on top of it.
//
// A Connection is always held by std::shared_ptr: the client's record, its
// reader thread and every writer that copied the pointer share it, and the
// socket descriptor is released only when the last of them lets go, so a
// late writer never touches a descriptor that has been reused.
//
// Thread-safety: one thread may Read while any number of threads WriteAll
// and Close concurrently. Each WriteAll goes out as one unit; concurrent
// writers are serialised and never interleave. The socket is non-blocking
// and waits happen in poll(); the OpenSSL object is only touched under a
// lock that is never held while waiting, so reading and writing a TLS
// connection proceed independently. Writes never raise SIGPIPE (send with
// MSG_NOSIGNAL, also beneath TLS); no signal disposition is changed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "irc/context.hpp"
#include "irc/mutex.hpp"
#include "irc/net_error.hpp"

using SSL = struct ssl_st;

namespace irc::internal {

struct DialOptions {
  bool tls = false;
  // Accept any server certificate (no chain, name or address check).
  bool skipVerify = false;
  // Resolving, connecting and the handshake together fail with
  // NetErrc::kDialTimeout after this long. Zero: no limit.
  std::chrono::nanoseconds dialTimeout{0};
  // A WriteAll during which the socket accepts nothing for this long fails
  // with NetErrc::kWriteTimeout. Zero: no limit.
  std::chrono::nanoseconds writeTimeout{0};
  // TLS only. PEM client certificate (chain) and key presented to the
  // server; an empty keyFile reads the key from certFile. PEM authorities
  // trusted instead of the system's (not read with skipVerify). Read on
  // every Dial, before the socket is opened; see NetErrc kClientCertificate
  // to kCaFile for their failures.
  std::string certFile{};
  std::string keyFile{};
  std::string caFile{};
  // When it ends (or has ended), the dial stops at once and fails with its
  // reason (Context::Err). Null: the dial is not tied to a lifetime.
  ContextPtr lifetime = nullptr;
};

// Dial and the I/O operations return the errors of irc/net_error.hpp.
using irc::make_error_code;
using irc::NetCategory;
using irc::NetErrc;
using irc::ResolveCategory;
using irc::TlsCategory;
using irc::VerifyCategory;

class Connection {
  struct Token {};

 public:
  // Resolves addr ("host:port"; host a name, an IPv4 address or a bracketed
  // IPv6 address as in "[::1]:6667"), connects to each address in turn until
  // one accepts, then with opts.tls runs the TLS handshake: at least TLS 1.2,
  // the chain verified against opts.caFile or else the system's trusted
  // roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply
  // and are read on every Dial), with opts.certFile presented when set, and the
  // host name checked and sent as SNI, or for an IP address the address checked
  // and no SNI sent. Blocks until then, or until opts.dialTimeout passes or
  // opts.lifetime ends. A host given as an IP address is resolved in place; a
  // name is resolved on a thread of its own, which a dial that times out or is
  // cancelled leaves behind to finish (getaddrinfo cannot be interrupted). On
  // success out holds the connection; on failure out is untouched.
  [[nodiscard]] static std::error_code Dial(std::string_view addr,
                                            const DialOptions& opts,
                                            std::shared_ptr<Connection>& out);

  Connection(Token, int socket, SSL* session,
             std::chrono::nanoseconds writeTimeout) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of data as one unit. Fails (never SIGPIPE) when the peer has
  // closed, with NetErrc::kClosed after Close(), and with
  // NetErrc::kWriteTimeout when the socket takes nothing for the dial's
  // writeTimeout.
  [[nodiscard]] std::error_code WriteAll(std::string_view data)
      IRC_EXCLUDES(writeMu, sslMu);

  // Blocks until some bytes arrive and returns their count (at most cap).
  // Returns 0 with ec clear at the end of the stream, 0 with ec set on
  // failure. After Close() it returns promptly, with NetErrc::kClosed or as
  // the end of the stream. One reader at a time.
  [[nodiscard]] std::size_t Read(char* buf, std::size_t cap,
                                 std::error_code& ec) IRC_EXCLUDES(sslMu);

  // As Read, but never waits: when no bytes are waiting yet (or TLS has
  // only part of a record) it returns 0 with ec set to
  // std::errc::operation_would_block. Shares Read's one reader.
  [[nodiscard]] std::size_t ReadWaiting(char* buf, std::size_t cap,
                                        std::error_code& ec)
      IRC_EXCLUDES(sslMu);

  // Shuts the socket down in both directions: the peer sees the end of the
  // stream, a blocked Read wakes, later reads and writes fail. No TLS
  // close_notify is sent. The first call returns the result of the shutdown
  // (none on success); every later call returns NetErrc::kClosed.
  std::error_code Close();

  [[nodiscard]] bool IsTls() const noexcept { return ssl != nullptr; }

 private:
  struct SslDeleter {
    void operator()(SSL* s) const noexcept;
  };

  // Waits until fd is ready for events (POLLIN/POLLOUT) or the connection is
  // closed; a writer gives up with NetErrc::kWriteTimeout after
  // writeTimeout.
  [[nodiscard]] std::error_code wait(short events, bool writing) const;
  // One attempt at a read. Without bytes to return and without failure or
  // the end of the stream, returns 0 with ec clear and waitFor set to what
  // the socket must become ready for.
  [[nodiscard]] std::size_t readOnce(char* buf, std::size_t cap,
                                     std::error_code& ec, short& waitFor)
      IRC_EXCLUDES(sslMu);
  [[nodiscard]] std::error_code writePlain(std::string_view data)
      IRC_REQUIRES(writeMu);
  [[nodiscard]] std::error_code writeTls(std::string_view data)
      IRC_REQUIRES(writeMu) IRC_EXCLUDES(sslMu);

  const int fd;
  const std::chrono::nanoseconds writeTimeout;
  std::atomic<bool> closed{false};
  // Held for a whole WriteAll, so that writers never interleave. Taken before
  // sslMu, never while sslMu is held.
  Mutex writeMu;
  // Held around every call on ssl (never while waiting in poll), because an
  // OpenSSL object must not be used by two threads at once.
  Mutex sslMu;
  // Set once in the constructor; the object it points to is guarded.
  const std::unique_ptr<SSL, SslDeleter> ssl IRC_PT_GUARDED_BY(sslMu);
};

}  // namespace irc::internal
