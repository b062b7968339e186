// The registration state of Client's connection, the wait for it, and the
// graceful quit.
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "internal/client_life.hpp"
#include "internal/connection.hpp"
#include "internal/own_handlers.hpp"
#include "irc/client.hpp"

namespace irc {

namespace internal {
std::shared_ptr<OwnHandlers> NewOwnHandlers() {
  return std::make_shared<OwnHandlers>();
}
std::shared_ptr<ClientLife> NewClientLife() {
  return std::make_shared<ClientLife>();
}
}  // namespace internal

bool Client::onLoopThread() const {
  return std::this_thread::get_id() == eventLoop.get_id();
}

void Client::dropQuitTimer() {
  ContextPtr timer;
  Context::Subscription wake;
  {
    MutexLock lock(life->mu);
    timer = std::move(life->quitTimer);
    wake = std::move(life->quitWake);
  }
  // Waits for a callback under way, which takes the lock.
  wake.Reset();
}

void Client::markLive(const internal::Connection* c) {
  MutexLock lock(life->mu);
  life->live = c;
  life->registered = false;
  life->changed.notify_all();
}

void Client::markEnded(const internal::Connection* c) {
  MutexLock lock(life->mu);
  if (life->live != c) return;
  life->live = nullptr;
  life->registered = false;
  life->changed.notify_all();
}

void Client::markWelcomed() {
  MutexLock lock(life->mu);
  // A welcome that arrived before its connection was lost does not count.
  if (!life->live) return;
  life->registered = true;
  life->changed.notify_all();
}

bool Client::Registered() const {
  MutexLock lock(life->mu);
  return life->registered;
}

std::error_code Client::WaitRegistered(const ContextPtr& waitCtx) {
  if (onLoopThread()) {
    return std::make_error_code(std::errc::resource_deadlock_would_occur);
  }
  // Subscribed before the lock is taken: the callback takes it to notify, so
  // its notification cannot fall between a check and the wait.
  Context::Subscription wake;
  if (waitCtx) {
    wake = waitCtx->OnDone([this] {
      MutexLock lock(life->mu);
      life->changed.notify_all();
    });
  }
  MutexLock lock(life->mu);
  const internal::Connection* const on = life->live;
  if (!on) return ErrNoConnection;
  for (;;) {
    if (life->live != on) return ErrNoConnection;
    if (life->registered) return {};
    if (waitCtx && waitCtx->Done()) return waitCtx->Err();
    life->changed.wait(life->mu);
  }
}

void Client::forceEnd(const std::shared_ptr<internal::Connection>& c) {
  {
    MutexLock lock(life->mu);
    if (life->live != c.get()) return;
    // Told apart from the end of the client, which closes it as well.
    if (!ctx->Done()) life->forced = c.get();
    life->live = nullptr;
    life->registered = false;
    life->changed.notify_all();
  }
  {
    WriterLock lock(mutex);
    if (conn == c) quit = true;
  }
  (void)c->Close();
}

std::error_code Client::Quit(std::string_view reason,
                             std::chrono::nanoseconds timeout) {
  // As Send: a line break would let the reason smuggle a second command.
  if (reason.find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string_view::npos) {
    return ErrInvalidLine;
  }
  std::shared_ptr<internal::Connection> c;
  {
    ReaderLock lock(mutex);
    c = conn;
  }
  if (!c) return ErrNoConnection;
  {
    MutexLock lock(life->mu);
    // Closed already; its reader has not finished yet.
    if (life->live != c.get()) return ErrNoConnection;
    if (life->forced == c.get()) life->forced = nullptr;
  }
  std::string line = "QUIT";
  if (!reason.empty()) {
    line += " :";
    line.append(reason);
  }
  SendQueued(std::move(line));

  // The bound holds whether or not anyone waits (a handler cannot): a timer
  // closes the connection if the server has not by then. It is a child of
  // the client's lifetime, so the client's end fires it too (harmlessly).
  // A bound too far away to be reached is none (rather than an overflow):
  // then only the server or the client's end closes the connection.
  const auto now = Context::Clock::now();
  ContextPtr timer;
  CancelFunc cancelTimer = [] {};
  Context::Subscription wake;
  if (timeout < Context::Clock::time_point::max() - now) {
    std::tie(timer, cancelTimer) = Context::WithDeadline(
        ctx,
        now + std::chrono::duration_cast<Context::Clock::duration>(timeout));
    wake = timer->OnDone([this, weak = std::weak_ptr<internal::Connection>(c)] {
      if (auto open = weak.lock()) forceEnd(open);
    });
  }
  ContextPtr oldTimer;
  Context::Subscription oldWake;
  {
    MutexLock lock(life->mu);
    oldTimer = std::exchange(life->quitTimer, std::move(timer));
    oldWake = std::exchange(life->quitWake, std::move(wake));
  }
  // oldWake and oldTimer go here, with no lock held: dropping a
  // subscription waits for its callback, which takes the locks.
  if (onLoopThread()) return {};

  std::error_code result;
  {
    MutexLock lock(life->mu);
    while (life->live == c.get()) life->changed.wait(life->mu);
    if (life->forced == c.get()) {
      result = make_error_code(Errc::kDeadlineExceeded);
    }
  }
  // The connection has ended: the timer has nothing left to do.
  cancelTimer();
  return result;
}

}  // namespace irc
