#include "internal/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "irc/error.hpp"

namespace irc::internal {
namespace {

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
struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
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

using Clock = std::chrono::steady_clock;

// Now plus timeout; no deadline (the largest time point) for a zero timeout.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return Clock::time_point::max();
  }
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

enum class Woken { kReady, kWake, kDeadline };

// Waits until fd reports any of events (or an error or hang-up), until wake
// (when not -1) is readable, or until deadline passes (never for the
// largest time point), and says which.
std::error_code WaitFd(int fd, short events, int wake,
                       Clock::time_point deadline, Woken& why) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  const nfds_t n = wake >= 0 ? 2 : 1;
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        why = Woken::kDeadline;
        return {};
      }
      // Rounded up, so that the wait never ends before the deadline.
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    const int r = ::poll(p, n, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    if (r == 0) continue;
    why = n == 2 && p[1].revents != 0 ? Woken::kWake : Woken::kReady;
    return {};
  }
}

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  // Only fails when the counter is full, and then it is readable anyway.
  if (::write(eventFd, &one, sizeof one) < 0) {
  }
}

// The limits of one dial: its deadline and its lifetime. The lifetime's end
// is seen through an eventfd that a callback on the context signals, so
// that every wait of the dial (for the resolver, the connect, the
// handshake) ends at once.
class DialLimits {
 public:
  explicit DialLimits(const DialOptions& opts)
      : deadline(DeadlineAfter(opts.dialTimeout)),
        lifetime(opts.lifetime),
        wake(lifetime ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}
  DialLimits(const DialLimits&) = delete;
  DialLimits& operator=(const DialLimits&) = delete;

  // Starts watching the lifetime; its reason when it has ended already.
  [[nodiscard]] std::error_code Start() {
    if (!lifetime) return {};
    if (lifetime->Done()) return lifetime->Err();
    if (wake.Get() < 0) return Errno();
    ended = lifetime->OnDone([fd = wake.Get()] { Signal(fd); });
    return {};
  }

  // Waits until fd is ready for events; the dial's error when the deadline
  // passes or the lifetime ends first.
  [[nodiscard]] std::error_code Wait(int fd, short events) const {
    Woken why = Woken::kReady;
    if (auto ec = WaitFd(fd, events, wake.Get(), deadline, why)) return ec;
    return reason(why);
  }

  // The dial's error when it must stop before its next step.
  [[nodiscard]] std::error_code Check() const {
    if (lifetime && lifetime->Done()) return reason(Woken::kWake);
    if (Clock::now() >= deadline) return reason(Woken::kDeadline);
    return {};
  }

 private:
  [[nodiscard]] std::error_code reason(Woken why) const {
    switch (why) {
      case Woken::kReady:
        break;
      case Woken::kWake:
        return lifetime->Err();
      case Woken::kDeadline:
        return make_error_code(NetErrc::kDialTimeout);
    }
    return {};
  }

  const Clock::time_point deadline;
  const ContextPtr lifetime;
  const Fd wake;
  // Declared after wake, so it is released first: its callback writes to
  // wake, and releasing it waits for a callback that is running.
  Context::Subscription ended;
};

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

using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

addrinfo TcpHints() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

std::error_code ResolveError(int rc, int savedErrno) {
  if (rc == EAI_SYSTEM) return Errno(savedErrno);
  if (rc != 0) return {rc, ResolveCategory()};
  return {};
}

// One name resolution, shared by the dial and the thread that runs it, so
// that a dial that gives up can leave the thread to finish on its own.
struct Resolution {
  Resolution(std::string h, std::string p)
      : host(std::move(h)),
        port(std::move(p)),
        signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;
  ~Resolution() {
    if (list != nullptr) freeaddrinfo(list);
  }

  const std::string host;
  const std::string port;
  // Readable once the thread has finished.
  const Fd signal;
  // Set by the thread after it wrote the fields below.
  std::atomic<bool> finished{false};
  int rc = 0;
  int savedErrno = 0;
  addrinfo* list = nullptr;
};

