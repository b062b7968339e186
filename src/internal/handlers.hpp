// Access to the process-wide handler list for the event loops.
#pragma once

#include <memory>
#include <vector>

#include "irc/handle.hpp"

namespace irc::internal {

// The handlers registered so far, in order; a snapshot that later
// registrations do not change.
[[nodiscard]] std::shared_ptr<const std::vector<Handler>> CurrentHandlers();

}  // namespace irc::internal
