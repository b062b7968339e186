// Finding a dead connection: a PING after half of Config::PingTimeout
// without anything from the server, the end of the connection after all of
// it.
#include <algorithm>
#include <string>

#include "internal/connection.hpp"
#include "internal/reconnect.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"

namespace irc {
namespace {

std::string describe(std::chrono::nanoseconds d) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::chrono::steady_clock::time_point Client::checkSilence(
    std::chrono::steady_clock::time_point now) {
  using std::chrono::milliseconds;
  const std::chrono::nanoseconds full = config.PingTimeout;
  // A limit of a few nanoseconds must not spin the loop.
  const std::chrono::nanoseconds half =
      std::max<std::chrono::nanoseconds>(full / 2, milliseconds(1));
  std::shared_ptr<internal::Connection> c;
  std::shared_ptr<internal::Session> s;
  {
    ReaderLock lock(mutex);
    c = conn;
    s = session;
  }
  // Not connected, or the reader is handing over what it read: nothing to
  // measure. A new connection starts its silence when it is made, so a look
  // half a limit from now is never late for it.
  if (!c || !s || s->timedOut) return now + half;
  const std::int64_t since = s->waitingSince.load();
  if (since == 0) return now + half;
  const auto start = internal::SteadyTime(since);
  const auto silent = now - start;
  if (silent >= full) {
    s->timedOut = true;
    failConnection(c, "ping timeout: nothing received for " + describe(full));
    return now + half;
  }
  if (silent >= half) {
    if (s->pingedFor != since) {
      s->pingedFor = since;
      // The time of sending, which the server echoes: the PONG tells the
      // program the round trip.
      const auto ms = std::chrono::duration_cast<milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      (void)Send("PING :" + std::to_string(ms));
    }
    return std::max(start + full, now + milliseconds(1));
  }
  return start + half;
}

}  // namespace irc
