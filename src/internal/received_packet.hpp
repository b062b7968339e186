// ParsePacket with the time the line was received, for the connection's
// reader: it reads many lines at once and stamps them all with the moment
// the read (or its last hand-over to the event loop, which may have waited)
// returned, which spares a reading of the clock per line.
// Thread-safety: as ParsePacket.
#pragma once

#include <string_view>
#include <system_error>

#include "irc/event.hpp"
#include "irc/time.hpp"

namespace irc::internal {

// ParsePacket(line, event), with event.Time = received rather than now.
[[nodiscard]] std::error_code ParseReceivedPacket(std::string_view line,
                                                  const Timestamp& received,
                                                  Event& event);

}  // namespace irc::internal
