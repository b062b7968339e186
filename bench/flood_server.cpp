// A flood server for one client, as a program of its own so that the
// client's CPU time can be taken apart from the server's.
//
//   flood_server [--lines M] [--members N] [--tags PERCENT] [--seed S]
//                [--plain] [--timeout SECONDS]
//
// Listens on 127.0.0.1 with a free port and prints "port=P" on stdout,
// accepts one client, registers it and puts it into #bench with N members,
// then sends M lines (mixed commands unless --plain) and PING :bench-done.
// Prints "start_ns=T" (CLOCK_MONOTONIC just before the first flood byte),
// then "sent=M" and "server_cpu_s=C", and keeps the connection open until
// the client closes it or the timeout passes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "flood.hpp"

namespace {

long long monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool parseNumber(const char* text, long& out) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 0) return false;
  out = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::FloodSettings settings;
  settings.mixed = true;
  long timeout = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    if (arg == "--plain") {
      settings.mixed = false;
      continue;
    }
    if (i + 1 >= argc || !parseNumber(argv[i + 1], value)) {
      std::fprintf(stderr, "flood_server: bad or missing value for %s\n",
                   arg.c_str());
      return 2;
    }
    ++i;
    if (arg == "--lines") {
      settings.lines = value;
    } else if (arg == "--members") {
      settings.members = static_cast<int>(value);
    } else if (arg == "--tags") {
      settings.taggedPercent = static_cast<int>(value);
    } else if (arg == "--seed") {
      settings.seed = static_cast<std::uint64_t>(value);
    } else if (arg == "--timeout") {
      timeout = value;
    } else {
      std::fprintf(stderr, "flood_server: unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  const std::vector<std::string> flood = bench::MakeFlood(settings);
  std::uint16_t port = 0;
  const int listener = bench::ListenLoopback(port);
  if (listener < 0) {
    std::fprintf(stderr, "flood_server: cannot listen: %s\n",
                 std::strerror(errno));
    return 1;
  }
  std::printf("port=%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0) {
    std::fprintf(stderr, "flood_server: no client within %ld s\n", timeout);
    return 1;
  }
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::string nick;
  if (fd < 0 || !bench::Welcome(fd, settings.members, true, nick)) {
    std::fprintf(stderr, "flood_server: the client did not register\n");
    return 1;
  }
  const double cpu0 = processCpuSeconds();
  std::printf("start_ns=%lld\n", monotonicNs());
  std::fflush(stdout);
  if (!bench::SendFlood(fd, flood)) {
    std::fprintf(stderr,
                 "flood_server: the client went away during the flood\n");
    return 1;
  }
  std::printf("sent=%ld\nserver_cpu_s=%.3f\n", settings.lines,
              processCpuSeconds() - cpu0);
  std::fflush(stdout);

  const long long deadline = monotonicNs() + timeout * 1'000'000'000LL;
  for (;;) {
    const long long left = (deadline - monotonicNs()) / 1'000'000;
    if (left <= 0) break;
    pollfd c{fd, POLLIN, 0};
    if (::poll(&c, 1, static_cast<int>(left)) <= 0) break;
    char drop[4096];
    if (::recv(fd, drop, sizeof drop, 0) <= 0) break;
  }
  ::close(fd);
  ::close(listener);
  return 0;
}
