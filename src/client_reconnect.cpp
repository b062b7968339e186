// Reconnecting after a lost connection: the reconnector's thread, its
// back-off, and what the client tells it.
#include <algorithm>
#include <limits>
#include <utility>

#include "internal/reconnect.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"

namespace irc {
namespace internal {
namespace {

// Redials a lost connection from a background thread, with jittered waits that double up to a
// maximum. Lost schedules an attempt, run sleeps until it is due and makes it with the mutex
// released, and a failure schedules the next. Retarget, Stop and Shutdown raise the generation, by
// which losses and results that belong to an earlier one are told apart and ignored. The thread
// starts with the first scheduled attempt and ends with Shutdown or the client's lifetime.
std::atomic<std::int64_t>& settledAfterNs() {
  static std::atomic<std::int64_t> ns{
      std::chrono::duration_cast<std::chrono::nanoseconds>(kSettledAfter)
          .count()};
  return ns;
}

// Folds ASCII letters of word only; upper must be in upper case already.
bool equalsUpper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Drops the first word and the spaces after it.
void skipWord(std::string_view& s) {
  const std::size_t space = s.find(' ');
  s = space == std::string_view::npos ? std::string_view() : s.substr(space);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

}  // namespace

// Reaches only reconnectors made afterwards, since the constructor copies the value.
void SetSettledAfterForTesting(std::chrono::nanoseconds after) {
  settledAfterNs().store(after.count());
}

// Skips leading tags and a source before comparing the command, so "@a=1 :ann quit :bye" counts as
// a quit and "QUITE" does not.
bool IsQuitLine(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (!line.empty() && line.front() == '@') skipWord(line);
  if (!line.empty() && line.front() == ':') skipWord(line);
  return equalsUpper(line.substr(0, line.find_first_of(" \r\n")), "QUIT");
}

// Spreads the wait over 80 to 120 percent of delay: 10 s becomes 8 s at unit 0 and 12 s at unit 1.
std::chrono::nanoseconds JitteredWait(std::chrono::nanoseconds delay,
                                      double unit) {
  unit = std::clamp(unit, 0.0, 1.0);
  const double ns = static_cast<double>(delay.count()) * (0.8 + 0.4 * unit);
  // Far beyond any sensible delay, and far from overflowing a time point.
  constexpr double kLongest =
      static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 4;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min(ns, kLongest)));
}

Reconnector::Reconnector(ContextPtr life, std::chrono::nanoseconds min,
                         std::chrono::nanoseconds max, Attempt attemptFn,
                         Report reportFn)
    : lifetime(std::move(life)),
      minDelay(min),
      maxDelay(std::max(max, min)),
      settledAfter(settledAfterNs().load()),
      attempt(std::move(attemptFn)),
      report(std::move(reportFn)),
      delay(min),
      // Seeded per client: clients of one program (or of programs started
      // together) must not draw the same waits.
      random(std::random_device{}()) {
  onEnd = lifetime->OnDone([this] {
    MutexLock lock(mu);
    stopped = true;
    pending = false;
    cv.notify_all();
  });
}

Reconnector::~Reconnector() { Shutdown(); }

void Reconnector::Retarget(std::string_view to, bool tls) {
  CancelFunc cancel;
  {
    MutexLock lock(mu);
    ++generation;
    addr = std::string(to);
    ssl = tls;
    delay = minDelay;
    pending = false;
    cancel = std::move(cancelAttempt);
    cancelAttempt = nullptr;
  }
  // Called with the lock released, so whatever cancelling sets off is free to take it.
  if (cancel) cancel();
}

// Hands the cancel function to the caller, who must call it to end an attempt under way. It may be
// empty when there is none.
CancelFunc Reconnector::Stop() {
  MutexLock lock(mu);
  ++generation;
  pending = false;
  CancelFunc cancel = std::move(cancelAttempt);
  cancelAttempt = nullptr;
  return cancel;
}

std::uint64_t Reconnector::Generation() {
  MutexLock lock(mu);
  return generation;
}

bool Reconnector::Current(std::uint64_t gen) {
  MutexLock lock(mu);
  return !stopped && gen == generation;
}

void Reconnector::Lost(const Session& session) {
  MutexLock lock(mu);
  if (stopped || session.generation != generation || session.quitSent.load()) {
    return;
  }
  const std::int64_t welcomed = session.welcomedAt.load();
  // Only a registration that lasted long enough resets the back-off. Otherwise a server that
  // welcomes and soon drops the client would be redialled at the shortest delay each time.
  if (welcomed != 0 &&
      SteadyClock::now() - SteadyTime(welcomed) >= settledAfter) {
    delay = minDelay;
  }
  scheduleLocked();
}

void Reconnector::scheduleLocked() {
  const double unit = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  due = SteadyClock::now() + JitteredWait(delay, unit);
  // Comparing with half the maximum keeps the doubling from overflowing. With 2 s and 10 s as
  // limits, the delays run 2, 4, 8, 10, 10.
  delay = delay > maxDelay / 2 ? maxDelay : delay * 2;
  pending = true;
  if (thread.joinable()) {
    cv.notify_all();
  } else {
    // Started under the lock: run takes it first, so it waits until this caller lets go.
    thread = std::thread([this] { run(); });
  }
}

void Reconnector::Shutdown() {
  std::thread t;
  CancelFunc cancel;
  {
    MutexLock lock(mu);
    stopped = true;
    pending = false;
    ++generation;
    cancel = std::move(cancelAttempt);
    cancelAttempt = nullptr;
    // Moved out, so a second Shutdown, as from the destructor, finds nothing to join.
    t = std::move(thread);
    cv.notify_all();
  }
  if (cancel) cancel();
  onEnd.Reset();
  if (t.joinable()) {
    // A thread cannot join itself, so a Shutdown from within an attempt or report detaches it
    // instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void Reconnector::run() {
  mu.lock();
  for (;;) {
    if (stopped) break;
    const auto now = SteadyClock::now();
    if (!pending || now < due) {
      // Adopts the mutex already held, since the condition variable needs a unique_lock. The
      // release below gives it back still locked; without that, lk would unlock it on leaving the
      // block.
      std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
      if (pending) {
        cv.wait_until(lk, due);
      } else {
        cv.wait(lk);  // NOLINT(bugprone-spuriously-wake-up-functions)
      }
      lk.release();
      // Everything is checked afresh after a wake, as it may be spurious or due may have moved.
      continue;
    }
    pending = false;
    // Copied because Retarget may change the fields while the attempt runs unlocked.
    const std::uint64_t gen = generation;
    const std::string to = addr;
    const bool tls = ssl;
    auto [attemptLife, cancel] = Context::WithCancel(lifetime);
    cancelAttempt = std::move(cancel);
    mu.unlock();

    const std::error_code ec = attempt(to, tls, attemptLife, gen);
    // Dropped by the program or the client's end: nothing to tell.
    const bool dropped = attemptLife->Done();
    if (ec && !dropped) report(ec);

    mu.lock();
    // Under a newer generation, whoever raised it has already taken the cancel function.
    if (gen == generation) cancelAttempt = nullptr;
    // A connection made reports its own loss through Lost.
    if (!ec || dropped || stopped || gen != generation) continue;
    scheduleLocked();
  }
  mu.unlock();
}

}  // namespace internal

void Client::makeReconnector() {
  // Both callbacks hold a bare this and run on the reconnector's thread, so the client must
  // outlive that thread.
  reconnector = std::make_unique<internal::Reconnector>(
      ctx, config.ReconnectMinDelay, config.ReconnectMaxDelay,
      [this](const std::string& addr, bool ssl, const ContextPtr& lifetime,
             std::uint64_t generation) {
        return connectNow(addr, ssl, lifetime, &generation);
      },
      [this](const std::error_code& ec) {
        EmitNonBlocking(NewErrorEvent("network", ec.message()));
      });
}

}  // namespace irc
