// Map nodes of tags kept by each thread for the next events it fills.
//
// A tag inserted from a kept node costs no allocation, and nodes stay with
// the thread that uses them: the reader keeps those of the message tags it
// parses, the event loop those of the rendering tags it adds. A thread keeps
// at most a few dozen nodes; the rest are freed.
// Thread-safety: each thread has its own nodes; a map is the caller's to
// guard.
#pragma once

#include <string_view>

#include "irc/event.hpp"

namespace irc::internal {

// Inserts key with an empty value at hint (as std::map::emplace_hint does),
// from a kept node when the thread has one. key must not be in map.
StringMap::iterator InsertTag(StringMap& map, StringMap::const_iterator hint,
                              std::string_view key);

// Empties map, keeping its nodes for the calling thread.
void KeepTagNodes(StringMap& map);

}  // namespace irc::internal
