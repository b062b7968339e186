// Event: the one record of something that happened to a client: a server
// line, a typed line, a step in the life of the connection, the periodic
// tick, a failed write.
//
// An event is a plain value. Its producer fills it in and hands it to one of
// the client's emit operations, which moves it into the client's event loop;
// from then on the loop owns it and the engine, the targets and the global
// handlers see it by reference, one after the other, on the loop's thread.
// Only Lifetime() may be observed from other threads.
//
// Every event has a two-level name, "kind.verb", fixed when it is created
// ("packet.privmsg", "client.connect", "input.join").
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "irc/context.hpp"
#include "irc/export.hpp"
#include "irc/target.hpp"
#include "irc/time.hpp"

namespace irc {

namespace internal {
// The library's own access to an event's private fields, defined in its
// sources; not part of the API.
struct EventAccess;

// An event's lifetime, made on first demand when the emitter left only its
// parent: most events are never asked for it, and making a context costs
// more than parsing the line. Copying an event makes the lifetime first, so
// that the copies share it. Used on the event-loop thread only.
class IRC_EXPORT EventLifetime {
 public:
  EventLifetime() = default;
  EventLifetime(const EventLifetime& other);
  EventLifetime& operator=(const EventLifetime& other);
  EventLifetime(EventLifetime&&) noexcept = default;
  EventLifetime& operator=(EventLifetime&&) noexcept = default;
  ~EventLifetime() = default;

  [[nodiscard]] const ContextPtr& Get() const;
  // A lifetime made now.
  void Set(ContextPtr ctx, CancelFunc cancel);
  // A lifetime made on demand as a child of parent.
  void SetLazy(const ContextPtr& p) {
    // A reused event of the same client: nothing made, the same parent.
    if (ctx || cancel || parent != p) {
      setLazyAgain(p);
      return;
    }
    pending = true;
  }
  // Ends the lifetime if it was made, and forgets it either way.
  void End() {
    if (ctx || cancel) {
      endMade();
      return;
    }
    pending = false;
  }
  [[nodiscard]] bool Empty() const { return !ctx && !cancel && !Pending(); }
  // Set by SetLazy and not made yet.
  [[nodiscard]] bool Pending() const { return pending && parent; }

 private:
  void make() const;
  void setLazyAgain(const ContextPtr& p);
  void endMade();

  mutable ContextPtr ctx;
  mutable CancelFunc cancel;
  // Kept once the lifetime is made or ended, so that the next SetLazy of a
  // reused event with the same parent (every line of one client) costs no
  // reference count; only pending says whether it is in use.
  mutable ContextPtr parent;
  mutable bool pending = false;
};
}  // namespace internal

// Maps with keys in ascending byte order, as the JSON form lists them.
using StringMap = std::map<std::string, std::string, std::less<>>;

class IRC_EXPORT Event {
 public:
  Event();
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;
  Event(const Event&) = default;
  Event& operator=(const Event&) = default;
  ~Event() = default;

  // When it happened: the local clock at creation, or the server's time.
  Timestamp Time;
  // Source of a server line.
  std::string Nick;
  std::string User;
  std::string Host;
  // Middle parameters of a server line.
  std::vector<std::string> Args;
  // Trailing parameter, typed text, or an error's message.
  std::string Text;
  // IRCv3 message tags, values unescaped.
  StringMap Tags;
  // Presentation hints from the engine ("prefixedNick").
  StringMap RenderTags;

  [[nodiscard]] const std::string& Kind() const { return kind; }
  [[nodiscard]] const std::string& Verb() const { return verb; }
  [[nodiscard]] const std::string& Name() const { return name; }

  // Args[index]; Text for index == Args.size(); "" otherwise.
  [[nodiscard]] const std::string& Arg(long index) const;

  // The compact JSON form, appended to out. Fails only when Time cannot be
  // written (year outside 0..9999); out is then unchanged.
  [[nodiscard]] std::error_code MarshalJSON(std::string& out) const;
  // The same document laid out with four spaces per level, as quillet
  // prints it (no trailing line feed).
  [[nodiscard]] std::error_code MarshalIndentedJSON(std::string& out) const;

  // The targets the event was delivered to, in order of delivery.
  [[nodiscard]] const std::vector<TargetPtr>& Targets() const {
    return targets;
  }
  // The identifier recorded for target t ("" when it has none).
  [[nodiscard]] std::string TargetID(const Target& t) const;

  // The event's lifetime: set when emitted, ended once the event loop has
  // finished with it. Null before emission.
  [[nodiscard]] const ContextPtr& Lifetime() const { return life.Get(); }

  // Suppresses the default action of an "input" event (sending it).
  void PreventDefault() { preventedDefault = true; }
  [[nodiscard]] bool DefaultPrevented() const { return preventedDefault; }
  void SetHidden(bool h) { hidden = h; }
  [[nodiscard]] bool Hidden() const { return hidden; }

 private:
  friend class Client;
  friend struct internal::EventAccess;
  friend Event NewEvent(std::string_view kind, std::string_view verb);

  std::string kind;
  std::string verb;
  std::string name;
  internal::EventLifetime life;
  bool preventedDefault = false;
  bool hidden = false;
  std::vector<TargetPtr> targets;
  // targetIds[i] is the identifier recorded with targets[i] by Attach. A
  // target attached twice answers the identifier of its last attachment.
  // Only the first idCount slots are in use; the others are spare, so a
  // reused event keeps their memory for the next identifiers.
  std::vector<std::string> targetIds;
  std::size_t idCount = 0;
};

// kind, verb and name = kind + "." + verb (no case change); Time = now.
[[nodiscard]] IRC_EXPORT Event NewEvent(std::string_view kind,
                                        std::string_view verb);
// NewEvent("error", code) with Text = text.
[[nodiscard]] IRC_EXPORT Event NewErrorEvent(std::string_view code,
                                             std::string_view text);

}  // namespace irc
