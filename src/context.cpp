#include "irc/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include "irc/error.hpp"
#include "irc/mutex.hpp"

namespace irc {

namespace {

// Entry ids and timer keys come from one process-wide counter, so a context
// knows its ids before it becomes visible to its parent or the timer.
std::uint64_t NextId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// A registered callback, or (when fn is empty) a child to end with the same
// reason.
struct Context::Entry {
  std::function<void()> fn;
  std::weak_ptr<Context> child;
};

struct Context::State {
  using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

  // Set before the context is published to its parent or the timer, read-only
  // afterwards.
  std::weak_ptr<Context> self;
  ContextPtr parent;
  std::uint64_t idInParent = 0;
  bool neverEnds = false;
  bool hasDeadline = false;
  TimerKey timerKey;

  // Guards the fields below. Never held while a callback runs, and never held
  // together with another context's mu or the timer's lock.
  mutable Mutex mu;
  // Signalled when the context ends and whenever a callback has returned.
  mutable std::condition_variable_any cv;
  std::error_code err IRC_GUARDED_BY(mu);
  std::map<std::uint64_t, Entry> entries IRC_GUARDED_BY(mu);
  // The entry being run by the ending thread (0: none).
  std::uint64_t runningId IRC_GUARDED_BY(mu) = 0;
  std::thread::id runningThread IRC_GUARDED_BY(mu);

  static ContextPtr MakeChild(const ContextPtr& parent,
                              std::optional<Clock::time_point> deadline);
  // A child and the function that cancels it; the function holds the child
  // weakly, so that it does not keep an ended context alive.
  static std::pair<ContextPtr, CancelFunc> MakeCancelable(
      const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  void End(std::error_code why) IRC_EXCLUDES(mu);
  // Unregisters an entry. With wait, also waits until it has returned if the
  // ending thread is running it right now (unless that is this thread).
  void Remove(std::uint64_t id, bool wait) IRC_EXCLUDES(mu);
};

// The process-wide deadline thread; see the header for its life cycle.
class Context::Timer {
 public:
  using Key = State::TimerKey;

  static Timer& Instance() {
    // Never destroyed, so contexts destroyed during static destruction can
    // still unregister; only the thread is stopped at exit.
    union Holder {
      Holder() : timer() {}
      ~Holder() { timer.shutdown(); }
      Timer timer;
    };
    static Holder holder;
    return holder.timer;
  }

  void Add(const Key& key, std::weak_ptr<Context> ctx) IRC_EXCLUDES(mu) {
    std::thread finished;
    {
      MutexLock lock(mu);
      if (stopped) return;
      const bool earliest = pending.empty() || key < pending.begin()->first;
      pending.emplace(key, std::move(ctx));
      if (!running) {
        // The previous thread, if any, has left its loop; join it below.
        finished = std::move(thread);
        running = true;
        thread = std::thread([this] { loop(); });
      } else if (earliest) {
        cv.notify_one();
      }
    }
    if (finished.joinable()) finished.join();
  }

  void Remove(const Key& key) IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    auto it = pending.find(key);
    if (it == pending.end()) return;
    const bool first = it == pending.begin();
    pending.erase(it);
    // Let the thread re-plan, or exit when nothing is left.
    if (first) cv.notify_one();
  }

  bool Running() IRC_EXCLUDES(mu) {
    MutexLock lock(mu);
    return running;
  }

 private:
  Timer() = default;

