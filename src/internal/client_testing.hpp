// Client internals that the library's own code and its tests share.
#pragma once

#include <chrono>
#include <string>

namespace irc {

// The identifier generator of clients and targets: 24 lower-case hex digits.
[[nodiscard]] std::string generateClientID();

namespace internal {
// Replaces the 30-second tick period of clients created afterwards.
void SetTickPeriodForTesting(std::chrono::nanoseconds period);
}  // namespace internal

}  // namespace irc