// An IP address (or no host) is resolved in place, which never blocks; a
// name is resolved on a thread of its own, because getaddrinfo cannot be
// interrupted, and abandoned when the dial's limits end first.
std::error_code Resolve(const std::string& host, const std::string& port,
                        const DialLimits& limits, AddrList& out) {
  if (host.empty() || IsIpAddress(host)) {
    addrinfo hints = TcpHints();
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                               port.c_str(), &hints, &raw);
    const int saved = errno;
    out.reset(raw);
    return ResolveError(rc, saved);
  }
  auto r = std::make_shared<Resolution>(host, port);
  if (r->signal.Get() < 0) return Errno();
  std::thread worker;
  try {
    worker = std::thread([r] {
      const addrinfo hints = TcpHints();
      addrinfo* raw = nullptr;
      r->rc = getaddrinfo(r->host.c_str(), r->port.c_str(), &hints, &raw);
      r->savedErrno = errno;
      r->list = raw;
      r->finished.store(true, std::memory_order_release);
      Signal(r->signal.Get());
    });
  } catch (const std::system_error& e) {
    return e.code();
  }
  if (auto ec = limits.Wait(r->signal.Get(), POLLIN)) {
    worker.detach();
    return ec;
  }
  // The signal is written only after finished is set.
  if (!r->finished.load(std::memory_order_acquire)) {
    worker.detach();
    return Errno(EIO);
  }
  // Signalling is the thread's last step, so the join is at once. It ends
  // the thread before the dial returns: a thread still exiting holds the
  // resolver's per-thread buffers, which a program that exits right away
  // would lose (and a leak checker report).
  worker.join();
  if (auto ec = ResolveError(r->rc, r->savedErrno)) return ec;
  out.reset(std::exchange(r->list, nullptr));
  return {};
}

// Connects to each address in turn until one accepts. The socket is
// non-blocking from the start, so that the connect waits within the limits.
std::error_code ConnectTcp(const addrinfo* list, const DialLimits& limits,
                           int& out) {
  std::error_code last = irc::make_error_code(irc::Errc::kNoAddress);
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (auto ec = limits.Check()) return ec;
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                   a->ai_protocol));
    if (fd.Get() < 0) {
      last = Errno();
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) < 0) {
      // An interrupted connect goes on in the background.
      if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) {
        last = Errno();
        continue;
      }
      if (auto ec = limits.Wait(fd.Get(), POLLOUT)) return ec;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) {
        soErr = errno;
      }
      if (soErr != 0) {
        last = Errno(soErr);
        continue;
      }
    }
    const int one = 1;
    // Lines are small and written whole; do not hold them back.
    (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = fd.Release();
    return {};
  }
  return last;
}

using SslCtx = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// An encrypted key is refused rather than prompted for on the terminal.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
  return -1;
}

// The client certificate and key of opts, loaded into ctx.
std::error_code UseClientCertificate(SSL_CTX* ctx, const DialOptions& opts) {
  if (opts.certFile.empty()) {
    if (opts.keyFile.empty()) return {};
    return make_error_code(NetErrc::kClientKeyWithoutCertificate);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, opts.certFile.c_str()) != 1) {
    ERR_clear_error();
    return make_error_code(NetErrc::kClientCertificate);
  }
  const std::string& keyFile =
      opts.keyFile.empty() ? opts.certFile : opts.keyFile;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
  {
    std::unique_ptr<BIO, BioDeleter> in(BIO_new_file(keyFile.c_str(), "r"));
    if (in != nullptr) {
      key.reset(
          PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
    }
  }
  if (key == nullptr) {
    ERR_clear_error();
    return make_error_code(NetErrc::kClientKey);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return make_error_code(NetErrc::kClientKeyMismatch);
  }
  return {};
}

// The TLS settings of one dial. A context per dial, so that the trusted
// roots (and SSL_CERT_FILE or SSL_CERT_DIR) and the files of opts are read
// afresh each time.
std::error_code NewTlsContext(const DialOptions& opts, SslCtx& out) {
  ERR_clear_error();
  SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) return LastTlsError(SSL_ERROR_SSL, 0);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return LastTlsError(SSL_ERROR_SSL, 0);
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);
  if (opts.skipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    // Without SSL_VERIFY_PEER OpenSSL would record but not enforce a failed
    // chain or name check.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!opts.caFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), opts.caFile.c_str(),
                                        nullptr) != 1) {
        ERR_clear_error();
        return make_error_code(NetErrc::kCaFile);
      }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return LastTlsError(SSL_ERROR_SSL, 0);
    }
  }
  if (auto ec = UseClientCertificate(ctx.get(), opts)) return ec;
  out = std::move(ctx);
  return {};
}

}  // namespace

