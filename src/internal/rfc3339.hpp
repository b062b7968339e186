// The RFC 3339 writer behind FormatRFC3339, for callers that build a
// larger text in a buffer of their own (the event's JSON document).
#pragma once

#include <cstddef>

#include "irc/time.hpp"

namespace irc::internal {

// The room PutRFC3339 needs at its pointer; it may overwrite any of it.
inline constexpr std::size_t kRFC3339Room = 64;

// Writes t as FormatRFC3339 does at p, which has room for kRFC3339Room
// bytes, and returns the end of the text; nullptr when the year is out of
// range (anything may have been written then). Uses a cache of the
// calling thread's.
char* PutRFC3339(char* p, const Timestamp& t);

}  // namespace irc::internal