  void loop() IRC_EXCLUDES(mu) {
    mu.lock();
    while (!stopped && !pending.empty()) {
      auto it = pending.begin();
      // A copy: the entry may be removed while this thread waits.
      const Clock::time_point when = it->first.first;
      if (Clock::now() < when) {
        cv.wait_until(mu, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(it->second);
      pending.erase(it);
      mu.unlock();
      // Ending (and possibly destroying) the context takes other locks,
      // including this timer's.
      if (ContextPtr ctx = weak.lock()) {
        ctx->state->End(make_error_code(Errc::kDeadlineExceeded));
      }
      mu.lock();
    }
    running = false;
    mu.unlock();
  }

  void shutdown() IRC_EXCLUDES(mu) {
    std::thread t;
    {
      MutexLock lock(mu);
      stopped = true;
      pending.clear();
      t = std::move(thread);
    }
    cv.notify_all();
    if (!t.joinable()) return;
    // exit() called from a callback on the timer thread itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

  // Guards everything below. Not held while a context is ended.
  Mutex mu;
  std::condition_variable_any cv;
  std::map<Key, std::weak_ptr<Context>> pending IRC_GUARDED_BY(mu);
  // True from the start of a thread until it has left its loop.
  bool running IRC_GUARDED_BY(mu) = false;
  bool stopped IRC_GUARDED_BY(mu) = false;
  std::thread thread IRC_GUARDED_BY(mu);
};

ContextPtr Context::State::MakeChild(
    const ContextPtr& parentIn, std::optional<Clock::time_point> deadline) {
  const ContextPtr parent = parentIn ? parentIn : Background();
  auto ctx = std::make_shared<Context>(Private{});
  State& s = *ctx->state;
  s.self = ctx;
  s.parent = parent;
  s.idInParent = NextId();
  if (deadline) {
    s.hasDeadline = true;
    s.timerKey = {*deadline, s.idInParent};
  }

  std::error_code parentErr;
  State& p = *parent->state;
  if (!p.neverEnds) {
    MutexLock lock(p.mu);
    if (p.err) {
      parentErr = p.err;
    } else {
      p.entries.emplace(s.idInParent, Entry{{}, ctx});
    }
  }
  if (parentErr) {
    s.End(parentErr);
    return ctx;
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      s.End(make_error_code(Errc::kDeadlineExceeded));
    } else {
      Timer::Instance().Add(s.timerKey, ctx);
      // Ended meanwhile: End may have looked for the key before it was added.
      if (ctx->Done()) Timer::Instance().Remove(s.timerKey);
    }
  }
  return ctx;
}

void Context::State::End(std::error_code why) {
  {
    MutexLock lock(mu);
    if (err) return;
    err = why;
  }
  cv.notify_all();
  if (hasDeadline) Timer::Instance().Remove(timerKey);
  if (parent) parent->state->Remove(idInParent, false);

  // Only the thread that set err gets here, and no entry is added after it.
  for (;;) {
    Entry entry;
    {
      MutexLock lock(mu);
      if (entries.empty()) break;
      auto it = entries.begin();
      runningId = it->first;
      runningThread = std::this_thread::get_id();
      entry = std::move(it->second);
      entries.erase(it);
    }
    if (entry.fn) {
      entry.fn();
    } else if (ContextPtr child = entry.child.lock()) {
      child->state->End(why);
    }
    // Destroy the callback before saying it has returned.
    entry = Entry{};
    {
      MutexLock lock(mu);
      runningId = 0;
    }
    cv.notify_all();
  }
}

void Context::State::Remove(std::uint64_t id, bool wait) {
  MutexLock lock(mu);
  if (entries.erase(id) != 0 || !wait) return;
  while (runningId == id && runningThread != std::this_thread::get_id()) {
    cv.wait(mu);
  }
}

Context::Context(Private) : state(std::make_unique<State>()) {}

Context::~Context() {
  if (state->hasDeadline) Timer::Instance().Remove(state->timerKey);
  if (state->parent) state->parent->state->Remove(state->idInParent, false);
}

ContextPtr Context::Background() {
  static const ContextPtr background = [] {
    auto ctx = std::make_shared<Context>(Private{});
    ctx->state->self = ctx;
    ctx->state->neverEnds = true;
    return ctx;
  }();
  return background;
}

std::pair<ContextPtr, CancelFunc> Context::State::MakeCancelable(
    const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr ctx = MakeChild(parent, deadline);
  std::weak_ptr<Context> weak = ctx;
  return {std::move(ctx), [weak] {
            if (ContextPtr c = weak.lock()) {
              c->state->End(make_error_code(Errc::kCanceled));
            }
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(
    const ContextPtr& parent) {
  return State::MakeCancelable(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(
    const ContextPtr& parent, Clock::time_point deadline) {
  return State::MakeCancelable(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(
    const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  MutexLock lock(state->mu);
  return static_cast<bool>(state->err);
}

std::error_code Context::Err() const {
  MutexLock lock(state->mu);
  return state->err;
}

void Context::Wait() const {
  MutexLock lock(state->mu);
  while (!state->err) state->cv.wait(state->mu);
}

bool Context::WaitUntil(Clock::time_point until) const {
  MutexLock lock(state->mu);
  while (!state->err) {
    if (state->cv.wait_until(state->mu, until) == std::cv_status::timeout) {
      return static_cast<bool>(state->err);
    }
  }
  return true;
}

Context::Subscription Context::OnDone(std::function<void()> fn) {
  const std::uint64_t id = NextId();
  {
    MutexLock lock(state->mu);
    if (!state->err) {
      state->entries.emplace(id, Entry{std::move(fn), {}});
      return Subscription(state->self, id);
    }
  }
  fn();
  return Subscription();
}

std::size_t Context::registeredCount() const {
  MutexLock lock(state->mu);
  return state->entries.size();
}

bool Context::timerThreadRunning() { return Timer::Instance().Running(); }

Context::Subscription::Subscription(std::weak_ptr<Context> ctxIn,
                                    std::uint64_t idIn)
    : ctx(std::move(ctxIn)), id(idIn) {}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : ctx(std::move(other.ctx)), id(std::exchange(other.id, 0)) {}

Context::Subscription& Context::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx = std::move(other.ctx);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { Reset(); }

void Context::Subscription::Reset() {
  const std::uint64_t old = std::exchange(id, 0);
  ContextPtr c = ctx.lock();
  ctx.reset();
  // A context that is gone runs no callback any more: its ending thread
  // would hold a reference.
  if (old != 0 && c) c->state->Remove(old, true);
}

}  // namespace irc
