// Access to the process-wide handler list for the event loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "irc/handle.hpp"

namespace irc::internal {

// A delivering thread's copy of the handler list (in registration order; a
// snapshot that later registrations do not change), fetched again only after a
// registration: the common case costs one atomic load, no lock. Owned and
// used by one thread.
class HandlerSnapshot {
 public:
  // The list as of the latest registration; valid until the next call.
  [[nodiscard]] const std::vector<Handler>& Current() {
    // Inline: the loop asks for every event, and the answer is nearly
    // always the list it already has.
    if (generation != nullptr &&
        generation->load(std::memory_order_acquire) == seen) {
      return *handlers;
    }
    return refresh();
  }

 private:
  const std::vector<Handler>& refresh();

  // The registry's count of registrations, once the first refresh found it.
  const std::atomic<std::uint64_t>* generation = nullptr;
  std::shared_ptr<const std::vector<Handler>> handlers;
  std::uint64_t seen = 0;
};

}  // namespace irc::internal
