/*
 * Runs a plain or TLS server on the loopback interface for tests. An acceptor thread polls the
 * listening socket and starts one worker per connection; the worker completes the TLS handshake if
 * there is one, then runs the handler on a ServerConn. ServerConn keeps its socket non-blocking:
 * each operation is tried first, and WaitUntil polls for the readiness it lacks until a deadline.
 * TLS traffic passes through a custom BIO over the same descriptor. The mutex guards the open
 * descriptors and the worker list, which Stop uses to wake and join the workers.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace irc::test {
namespace {

using Clock = std::chrono::steady_clock;

// MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE that would end
// the test process. The retry flag is what makes SSL_get_error report WANT_WRITE; without it a
// full socket buffer would look fatal.
int BioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const int fd =
      static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t n =
      ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// At end of stream recv returns 0 and no retry flag is set, so the SSL layer sees a failure rather
// than a reason to wait.
int BioRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  const int fd =
      static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and needs success from it; nothing is buffered here, so
// there is no work to do.
long BioCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int)
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// Built on first use; static initialisation keeps concurrent workers from building it twice. BIOs
// point to the method, so it has to outlive them. No destroy callback is set, so freeing a BIO
// leaves the descriptor open.
const BIO_METHOD* Method() {
  static const std::unique_ptr<BIO_METHOD, void (*)(BIO_METHOD*)> m = [] {
    std::unique_ptr<BIO_METHOD, void (*)(BIO_METHOD*)> p(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test sock"),
        BIO_meth_free);
    BIO_meth_set_write(p.get(), BioWrite);
    BIO_meth_set_read(p.get(), BioRead);
    BIO_meth_set_ctrl(p.get(), BioCtrl);
    BIO_meth_set_create(p.get(), BioCreate);
    return p;
  }();
  return m.get();
}

// Waits for events until deadline; false on timeout.
bool WaitUntil(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass so that interrupted polls don't extend the deadline. Less than a
    // millisecond left truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Hang-ups and socket errors also land here; the caller's next attempt then reports them.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// Takes ownership of both the socket and the session. A null session means plain TCP.
ServerConn::ServerConn(int socket, SSL* session) : fd(socket), ssl(session) {
  SetNonBlocking(fd);
  if (ssl != nullptr) {
    BIO* bio = BIO_new(Method());
    // The BIO keeps the descriptor in its data pointer, as the reads and
    // writes of Method() expect.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // The session takes over the single BIO reference, serving both directions, and frees it in
    // SSL_free.
    SSL_set_bio(ssl, bio, bio);
  }
}

ServerConn::~ServerConn() {
  SSL_free(ssl);
  ::close(fd);
}

// Needs a TLS session; the worker skips this call for plain connections.
bool ServerConn::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could make a simple
    // wait look like a failure.
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) return true;
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0 || !WaitUntil(fd, events, deadline)) {
      ERR_clear_error();
      return false;
    }
  }
}

// Returns the byte count, 0 for an orderly end of stream, or -1 for an error or timeout. In TLS an
// orderly end means the peer sent close_notify.
long ServerConn::rawRead(char* buf, std::size_t cap,  // NOLINT(runtime/int)
                         Clock::time_point deadline) {
  while (true) {
    short events = POLLIN;
    if (ssl == nullptr) {
      const ssize_t n = ::recv(fd, buf, cap, 0);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EINTR) return -1;
    } else {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_read_ex(ssl, buf, cap, &n) == 1) {
        return static_cast<long>(n);  // NOLINT(runtime/int)
      }
      const int e = SSL_get_error(ssl, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // A TLS read can have to send protocol data first, so the wait follows the direction OpenSSL
      // asks for.
      if (e == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return -1;
      }
    }
    if (!WaitUntil(fd, events, deadline)) return -1;
  }
}

// Bytes after the line feed stay in pending for the next call: "A\r\nB" yields "A" and keeps "B".
// An incomplete line also stays there after a timeout.
bool ServerConn::ReadLine(std::string& line,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > 0 && pending[end - 1] == '\r') --end;
      line.assign(pending, 0, end);
      pending.erase(0, lf + 1);
      return true;
    }
    char buf[4096];
    const auto n = rawRead(buf, sizeof buf, deadline);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t ServerConn::Read(char* buf, std::size_t cap,
                             std::chrono::milliseconds timeout) {
  // Bytes ReadLine took in beyond its line go out first, or the stream would lose its order. This
  // path doesn't wait and may return less than cap.
  if (!pending.empty()) {
    const std::size_t n = std::min(cap, pending.size());
    pending.copy(buf, n);
    pending.erase(0, n);
    return n;
  }
  const auto n = rawRead(buf, cap, Clock::now() + timeout);
  return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

bool ServerConn::Write(std::string_view data) {
  // One deadline covers the whole of data, not each chunk.
  const auto deadline = Clock::now() + 10s;
  while (!data.empty()) {
    short events = POLLOUT;
    if (ssl == nullptr) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return false;
    } else {
      ERR_clear_error();
      std::size_t n = 0;
      // After a wait OpenSSL expects the same buffer and length again; that holds because data
      // shrinks only on success.
      if (SSL_write_ex(ssl, data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int e = SSL_get_error(ssl, 0);
      if (e == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return false;
      }
    }
    if (!WaitUntil(fd, events, deadline)) return false;
  }
  return true;
}

// Sends close_notify without waiting for the peer's reply. The descriptor stays open until the
// destructor, so its number can't be reused while the server still lists it.
void ServerConn::Close() {
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    ERR_clear_error();
  }
  ::shutdown(fd, SHUT_RDWR);
}

std::string ServerConn::PeerFingerprint() const {
  if (ssl == nullptr) return {};
  // A borrowed pointer, not to be freed. It is null when the client presented no certificate.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::string ServerConn::Sni() const {
  if (ssl == nullptr) return {};
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return name == nullptr ? std::string() : std::string(name);
}

TestServer::TestServer(Handler h) : TestServer(std::move(h), Options()) {}

TestServer::TestServer(Handler h, Options o)
    : handler(std::move(h)), options(std::move(o)) {
  // The certificate is loaded before the socket is opened, so a failure here leaves no descriptor
  // to close.
  if (options.tls) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx.get(),
                                           options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      throw std::runtime_error("test server: cannot load certificate");
    }
    if (options.requestClientCert) {
      // The callback accepts whatever certificate the client presents, even one from an unknown
      // authority, and a client without one still connects. Handlers can tell them apart with
      // PeerFingerprint.
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER,
                         [](int, X509_STORE_CTX*) { return 1; });
    }
  }
  const bool v6 = options.ipv6;
  listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) throw std::runtime_error("test server: socket");
  // Zeroing leaves the port at 0, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&ss), len) < 0 ||
      ::listen(listenFd, 64) < 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    ::close(listenFd);
    throw std::runtime_error("test server: cannot listen");
  }
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because the thread uses the members set above and a throw after this point would
  // destroy a joinable thread.
  acceptor = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // Joins the acceptor, which still polls listenFd, before that descriptor is closed.
  Stop();
  ::close(listenFd);
}

std::string TestServer::Addr() const {
  return options.ipv6 ? "[::1]:" + std::to_string(port)
                      : "127.0.0.1:" + std::to_string(port);
}

// Puts another host name before the same port. An IPv6 literal must already carry its brackets.
std::string TestServer::AddrAs(const std::string& host) const {
  return host + ":" + std::to_string(port);
}

void TestServer::acceptLoop() {
  while (!stopping.load()) {
    pollfd p{listenFd, POLLIN, 0};
    // The 50 ms limit bounds how long a stop request goes unnoticed.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted;
    std::lock_guard lock(mu);
    // A stop may arrive after the loop's check; such a connection is counted as accepted but
    // closed unserved.
    if (stopping.load()) {
      ::close(fd);
      break;
    }
    openFds.insert(fd);
    // The handshake runs in the worker, so a slow client doesn't hold up further accepts. The
    // worker needs mu to finish, so it can't erase fd before this block has stored the thread.
    workers.emplace_back([this, fd] {
      auto conn = std::make_unique<ServerConn>(
          fd, ctx == nullptr ? nullptr : SSL_new(ctx.get()));
      if (ctx == nullptr || conn->Accept(10s)) {
        handler(*conn);
      } else {
        ++handshakeFailures;
      }
      std::lock_guard l(mu);
      openFds.erase(fd);
      conn.reset();  // closes fd while no Stop() can shut it down
    });
  }
}

// Only the first call does the work; a later one returns at once, even if the first is still
// joining. A handler must not call it, since its own thread would be among those joined.
void TestServer::Stop() {
  if (stopping.exchange(true)) return;
  // With the acceptor gone, no worker can be added after the list is taken.
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu);
    // Shutting the sockets down wakes workers waiting in poll, whose reads then end.
    for (int fd : openFds) ::shutdown(fd, SHUT_RDWR);
    all.swap(workers);
  }
  // Joined outside the lock, because each worker takes mu before it exits and would otherwise
  // deadlock.
  for (auto& t : all) t.join();
}

bool TestServer::HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding is the real test: an IPv6 socket can often be created even where ::1 isn't configured.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace irc::test
