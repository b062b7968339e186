#include "irc/handle.hpp"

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
}

namespace internal {

std::shared_ptr<const std::vector<Handler>> CurrentHandlers() {
  Registry& r = registry();
  ReaderLock lock(r.mutex);
  return r.handlers;
}

}  // namespace internal
}  // namespace irc
