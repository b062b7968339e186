#include "irc/handle.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/handlers.hpp"
#include "irc/mutex.hpp"

namespace irc {
namespace {

// Copy-on-write: delivery takes a reference to the current list under the
// shared lock and calls the handlers after releasing it, so registering a
// handler never waits for a running handler and vice versa.
struct Registry {
  SharedMutex mutex;
  // Counts registrations, so that a delivering thread can tell whether its
  // snapshot is still current without taking the lock.
  std::atomic<std::uint64_t> generation{0};
  std::shared_ptr<const std::vector<Handler>> handlers IRC_GUARDED_BY(mutex) =
      std::make_shared<const std::vector<Handler>>();
};

// Never destroyed: a client that outlives main (a global, or one that a
// handler captured) still delivers its last events at exit, and destroying
// the handlers would end such a client from inside the registry.
Registry& registry() {
  union Holder {
    Holder() : r() {}
    ~Holder() {}
    Registry r;
  };
  static Holder holder;
  return holder.r;
}

}  // namespace

void Handle(Handler handler) {
  Registry& r = registry();
  WriterLock lock(r.mutex);
  auto next = std::make_shared<std::vector<Handler>>(*r.handlers);
  if (next->capacity() < 8) next->reserve(8);
  next->push_back(std::move(handler));
  r.handlers = std::move(next);
  r.generation.fetch_add(1, std::memory_order_release);
}

namespace internal {

const std::vector<Handler>& HandlerSnapshot::refresh() {
  Registry& r = registry();
  {
    ReaderLock lock(r.mutex);
    handlers = r.handlers;
    seen = r.generation.load(std::memory_order_relaxed);
  }
  generation = &r.generation;
  return *handlers;
}

}  // namespace internal
}  // namespace irc
