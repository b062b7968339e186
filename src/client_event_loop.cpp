// Emitting events and the event loop of Client.
#include <condition_variable>
#include <mutex>

#include "internal/bounded_queue.hpp"
#include "internal/handlers.hpp"
#include "internal/unicode.hpp"
#include "irc/client.hpp"
#include "irc/event_input.hpp"

namespace irc {

std::pair<ContextPtr, std::unique_ptr<Event>> Client::prepare(Event&& event) {
  auto [lifetime, cancelFn] = Context::WithCancel(ctx);
  internal::EventAccess::Ctx(event) = lifetime;
  internal::EventAccess::Cancel(event) = std::move(cancelFn);
  return {std::move(lifetime), std::make_unique<Event>(std::move(event))};
}

ContextPtr Client::Emit(Event event) {
  auto [lifetime, e] = prepare(std::move(event));
  // Fails only once the loop has ended; the event's lifetime, a child of the
  // ended client lifetime, has then already ended too.
  (void)events->Push(std::move(e));
  return lifetime;
}

ContextPtr Client::EmitNonBlocking(Event event) {
  auto [lifetime, e] = prepare(std::move(event));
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
    auto it = targteIds.find(target.get());
    internal::EventAccess::Attach(
        e, target, it == targteIds.end() ? std::string() : it->second);
  }
  return Emit(std::move(e));
}

void Client::deliver(Event& event) {
  auto handlers = internal::CurrentHandlers();
  for (const auto& h : *handlers) h(event, *this);
}

void Client::runLoopEvent(Event& event) {
  handleEvent(event);
  deliver(event);
  if (event.Kind() == "input" && !event.DefaultPrevented()) {
    std::string line = internal::ToUpper(event.Verb());
    line += ' ';
    line += event.Text;
    SendQueued(std::move(line));
  }
  if (auto& c = internal::EventAccess::Cancel(event)) c();
}

void Client::runOwnEvent(std::string_view verb) {
  // The loop's own events skip the queue and have no default action.
  Event e = NewEvent("client", verb);
  auto [lifetime, cancelFn] = Context::WithCancel(ctx);
  internal::EventAccess::Ctx(e) = std::move(lifetime);
  internal::EventAccess::Cancel(e) = cancelFn;
  handleEvent(e);
  deliver(e);
  cancelFn();
}

void Client::handleEventLoop() {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + tickPeriod;
  for (;;) {
    if (auto e = events->PopUntil(nextTick)) {
      runLoopEvent(**e);
      continue;
    }
    if (ctx->Done()) break;
    const auto now = Clock::now();
    if (now < nextTick) continue;
    nextTick += tickPeriod;
    if (nextTick <= now) nextTick = now + tickPeriod;
    runOwnEvent("tick");
  }

  (void)Disconnect();
  runOwnEvent("destroy");
}

}  // namespace irc
