// Emitting events and the event loop of Client.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/bounded_queue.hpp"
#include "internal/event_access.hpp"
#include "internal/event_pool.hpp"
#include "internal/handlers.hpp"
#include "internal/own_handlers.hpp"
#include "internal/same_bytes.hpp"
#include "internal/unicode.hpp"
#include "irc/client.hpp"
#include "irc/event_input.hpp"

namespace irc {
namespace {

using internal::kIdlePooledEvents;
// Between bursts the pool is trimmed at most this often: under a flood the
// loop catches up with the reader many times a second, and trimming each
// time would free the events the reader then makes again. A pool that still
// holds more than a few events is trimmed again this long after, even if
// nothing arrives, so a client that went quiet after a burst gives them back
// within seconds rather than at its next tick.
constexpr auto kIdleTrimInterval = std::chrono::milliseconds(100);
// Handled events go back to the pool this many at a time rather than after
// the whole batch, so a reader that is ahead reuses them instead of making
// new ones while the loop works through a long batch.
constexpr std::size_t kReturnAtOnce = 16;

}  // namespace

ContextPtr Client::prepare(Event& event) {
  auto [lifetime, cancelFn] = Context::WithCancel(ctx);
  internal::EventAccess::Life(event).Set(lifetime, std::move(cancelFn));
  return std::move(lifetime);
}

ContextPtr Client::Emit(Event event) {
  auto e = std::make_unique<Event>(std::move(event));
  ContextPtr lifetime = prepare(*e);
  // Fails only once the loop has ended; the event's lifetime, a child of the
  // ended client lifetime, has then already ended too.
  (void)events->Push(std::move(e));
  return lifetime;
}

ContextPtr Client::EmitNonBlocking(Event event) {
  auto e = std::make_unique<Event>(std::move(event));
  ContextPtr lifetime = prepare(*e);
  events->PushOverflow(std::move(e));
  return lifetime;
}

std::error_code Client::EmitSync(const ContextPtr& waitCtx, Event event) {
  ContextPtr lifetime = Emit(std::move(event));
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  };
  {
    // The subscriptions are released before mu and cv go out of scope.
    auto a = lifetime->OnDone(wake);
    auto b = waitCtx ? waitCtx->OnDone(wake) : Context::Subscription();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return woken; });
  }
  if (lifetime->Done()) {
    auto err = lifetime->Err();
    return err == make_error_code(Errc::kCanceled) ? std::error_code() : err;
  }
  return waitCtx->Err();
}

ContextPtr Client::EmitInput(std::string_view line, TargetPtr target) {
  Event e = ParseInput(line);
  {
    ReaderLock lock(mutex);
    if (!target) target = status;
    auto it = targetIds.find(target.get());
    internal::EventAccess::Attach(
        e, target, it == targetIds.end() ? std::string() : it->second);
  }
  return Emit(std::move(e));
}

// Inline: the loop delivers every event.
[[gnu::always_inline]] inline void Client::deliver(Event& event) {
  // Each client has its own loop thread, so the snapshot is per thread.
  thread_local internal::HandlerSnapshot snapshot;
  for (const auto& h : snapshot.Current()) h(event, *this);
  if (ownHandlers->Any()) ownHandlers->Deliver(event, *this);
}

void Client::runLoopEvent(Event& event) {
  handleEvent(event);
  deliver(event);
  if (internal::SameBytes(event.Kind(), "input") && !event.DefaultPrevented()) {
    std::string line = internal::ToUpper(event.Verb());
    line += ' ';
    line += event.Text;
    SendQueued(std::move(line));
  }
  internal::EventAccess::Life(event).End();
}

void Client::runOwnEvent(std::string_view verb) {
  // The loop's own events skip the queue and have no default action.
  Event e = NewEvent("client", verb);
  auto [lifetime, cancelFn] = Context::WithCancel(ctx);
  internal::EventAccess::Life(e).Set(std::move(lifetime), std::move(cancelFn));
  handleEvent(e);
  deliver(e);
  internal::EventAccess::Life(e).End();
}

void Client::OnIdle(std::function<void()> fn) {
  auto hook = fn ? std::make_shared<const std::function<void()>>(std::move(fn))
                 : nullptr;
  WriterLock lock(mutex);
  idleHook = std::move(hook);
}

void Client::runIdle() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    ReaderLock lock(mutex);
    hook = idleHook;
  }
  if (hook) (*hook)();
}

void Client::handleEventLoop() {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + tickPeriod;
  auto lastTrim = Clock::time_point();
  auto nextTrim = Clock::time_point::max();
  const auto trimPool = [&](Clock::time_point now) {
    lastTrim = now;
    nextTrim = eventPool->Trim(kIdlePooledEvents) ? now + kIdleTrimInterval
                                                  : Clock::time_point::max();
  };
  std::deque<std::unique_ptr<Event>> batch;
  std::vector<std::unique_ptr<Event>> done;
  // Without a ping timeout the loop wakes for events and ticks only.
  const bool watchSilence = config.PingTimeout > Clock::duration::zero();
  auto nextSilenceCheck =
      watchSilence ? Clock::now() : Clock::time_point::max();
  const auto lookForSilence = [&] {
    if (!watchSilence) return;
    const auto now = Clock::now();
    if (now >= nextSilenceCheck) nextSilenceCheck = checkSilence(now);
  };
  for (;;) {
    if (events->PopAllUntil(batch,
                            std::min({nextTick, nextSilenceCheck, nextTrim}))) {
      while (!batch.empty()) {
        // The end of the client discards what was still queued, including
        // what this loop had already taken.
        if (events->Closed()) {
          batch.clear();
          break;
        }
        std::unique_ptr<Event> e = std::move(batch.front());
        batch.pop_front();
        runLoopEvent(*e);
        done.push_back(std::move(e));
        if (done.size() >= kReturnAtOnce) eventPool->PutAll(done);
      }
      eventPool->PutAll(done);
      if (events->Size() == 0) {
        if (const auto now = Clock::now();
            now - lastTrim >= kIdleTrimInterval) {
          trimPool(now);
        } else if (nextTrim == Clock::time_point::max() &&
                   eventPool->HoldsMoreThan(kIdlePooledEvents)) {
          nextTrim = lastTrim + kIdleTrimInterval;
        }
        runIdle();
      }
      lookForSilence();
      continue;
    }
    if (ctx->Done()) break;
    lookForSilence();
    const auto now = Clock::now();
    if (now >= nextTrim) trimPool(now);
    if (now < nextTick) continue;
    nextTick += tickPeriod;
    if (nextTick <= now) nextTick = now + tickPeriod;
    runOwnEvent("tick");
    trimPool(now);
    runIdle();
  }

  (void)Disconnect();
  runOwnEvent("destroy");
  // Nothing runs them any more; dropping them ends cycles through captures.
  ownHandlers->Close();
  dropQuitTimer();
}

}  // namespace irc
