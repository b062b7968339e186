// FakeServer: a scripted IRC server for tests, on a real loopback socket.
//
// It listens on 127.0.0.1 with a port chosen by the kernel, accepts the
// client's connections one at a time and lets the test read the lines the
// client wrote (with a deadline) and write server lines back. Every wait is
// bounded; Expect fails the running test with what it wanted and what it saw.
// One test thread drives it; it owns its descriptors and closes them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace irc::testing {

using namespace std::chrono_literals;

class FakeServer {
 public:
  // On port, or on one the kernel chooses when it is 0 (a server started
  // again on the port of one that has gone).
  explicit FakeServer(std::uint16_t on = 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(on);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 16) != 0) {
      ADD_FAILURE() << "FakeServer: cannot listen: " << std::strerror(errno);
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    for (int fd : old) ::close(fd);
    if (conn >= 0) ::close(conn);
    if (listener >= 0) ::close(listener);
  }

  [[nodiscard]] std::uint16_t Port() const { return port; }
  [[nodiscard]] std::string Address() const {
    return "127.0.0.1:" + std::to_string(port);
  }

  // Accepts the next connection; it becomes the current one. The previous
  // connection stays open until CloseClient or the server's end.
  bool Accept(std::chrono::milliseconds timeout = 10s) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (conn >= 0) old.push_back(conn);
    conn = fd;
    buffer.clear();
    return true;
  }

  // Writes raw bytes to the current connection.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(conn, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool WriteLine(std::string_view line) {
    std::string s(line);
    s += "\r\n";
    return Write(s);
  }

  // The next line the client wrote, without its CR LF; nothing when the
  // deadline passes or the client closed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || conn < 0) return std::nullopt;
      pollfd p{conn, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with prefix and returns it; fails the test
  // with the lines seen when none comes in time.
  std::string Expect(std::string_view prefix,
                     std::chrono::milliseconds timeout = 10s) {
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = ReadLine(left.count() > 0 ? left : 0ms);
      if (!line) break;
      if (line->rfind(prefix, 0) == 0) return *line;
      seen.push_back(*line);
    }
    std::string got;
    for (const auto& s : seen) got += "\n  " + s;
    ADD_FAILURE() << "FakeServer: wanted a line starting with \"" << prefix
                  << "\"; got:" << (got.empty() ? " nothing" : got);
    return {};
  }

  // True when the client closes the connection before the deadline.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return true;
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Closes the current connection (the client sees the end of its stream).
  void CloseClient() {
    if (conn >= 0) ::close(conn);
    conn = -1;
  }
  // Resets the current connection (RST instead of FIN).
  void ResetClient() {
    if (conn < 0) return;
    linger l{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseClient();
  }

 private:
  int listener = -1;
  int conn = -1;
  std::vector<int> old;
  std::uint16_t port = 0;
  std::string buffer;
};

}  // namespace irc::testing
