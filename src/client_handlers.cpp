// A client's own handlers and their subscriptions.
#include <utility>

#include "internal/own_handlers.hpp"
#include "irc/client.hpp"
#include "irc/handler_subscription.hpp"

namespace irc {
namespace internal {

// Keeps handlers in an immutable list that Add, Remove and Close replace with a new one under the
// mutex, so Deliver can walk the list it picked up and call handlers with no lock held. An entry's
// active flag, checked just before its call, stops a removed handler even in a list picked up
// earlier. HandlerSubscription owns one registration by id, 0 meaning none, and removes it when
// reset, overwritten or destroyed.
std::uint64_t OwnHandlers::Add(Handler fn) {
  if (!fn) return 0;
  std::shared_ptr<const List> old;
  std::uint64_t id = 0;
  {
    MutexLock lock(mu);
    if (!closed) {
      id = nextId++;
      auto next = std::make_shared<List>(*list);
      next->push_back(std::make_shared<Entry>(id, std::move(fn)));
      old = std::exchange(list, std::move(next));
      count.store(list->size(), std::memory_order_release);
    }
  }
  // A refused fn is destroyed here, with no lock held.
  return id;
}

void OwnHandlers::Remove(std::uint64_t id) {
  std::shared_ptr<const List> old;
  std::shared_ptr<Entry> removed;
  {
    MutexLock lock(mu);
    auto next = std::make_shared<List>();
    next->reserve(list->size());
    for (const auto& e : *list) {
      if (e->id == id) {
        removed = e;
      } else {
        next->push_back(e);
      }
    }
    if (!removed) return;
    removed->active = false;
    old = std::exchange(list, std::move(next));
    count.store(list->size(), std::memory_order_release);
    // Waits for a call under way on another thread, so the handler is no longer running when
    // Remove returns. A handler that removes itself must not wait, since its call could then never
    // end.
    if (running == removed.get() && runningOn != std::this_thread::get_id()) {
      ++waiting;
      while (running == removed.get()) returned.wait(mu);
      --waiting;
    }
  }
  // The handler (and what it captured) goes here or, when a delivery still
  // holds its list, at that delivery's end; never under the lock.
}

bool OwnHandlers::Has(std::uint64_t id) {
  MutexLock lock(mu);
  for (const auto& e : *list) {
    if (e->id == id) return true;
  }
  return false;
}

void OwnHandlers::Deliver(Event& event, Client& client) {
  std::shared_ptr<const List> now;
  {
    MutexLock lock(mu);
    // A handler added during this delivery is not in this list and first sees the next event.
    now = list;
  }
  for (const auto& e : *now) {
    {
      MutexLock lock(mu);
      // The check and the setting of running share one lock: Remove either stops the call here or
      // finds it running and waits.
      if (!e->active) continue;
      running = e.get();
      runningOn = std::this_thread::get_id();
    }
    e->fn(event, client);
    MutexLock lock(mu);
    running = nullptr;
    if (waiting > 0) returned.notify_all();
  }
}

void OwnHandlers::Close() {
  std::shared_ptr<const List> old;
  {
    MutexLock lock(mu);
    closed = true;
    for (const auto& e : *list) e->active = false;
    // Unlike Remove, this does not wait for a handler already running.
    old = std::exchange(list, std::make_shared<const List>());
    count.store(0, std::memory_order_release);
  }
}

}  // namespace internal

HandlerSubscription::HandlerSubscription(std::weak_ptr<internal::OwnHandlers> o,
                                         std::uint64_t i)
    : owner(std::move(o)), id(i) {}

HandlerSubscription::HandlerSubscription(HandlerSubscription&& other) noexcept
    : owner(std::move(other.owner)), id(std::exchange(other.id, 0)) {}

HandlerSubscription& HandlerSubscription::operator=(
    HandlerSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    owner = std::move(other.owner);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

HandlerSubscription::~HandlerSubscription() { Reset(); }

void HandlerSubscription::Reset() {
  // Emptied before Remove runs, so a second Reset does nothing.
  const std::uint64_t was = std::exchange(id, 0);
  std::weak_ptr<internal::OwnHandlers> o = std::move(owner);
  owner.reset();
  if (was == 0) return;
  if (auto handlers = o.lock()) handlers->Remove(was);
}

bool HandlerSubscription::Active() const {
  if (id == 0) return false;
  auto handlers = owner.lock();
  return handlers && handlers->Has(id);
}

HandlerSubscription Client::Handle(Handler handler) {
  const std::uint64_t added = ownHandlers->Add(std::move(handler));
  if (added == 0) return {};
  return HandlerSubscription(ownHandlers, added);
}

}  // namespace irc
