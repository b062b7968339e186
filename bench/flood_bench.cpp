// Events per second one client handles from a flood on loopback.
//
//   flood_bench [LINES [SCENARIO]]
//
// LINES defaults to $BENCH_LINES, else 1000000; SCENARIO is "plain" or
// "channel" to run only that one (for per-thread profiles), else both.
//
// An in-process server registers the client and sends LINES PRIVMSG lines
// (150-250 bytes, half of them tagged) and a final PING. The client has one
// global handler that only counts. Two scenarios: "plain", the messages go
// to a channel the client is not in (the status target takes them), and
// "channel", the client is in the channel with 1000 members and every
// message comes from one of them, so routing and member lookups run.
//
// The clock runs from the first flood byte written to the final PING's
// event. Client CPU is the process's CPU time over that span minus the
// server thread's own.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flood.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/handle.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetEventsPerSecond = 3'000'000;
constexpr auto kRunTimeout = std::chrono::minutes(5);

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) +
           static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// What the handler sees of one run; the handler runs on the client's
// event-loop thread, the waiting on the main thread.
struct Run {
  std::atomic<long> messages{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  Clock::time_point end;
  double processCpuEnd = 0;
};

std::atomic<Run*> current{nullptr};

void countEvent(irc::Event& event, irc::Client& /*client*/) {
  Run* run = current.load(std::memory_order_acquire);
  if (run == nullptr) return;
  if (event.Name() == "packet.privmsg") {
    run->messages.fetch_add(1, std::memory_order_relaxed);
  } else if (event.Name() == "packet.ping" && event.Text == bench::kDoneToken) {
    const auto end = Clock::now();
    const double cpu = processCpuSeconds();
    std::lock_guard<std::mutex> lock(run->mutex);
    run->end = end;
    run->processCpuEnd = cpu;
    run->done = true;
    run->changed.notify_all();
  }
}

struct ServerFigures {
  bool ok = false;
  Clock::time_point start;
  double processCpuStart = 0;
  double serverCpu = 0;
};

struct Result {
  bool ok = false;
  double seconds = 0;
  double clientCpu = 0;
  long messages = 0;
};

Result runScenario(const char* name, long lines, bool join) {
  Result result;
  std::uint16_t port = 0;
  const int listener = bench::ListenLoopback(port);
  if (listener < 0) {
    std::fprintf(stderr, "flood_bench: cannot listen on loopback\n");
    return result;
  }
  Run run;
  current.store(&run, std::memory_order_release);

  bench::FloodSettings settings;
  settings.lines = lines;
  const std::vector<std::string> flood = bench::MakeFlood(settings);

  std::promise<void> finished;
  std::shared_future<void> finishedFuture = finished.get_future().share();
  std::promise<ServerFigures> figures;
  std::future<ServerFigures> figuresFuture = figures.get_future();
  std::thread server([&, finishedFuture] {
    ServerFigures f;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string nick;
    if (fd >= 0 && bench::Welcome(fd, 1000, join, nick)) {
      const double cpu0 = threadCpuSeconds();
      f.processCpuStart = processCpuSeconds();
      f.start = Clock::now();
      f.ok = bench::SendFlood(fd, flood);
      f.serverCpu = threadCpuSeconds() - cpu0;
    }
    figures.set_value(f);
    // The connection stays open until the client is done with it.
    finishedFuture.wait();
    if (fd >= 0) ::close(fd);
  });

  auto [ctx, cancel] = irc::Context::WithCancel(irc::Context::Background());
  irc::Config config;
  config.Nick = "bench";
  config.User = "bench";
  config.RealName = "bench";
  auto client = irc::Client::New(ctx, config);
  if (auto ec = client->Connect("127.0.0.1:" + std::to_string(port), false)) {
    std::fprintf(stderr, "flood_bench: connect: %s\n", ec.message().c_str());
  } else {
    std::unique_lock<std::mutex> lock(run.mutex);
    if (!run.changed.wait_for(lock, kRunTimeout, [&] { return run.done; })) {
      std::fprintf(
          stderr, "flood_bench: %s: no final event within %lld s\n", name,
          static_cast<long long>(std::chrono::seconds(kRunTimeout).count()));
    }
  }
  finished.set_value();
  client->Cancel();
  client.reset();
  cancel();
  // Wakes the server should the client never have connected.
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  current.store(nullptr, std::memory_order_release);

  const ServerFigures f = figuresFuture.get();
  std::lock_guard<std::mutex> lock(run.mutex);
  result.messages = run.messages.load();
  if (!f.ok || !run.done) return result;
  result.ok = true;
  result.seconds = std::chrono::duration<double>(run.end - f.start).count();
  result.clientCpu = run.processCpuEnd - f.processCpuStart - f.serverCpu;
  return result;
}

long linesSetting(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : std::getenv("BENCH_LINES");
  if (text == nullptr || *text == '\0') return 1'000'000;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return end != nullptr && *end == '\0' && n > 0 ? n : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = linesSetting(argc, argv);
  const std::string_view only = argc > 2 ? argv[2] : "";
  if (lines < 0 || (!only.empty() && only != "plain" && only != "channel")) {
    std::fprintf(stderr, "usage: flood_bench [LINES [plain|channel]]\n");
    return 2;
  }
  irc::Handle(countEvent);

  int failures = 0;
  std::printf("%-8s %10s %8s %12s %10s %12s %6s\n", "scenario", "lines",
              "seconds", "events/s", "vs 3M/s", "cpu us/line", "lost");
  for (const auto& [name, join] :
       {std::pair{"plain", false}, std::pair{"channel", true}}) {
    if (!only.empty() && only != name) continue;
    const Result r = runScenario(name, lines, join);
    const long lost = lines - r.messages;
    if (!r.ok || r.seconds <= 0) {
      std::printf("%-8s %10ld   failed (%ld messages counted)\n", name, lines,
                  r.messages);
      ++failures;
      continue;
    }
    const double rate = static_cast<double>(lines) / r.seconds;
    std::printf("%-8s %10ld %8.3f %12.0f %9.3fx %12.3f %6ld\n", name, lines,
                r.seconds, rate, rate / kTargetEventsPerSecond,
                r.clientCpu * 1e6 / static_cast<double>(lines), lost);
    std::fflush(stdout);
    if (lost != 0) ++failures;
  }
  std::printf(
      "(client CPU = process CPU minus the in-process server thread's)\n");
  return failures == 0 ? 0 : 1;
}
