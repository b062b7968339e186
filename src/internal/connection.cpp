#include "internal/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "irc/error.hpp"

namespace irc::internal {
namespace {

class ResolveCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "resolve"; }
  std::string message(int code) const override { return gai_strerror(code); }
};

class TlsCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override {
    const char* reason =
        ERR_reason_error_string(static_cast<unsigned long>(code));
    if (reason != nullptr) return std::string("tls: ") + reason;
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(code), text, sizeof text);
    return std::string("tls: ") + text;
  }
};

class VerifyCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "x509"; }
  std::string message(int code) const override {
    return std::string("certificate verify failed: ") +
           X509_verify_cert_error_string(code);
  }
};

class NetCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int code) const override {
    switch (static_cast<NetErrc>(code)) {
      case NetErrc::kClosed:
        return "use of closed network connection";
      case NetErrc::kUnexpectedEof:
        return "unexpected end of stream";
    }
    return "network error";
  }
};

std::error_code Errno(int e = errno) { return {e, std::system_category()}; }

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct BioMethodDeleter {
  void operator()(BIO_METHOD* m) const noexcept { BIO_meth_free(m); }
};

class Fd {
 public:
  explicit Fd(int socket) noexcept : fd(socket) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int Get() const noexcept { return fd; }
  [[nodiscard]] int Release() noexcept {
    const int f = fd;
    fd = -1;
    return f;
  }

 private:
  int fd;
};

// A socket BIO that writes with send(MSG_NOSIGNAL): OpenSSL's own socket BIO
// writes with write(), which raises SIGPIPE on a connection the peer closed.
int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const int fd =
      static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t n =
      ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const int fd =
      static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* s) {
  return BioWrite(bio, s, static_cast<int>(std::char_traits<char>::length(s)));
}

long BioCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int)
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static const std::unique_ptr<BIO_METHOD, BioMethodDeleter> method = [] {
    std::unique_ptr<BIO_METHOD, BioMethodDeleter> m(BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "irc nosigpipe socket"));
    if (m != nullptr && (BIO_meth_set_write(m.get(), BioWrite) != 1 ||
                         BIO_meth_set_read(m.get(), BioRead) != 1 ||
                         BIO_meth_set_puts(m.get(), BioPuts) != 1 ||
                         BIO_meth_set_ctrl(m.get(), BioCtrl) != 1 ||
                         BIO_meth_set_create(m.get(), BioCreate) != 1)) {
      m.reset();
    }
    return m;
  }();
  return method.get();
}

// The error of the OpenSSL call that just failed on this thread, given
// SSL_get_error's verdict and the errno saved right after the call.
std::error_code LastTlsError(int sslError, int savedErrno) {
  const unsigned long e = ERR_peek_last_error();  // NOLINT(runtime/int)
  ERR_clear_error();
  if (sslError == SSL_ERROR_SYSCALL && e == 0) {
    if (savedErrno != 0) return Errno(savedErrno);
    return make_error_code(NetErrc::kUnexpectedEof);
  }
  if (e != 0) return {static_cast<int>(e), TlsCategory()};
  if (savedErrno != 0) return Errno(savedErrno);
  return make_error_code(NetErrc::kUnexpectedEof);
}

std::error_code WaitFd(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return Errno();
  }
  return {};
}

// Splits "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string& host,
                   std::string& port) {
  std::string_view h;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    h = addr.substr(1, close - 1);
    rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    rest.remove_prefix(1);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = addr.substr(0, colon);
    rest = addr.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous.
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (rest.empty() || h.find_first_of("[]") != std::string_view::npos ||
      rest.find_first_of("[]:") != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(rest);
  return true;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::error_code ConnectTcp(const std::string& host, const std::string& port,
                           int& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc == EAI_SYSTEM) return Errno();
  if (rc != 0) return {rc, ResolveCategory()};
  std::error_code last = irc::make_error_code(irc::Errc::kNoAddress);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    Fd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.Get() < 0) {
      last = Errno();
      continue;
    }
    int r;
    do {
      r = ::connect(fd.Get(), a->ai_addr, a->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      // An interrupted connect goes on in the background.
      if (errno == EALREADY || errno == EINPROGRESS) {
        pollfd p{fd.Get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) {
          soErr = errno;
        }
        if (soErr != 0) {
          last = Errno(soErr);
          continue;
        }
      } else {
        last = Errno();
        continue;
      }
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return Errno();
    }
    const int one = 1;
    // Lines are small and written whole; do not hold them back.
    (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = fd.Release();
    return {};
  }
  return last;
}

}  // namespace

const std::error_category& ResolveCategory() noexcept {
  static const ResolveCategoryImpl c;
  return c;
}
const std::error_category& TlsCategory() noexcept {
  static const TlsCategoryImpl c;
  return c;
}
const std::error_category& VerifyCategory() noexcept {
  static const VerifyCategoryImpl c;
  return c;
}
const std::error_category& NetCategory() noexcept {
  static const NetCategoryImpl c;
  return c;
}
std::error_code make_error_code(NetErrc e) noexcept {
  return {static_cast<int>(e), NetCategory()};
}

void Connection::SslDeleter::operator()(SSL* s) const noexcept { SSL_free(s); }

Connection::Connection(Token, int socket, SSL* session) noexcept
    : fd(socket), ssl(session) {}

Connection::~Connection() { ::close(fd); }

