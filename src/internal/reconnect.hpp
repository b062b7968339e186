// Staying connected: what the client knows of each connection beyond the
// socket (whether it wrote QUIT, when it was welcomed, how long the server
// has been silent), and the reconnector that dials again after a loss.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "irc/context.hpp"
#include "irc/mutex.hpp"

namespace irc::internal {

using SteadyClock = std::chrono::steady_clock;

// A steady-clock time as one number, for atomics; never 0 in practice.
[[nodiscard]] inline std::int64_t SteadyCount(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}
[[nodiscard]] inline SteadyClock::time_point SteadyTime(std::int64_t count) {
  return SteadyClock::time_point(
      std::chrono::duration_cast<SteadyClock::duration>(
          std::chrono::nanoseconds(count)));
}

// One connection, shared by the client's record (beside conn), its reader
// and the writers that copied it.
struct Session {
  Session(std::uint64_t gen, SteadyClock::time_point start)
      : generation(gen), waitingSince(SteadyCount(start)) {}

  // The reconnector's generation this connection belongs to.
  const std::uint64_t generation;
  // A line whose command is QUIT was written on it.
  std::atomic<bool> quitSent{false};
  // When the reader parsed the welcome (001); 0 before.
  std::atomic<std::int64_t> welcomedAt{0};
  // When the reader began waiting for the server; 0 while it is handing
  // over what it read (a slow event loop is not a silent server).
  std::atomic<std::int64_t> waitingSince;
  // Event-loop thread only: the waitingSince a PING went out for, and
  // whether the silence closed the connection already.
  std::int64_t pingedFor = 0;
  bool timedOut = false;
};

// Whether the command of an outgoing line (after any tags and source) is
// QUIT, in any letter case.
[[nodiscard]] bool IsQuitLine(std::string_view line);

// The wait before an attempt: delay scaled by 0.8 + 0.4 * unit, unit in
// [0, 1], so clients that lost the same server spread out.
[[nodiscard]] std::chrono::nanoseconds JitteredWait(
    std::chrono::nanoseconds delay, double unit);

// A connection registered for this long counts as a success: the next loss
// starts the back-off again from the smallest delay.
inline constexpr std::chrono::seconds kSettledAfter{60};
// Tests only: replaces kSettledAfter for reconnectors created afterwards.
void SetSettledAfterForTesting(std::chrono::nanoseconds after);

// Dials again after a lost connection, on a thread of its own (started at
// the first loss, joined by Shutdown), never on the event loop or a reader.
// Every change of plan (Disconnect, Connect, the client's end) bumps the
// generation: a loss or an attempt of an older generation does nothing.
//
// Locking: mu is taken after the client's lock, never before it; no
// callback runs with mu held.
class Reconnector {
 public:
  // attempt(addr, ssl, lifetime, generation) connects as Connect does, but
  // keeps the connection only while generation is still current; report
  // emits a failed attempt's error.
  using Attempt = std::function<std::error_code(
      const std::string&, bool, const ContextPtr&, std::uint64_t)>;
  using Report = std::function<void(const std::error_code&)>;

  Reconnector(ContextPtr lifetime, std::chrono::nanoseconds minDelay,
              std::chrono::nanoseconds maxDelay, Attempt attempt,
              Report report);
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;
  ~Reconnector();

  // The program connects to addr: later losses reconnect there, with the
  // back-off from the start; a pending wait or attempt is dropped.
  void Retarget(std::string_view addr, bool ssl) IRC_EXCLUDES(mu);
  // The program ends the connection: a pending wait or attempt is dropped.
  // Returns the cancel of a running attempt's dial, for the caller to call
  // once it holds no lock.
  [[nodiscard]] CancelFunc Stop() IRC_EXCLUDES(mu);
  [[nodiscard]] std::uint64_t Generation() IRC_EXCLUDES(mu);
  [[nodiscard]] bool Current(std::uint64_t generation) IRC_EXCLUDES(mu);
  // A reader's connection ended; called after its "client.disconnect".
  void Lost(const Session& session) IRC_EXCLUDES(mu);
  // The client's end: stops and joins the thread. Idempotent.
  void Shutdown() IRC_EXCLUDES(mu);

 private:
  void run() IRC_EXCLUDES(mu);
  // Arms the wait for the next attempt and grows the delay.
  void scheduleLocked() IRC_REQUIRES(mu);

  const ContextPtr lifetime;
  const std::chrono::nanoseconds minDelay;
  const std::chrono::nanoseconds maxDelay;
  const std::chrono::nanoseconds settledAfter;
  const Attempt attempt;
  const Report report;

  Mutex mu;
  std::condition_variable cv;
  bool stopped IRC_GUARDED_BY(mu) = false;
  std::uint64_t generation IRC_GUARDED_BY(mu) = 0;
  std::string addr IRC_GUARDED_BY(mu);
  bool ssl IRC_GUARDED_BY(mu) = false;
  // The delay of the next wait, before jitter.
  std::chrono::nanoseconds delay IRC_GUARDED_BY(mu);
  bool pending IRC_GUARDED_BY(mu) = false;
  SteadyClock::time_point due IRC_GUARDED_BY(mu){};
  CancelFunc cancelAttempt IRC_GUARDED_BY(mu);
  std::mt19937_64 random IRC_GUARDED_BY(mu);
  // Started under mu at the first loss; joined by Shutdown.
  std::thread thread IRC_GUARDED_BY(mu);
  Context::Subscription onEnd;
};

}  // namespace irc::internal