void Connection::SslDeleter::operator()(SSL* s) const noexcept { SSL_free(s); }

Connection::Connection(Token, int socket, SSL* session,
                       std::chrono::nanoseconds writeLimit) noexcept
    : fd(socket), writeTimeout(writeLimit), ssl(session) {}

Connection::~Connection() { ::close(fd); }

std::error_code Connection::Dial(std::string_view addr, const DialOptions& opts,
                                 std::shared_ptr<Connection>& out) {
  std::string host;
  std::string port;
  if (!SplitHostPort(addr, host, port)) {
    return irc::make_error_code(irc::Errc::kInvalidAddress);
  }
  // Files that cannot be used fail the dial before the server hears of it.
  SslCtx ctx;
  if (opts.tls) {
    if (auto ec = NewTlsContext(opts, ctx)) return ec;
  }
  DialLimits limits(opts);
  if (auto ec = limits.Start()) return ec;
  AddrList list;
  if (auto ec = Resolve(host, port, limits, list)) return ec;
  int rawFd = -1;
  if (auto ec = ConnectTcp(list.get(), limits, rawFd)) return ec;
  Fd fd(rawFd);
  if (!opts.tls) {
    out = std::make_shared<Connection>(Token{}, fd.Release(), nullptr,
                                       opts.writeTimeout);
    return {};
  }

  ERR_clear_error();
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
  // The BIO keeps the descriptor in its data pointer, never dereferenced.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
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
      ec = limits.Wait(fd.Get(), POLLIN);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      ec = limits.Wait(fd.Get(), POLLOUT);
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
  out = std::make_shared<Connection>(Token{}, fd.Release(), ssl.release(),
                                     opts.writeTimeout);
  return {};
}

std::error_code Connection::wait(short events, bool writing) const {
  if (closed.load()) return make_error_code(NetErrc::kClosed);
  // Each wait of a writer gets the whole limit: the socket becomes ready
  // only once the peer has taken some of what is buffered, which is
  // progress.
  const auto deadline =
      writing ? DeadlineAfter(writeTimeout) : Clock::time_point::max();
  Woken why = Woken::kReady;
  // Close() shuts the socket down, which makes poll report it ready.
  if (auto ec = WaitFd(fd, events, -1, deadline, why)) return ec;
  if (closed.load()) return make_error_code(NetErrc::kClosed);
  if (why == Woken::kDeadline) return make_error_code(NetErrc::kWriteTimeout);
  return {};
}

std::size_t Connection::Read(char* buf, std::size_t cap, std::error_code& ec) {
  ec.clear();
  if (cap == 0) return 0;
  while (true) {
    short waitFor = 0;
    const std::size_t n = readOnce(buf, cap, ec, waitFor);
    if (n > 0 || ec || waitFor == 0) return n;
    if ((ec = wait(waitFor, false))) return 0;
  }
}

std::size_t Connection::ReadWaiting(char* buf, std::size_t cap,
                                    std::error_code& ec) {
  ec.clear();
  if (cap == 0) return 0;
  short waitFor = 0;
  const std::size_t n = readOnce(buf, cap, ec, waitFor);
  if (n == 0 && !ec && waitFor != 0) {
    ec = std::make_error_code(std::errc::operation_would_block);
  }
  return n;
}

std::size_t Connection::readOnce(char* buf, std::size_t cap,
                                 std::error_code& ec, short& waitFor) {
  waitFor = 0;
  if (closed.load()) {
    ec = make_error_code(NetErrc::kClosed);
    return 0;
  }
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
    waitFor = POLLIN;
    return 0;
  }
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
  } else if (e == SSL_ERROR_WANT_READ) {
    waitFor = POLLIN;
  } else {
    ec = closed.load() ? make_error_code(NetErrc::kClosed)
                       : LastTlsError(e, saved);
    ERR_clear_error();
  }
  return 0;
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
    if (auto ec = wait(POLLOUT, true)) return ec;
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
    if (auto ec = wait(waitFor, true)) return ec;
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