std::error_code Connection::Dial(std::string_view addr, const DialOptions& opts,
                                 std::shared_ptr<Connection>& out) {
  std::string host;
  std::string port;
  if (!SplitHostPort(addr, host, port)) {
    return irc::make_error_code(irc::Errc::kInvalidAddress);
  }
  int rawFd = -1;
  if (auto ec = ConnectTcp(host, port, rawFd)) return ec;
  Fd fd(rawFd);
  if (!opts.tls) {
    out = std::make_shared<Connection>(Token{}, fd.Release(), nullptr);
    return {};
  }

  ERR_clear_error();
  // A context per dial, so that the trusted roots (and SSL_CERT_FILE or
  // SSL_CERT_DIR) are read afresh each time.
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) return LastTlsError(SSL_ERROR_SSL, 0);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return LastTlsError(SSL_ERROR_SSL, 0);
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (opts.skipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    // Without SSL_VERIFY_PEER OpenSSL would record but not enforce a failed
    // chain or name check.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return LastTlsError(SSL_ERROR_SSL, 0);
    }
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (ssl == nullptr) return LastTlsError(SSL_ERROR_SSL, 0);

  const bool isIp = IsIpAddress(host);
  if (!isIp && !host.empty() &&
      SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
               TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    return LastTlsError(SSL_ERROR_SSL, 0);
  }
  if (!opts.skipVerify) {
    const int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(
                              SSL_get0_param(ssl.get()), host.c_str())
                        : SSL_set1_host(ssl.get(), host.c_str());
    if (ok != 1) return LastTlsError(SSL_ERROR_SSL, 0);
  }

  const BIO_METHOD* method = SocketBioMethod();
  if (method == nullptr) return LastTlsError(SSL_ERROR_SSL, 0);
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return LastTlsError(SSL_ERROR_SSL, 0);
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.Get())));
  SSL_set_bio(ssl.get(), bio, bio);  // ssl owns bio from here

  while (true) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl.get());
    const int saved = errno;
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    std::error_code ec;
    if (e == SSL_ERROR_WANT_READ) {
      ec = WaitFd(fd.Get(), POLLIN);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ec = WaitFd(fd.Get(), POLLOUT);
    } else {
      const long v = SSL_get_verify_result(ssl.get());  // NOLINT(runtime/int)
      if (!opts.skipVerify && v != X509_V_OK) {
        ERR_clear_error();
        return {static_cast<int>(v), VerifyCategory()};
      }
      return LastTlsError(e, saved);
    }
    if (ec) return ec;
  }
  out = std::make_shared<Connection>(Token{}, fd.Release(), ssl.release());
  return {};
}

std::error_code Connection::wait(short events) const {
  if (closed.load()) return make_error_code(NetErrc::kClosed);
  // Close() shuts the socket down, which makes poll report it ready.
  if (auto ec = WaitFd(fd, events)) return ec;
  if (closed.load()) return make_error_code(NetErrc::kClosed);
  return {};
}

std::size_t Connection::Read(char* buf, std::size_t cap, std::error_code& ec) {
  ec.clear();
  if (cap == 0) return 0;
  while (true) {
    if (closed.load()) {
      ec = make_error_code(NetErrc::kClosed);
      return 0;
    }
    short waitFor = POLLIN;
    if (ssl == nullptr) {
      const ssize_t n = ::recv(fd, buf, cap, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        if (closed.load()) ec = make_error_code(NetErrc::kClosed);
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = closed.load() ? make_error_code(NetErrc::kClosed) : Errno();
        return 0;
      }
    } else {
      MutexLock lock(sslMu);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl.get(), buf, cap, &n);
      const int saved = errno;
      if (r == 1) return n;
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_ZERO_RETURN) {
        if (closed.load()) ec = make_error_code(NetErrc::kClosed);
        return 0;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        waitFor = POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        ec = closed.load() ? make_error_code(NetErrc::kClosed)
                           : LastTlsError(e, saved);
        ERR_clear_error();
        return 0;
      }
    }
    if ((ec = wait(waitFor))) return 0;
  }
}

std::error_code Connection::WriteAll(std::string_view data) {
  if (closed.load()) return make_error_code(NetErrc::kClosed);
  MutexLock lock(writeMu);
  return ssl == nullptr ? writePlain(data) : writeTls(data);
}

std::error_code Connection::writePlain(std::string_view data) {
  while (!data.empty()) {
    if (closed.load()) return make_error_code(NetErrc::kClosed);
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return closed.load() ? make_error_code(NetErrc::kClosed) : Errno();
    }
    if (auto ec = wait(POLLOUT)) return ec;
  }
  return {};
}

std::error_code Connection::writeTls(std::string_view data) {
  while (!data.empty()) {
    if (closed.load()) return make_error_code(NetErrc::kClosed);
    short waitFor = POLLOUT;
    {
      MutexLock lock(sslMu);
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl.get(), data.data(), data.size(), &n);
      const int saved = errno;
      if (r == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ) {
        waitFor = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        auto ec = closed.load() ? make_error_code(NetErrc::kClosed)
                                : LastTlsError(e, saved);
        ERR_clear_error();
        return ec;
      }
    }
    if (auto ec = wait(waitFor)) return ec;
  }
  return {};
}

std::error_code Connection::Close() {
  if (closed.exchange(true)) return make_error_code(NetErrc::kClosed);
  // The descriptor stays open until the destructor; shutting it down is
  // enough to end the stream for the peer and to wake poll and recv.
  if (::shutdown(fd, SHUT_RDWR) < 0 && errno != ENOTCONN) return Errno();
  return {};
}

}  // namespace irc::internal
