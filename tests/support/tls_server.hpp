// A loopback test server, plain or TLS, for network tests.
//
// TestServer binds port 0 on 127.0.0.1 (or ::1), listens before its
// constructor returns, and runs the handler for each accepted connection on
// a thread of its own, after the TLS handshake when TLS is on. Stop() (also
// run by the destructor) stops accepting, shuts every open connection down so
// that handlers blocked in a read return, and joins all threads. A
// ServerConn belongs to its handler thread; its reads take a deadline, so a
// scripted server fails with what it was waiting for instead of hanging.
// Writes use send(MSG_NOSIGNAL), so a client that went away never raises
// SIGPIPE in the test process.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace irc::test {

using namespace std::chrono_literals;

class ServerConn {
 public:
  ServerConn(int socket, SSL* session);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Reads up to the next line feed; line gets the bytes before it, without
  // one carriage return right before the line feed. False at the end of the
  // stream, on error or when the timeout passes.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout = 10s);
  // Reads some bytes (first those left over by ReadLine). 0 at the end of
  // the stream, on error or timeout.
  std::size_t Read(char* buf, std::size_t cap,
                   std::chrono::milliseconds timeout = 10s);
  // Writes all of data; false on failure.
  bool Write(std::string_view data);
  // Ends the connection: close_notify for TLS, then a shutdown of the socket.
  void Close();

  // The server name the client sent (SNI), empty when none or plain TCP.
  [[nodiscard]] std::string Sni() const;
  // The SHA-256 fingerprint (lower-case hex) of the certificate the client
  // presented, empty when none.
  [[nodiscard]] std::string PeerFingerprint() const;
  [[nodiscard]] int Fd() const { return fd; }
  // Runs the TLS handshake (server side); false on failure.
  bool Accept(std::chrono::milliseconds timeout);

 private:
  // Read from the socket or TLS; -1 on timeout or failure, 0 at end.
  long rawRead(char* buf, std::size_t cap,  // NOLINT(runtime/int)
               std::chrono::steady_clock::time_point deadline);

  int fd;
  SSL* ssl;  // owned; freed in the destructor
  std::string pending;
};

class TestServer {
 public:
  struct Options {
    bool tls = false;
    std::string certFile;
    std::string keyFile;
    bool ipv6 = false;
    // Asks the client for a certificate and accepts any it presents
    // (PeerFingerprint tells which); a client without one is accepted too.
    bool requestClientCert = false;
  };
  using Handler = std::function<void(ServerConn&)>;

  // Throws std::runtime_error if the server cannot listen.
  explicit TestServer(Handler h);
  TestServer(Handler h, Options o);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port; }
  // "127.0.0.1:port" or "[::1]:port".
  [[nodiscard]] std::string Addr() const;
  // host + ":" + port, for dialling the server under another name.
  [[nodiscard]] std::string AddrAs(const std::string& host) const;
  // Connections accepted so far, and TLS handshakes that failed.
  [[nodiscard]] int Accepted() const { return accepted.load(); }
  [[nodiscard]] int HandshakeFailures() const {
    return handshakeFailures.load();
  }
  void Stop();

  // Whether ::1 can be bound on this host.
  [[nodiscard]] static bool HasIpv6Loopback();

 private:
  void acceptLoop();

  Handler handler;
  Options options;
  int listenFd = -1;
  std::uint16_t port = 0;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx{nullptr, SSL_CTX_free};
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::atomic<int> handshakeFailures{0};
  std::thread acceptor;
  // Guards openFds and workers. openFds are the descriptors of live
  // connections, shut down by Stop().
  std::mutex mu;
  std::set<int> openFds;
  std::vector<std::thread> workers;
};

}  // namespace irc::test
