// The rate-limited send queue of Client.
#include "internal/bounded_queue.hpp"
#include "irc/client.hpp"

namespace irc {

void Client::SendQueued(std::string line) {
  // Never waits: beyond the queue's capacity lines wait in its overflow, in
  // order, rather than in a thread each.
  sends->PushOverflow(std::move(line));
}

void Client::handleSendLoop() {
  using Clock = std::chrono::steady_clock;
  const int rate = config.SendRate;
  int queue = rate;
  Clock::time_point lastRefresh{};
  bool never = true;  // lastRefresh is the zero time point
  while (auto line = sends->Pop()) {
    const auto now = Clock::now();
    const auto delta =
        never ? Clock::duration::max() : Clock::duration(now - lastRefresh);
    if (delta >= std::chrono::seconds(1)) {
      lastRefresh = now;
      never = false;
      queue = rate - 1;
    } else {
      --queue;
      if (queue <= 0) {
        // Interrupted by the end of the client: queued lines are dropped.
        if (ctx->WaitUntil(now + (std::chrono::seconds(1) - delta))) break;
        // The window is dated from before the sleep.
        lastRefresh = now;
        queue = rate - 1;
      }
    }
    (void)Send(*line);
  }
}

}  // namespace irc
