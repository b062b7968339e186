// Context: a lifetime that ends by cancellation or when its deadline passes.
//
// Contexts form a tree: ending a context ends all of its children, and Err
// tells why it ended. A client's lifetime is a child of the context given to
// irc::Client::New, and every emitted event's lifetime is a child of its
// client's. Waiting for whichever of several things happens first is done by
// registering callbacks with OnDone (no polling).
//
// Ownership: a child keeps its parent alive; a parent refers to its children
// weakly. The cancel function returned with a child keeps the child alive.
// Thread-safety: every operation may be called from any thread. OnDone
// callbacks run on the thread that ends the context (or at once on the
// calling thread if it has already ended), with no lock of the context held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace irc {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context {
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

  // The root: never ends.
  [[nodiscard]] static ContextPtr Background();
  // A child that ends when cancel is called or the parent ends.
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

  // Runs fn once when the context ends.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn);

 private:
  struct State;
  struct Private;
  explicit Context(Private);
  std::shared_ptr<State> state;
};

}  // namespace irc
