// Context: a lifetime that ends by cancellation or when its deadline passes.
//
// Contexts form a tree: ending a context ends all of its children, and Err
// tells why it ended. A client's lifetime is a child of the context given to
// irc::Client::New, and every emitted event's lifetime is a child of its
// client's. Waiting for whichever of several things happens first is done by
// registering callbacks with OnDone (no polling).
//
// Ownership: a child keeps its parent alive; a parent refers to its children
// weakly, and a child leaves its parent's registry when it ends or is
// destroyed, so millions of short-lived children under one long-lived parent
// cost nothing once they are gone. The cancel function refers to its context
// weakly too (so a callback may capture it without forming a cycle); once the
// context is destroyed it does nothing. A context destroyed before it ended
// never runs its callbacks.
//
// Deadlines are served by one process-wide timer thread. It is started when a
// deadline is registered and none is running, sleeps on a condition variable
// until the earliest pending deadline, and exits as soon as no deadline is
// pending (deadlines leave the timer when their context ends or is
// destroyed). At process exit it is stopped and joined; deadlines registered
// after that never fire.
//
// Thread-safety: every operation may be called from any thread. OnDone
// callbacks run on the thread that ends the context (the canceller, the
// timer thread, or the thread ending an ancestor), or at once on the calling
// thread if it has already ended, with no lock held: a callback may cancel
// contexts, create children and destroy subscriptions. Callbacks must not
// throw.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "irc/export.hpp"

namespace irc {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class IRC_EXPORT Context {
 private:
  struct Private {};

 public:
  using Clock = std::chrono::steady_clock;

  // Unregisters its OnDone callback when destroyed; after that returns, the
  // callback is not running and will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void Reset();

   private:
    friend class Context;
    Subscription(std::weak_ptr<Context> ctx, std::uint64_t id);
    std::weak_ptr<Context> ctx;
    std::uint64_t id = 0;
  };

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Only callable through the factories below (Private is not accessible).
  explicit Context(Private);

  // The root: never ends.
  [[nodiscard]] static ContextPtr Background();
  // A child that ends when cancel is called or the parent ends; created from
  // an ended parent, it has ended already, with the parent's reason. A null
  // parent stands for Background().
  [[nodiscard]] static std::pair<ContextPtr, CancelFunc> WithCancel(
      const ContextPtr& parent);
  // A child that also ends, with Errc::kDeadlineExceeded, at deadline.
  [[nodiscard]] static std::pair<ContextPtr, CancelFunc> WithDeadline(
      const ContextPtr& parent, Clock::time_point deadline);
  [[nodiscard]] static std::pair<ContextPtr, CancelFunc> WithTimeout(
      const ContextPtr& parent, Clock::duration timeout);

  [[nodiscard]] bool Done() const;
  // None while alive; Errc::kCanceled or Errc::kDeadlineExceeded once ended.
  [[nodiscard]] std::error_code Err() const;
  // Blocks until the context has ended.
  void Wait() const;
  // Blocks until the context has ended or the time passes; true if ended.
  bool WaitUntil(Clock::time_point until) const;

  // Runs fn once when the context ends, or at once if it has ended already
  // (then the Subscription is empty). Dropping the Subscription unregisters
  // fn, so keep it for as long as fn should run.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn);

 private:
  struct State;
  struct Entry;
  class Timer;
  friend struct ContextTestPeer;

  // Test hooks: entries (callbacks and live children) registered here, and
  // whether the deadline thread is running.
  [[nodiscard]] std::size_t registeredCount() const;
  [[nodiscard]] static bool timerThreadRunning();

  std::unique_ptr<State> state;
};

}  // namespace irc
