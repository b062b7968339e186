// The library's access to the private fields of an event; not part of the
// API (Event befriends it).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/same_bytes.hpp"
#include "irc/event.hpp"
#include "irc/target.hpp"

namespace irc {

namespace internal {
struct EventAccess {
  static std::string& Kind(Event& e) { return e.kind; }
  static std::string& Verb(Event& e) { return e.verb; }
  static std::string& Name(Event& e) { return e.name; }
  static EventLifetime& Life(Event& e) { return e.life; }
  static std::vector<TargetPtr>& Targets(Event& e) { return e.targets; }
  // The identifier recorded for t, as Event::TargetID gives it, without a
  // copy; valid while e is unchanged.
  static std::string_view IdOf(const Event& e, const Target& t);
  // Appends t to the targets with identifier id.
  static void Attach(Event& e, TargetPtr t, std::string_view id);
  // Attach(e, t, id) for an event without targets yet whose first spare
  // identifier is id already (a pooled event whose last line went to the
  // same target): inline, for the engine's routing of every message. False,
  // with t and e untouched, for any other event.
  static bool AttachFirst(Event& e, TargetPtr& t, std::string_view id) {
    if (!e.targets.empty() || e.targetIds.empty() ||
        !SameBytes(e.targetIds.front(), id)) {
      return false;
    }
    e.idCount = 1;
    e.targets.push_back(std::move(t));
    return true;
  }
  // Leaves e as a default-constructed event would be as far as its emission
  // and delivery go (lifetime, flags, targets), keeping the capacity of its
  // strings for the next line parsed into it. Inline: every event handed
  // back to the pool is scrubbed.
  static void Scrub(Event& e) {
    // The loop has most often ended it already.
    if (!e.life.Empty()) e.life.End();
    e.preventedDefault = false;
    e.hidden = false;
    e.targets.clear();
    e.idCount = 0;
  }
};
}  // namespace internal

}  // namespace irc
