#include "irc/event.hpp"

#include <algorithm>
#include <cstring>

#include "internal/event_access.hpp"
#include "internal/json.hpp"
#include "internal/json_scan.hpp"
#include "internal/rfc3339.hpp"
#include "internal/same_bytes.hpp"
#include "irc/error.hpp"

namespace irc {
namespace {

const std::string kEmpty;

}  // namespace

Event::Event() = default;

const std::string& Event::Arg(long index) const {
  if (index < 0) return kEmpty;
  const auto i = static_cast<std::size_t>(index);
  if (i < Args.size()) return Args[i];
  if (i == Args.size()) return Text;
  return kEmpty;
}

std::string Event::TargetID(const Target& t) const {
  return std::string(internal::EventAccess::IdOf(*this, t));
}

namespace {

// The event document in its two layouts, as the general writer
// (JsonWriter(out, 0) or JsonWriter(out, 4)) would lay it out. Its shape is
// fixed, so everything between two values (the quotes around them, keys,
// separators, brackets and white space) is one constant run, copied with
// one fixed-size store or two; the strings are written without their
// quotes between the runs.
struct Layout {
  std::string_view name;  // up to the name's text
  std::string_view kind;  // from the end of the name to the kind's text
  std::string_view verb;
  std::string_view time;
  std::string_view nick;
  std::string_view user;
  std::string_view host;
  std::string_view args;         // to the opening bracket of the list
  std::string_view argsNone;     // from an empty list to the text
  std::string_view argsEnd;      // from the last argument to the text
  std::string_view tags;         // from the text to the opening brace
  std::string_view tagsNone;     // from an empty map to the targets
  std::string_view tagsEnd;      // from the last tag to the targets
  std::string_view targetsNone;  // from an empty list to the render tags
  std::string_view targetsEnd;   // from the last target to the render tags
  std::string_view renderNone;   // from an empty map to the end
  std::string_view renderEnd;    // from the last render tag to the end
  std::string_view first;        // from an opening bracket to the first item
  std::string_view next;         // from one item to the next
  std::string_view keySep;       // from a map key to its value
};

constexpr Layout kCompact{
    R"({"name":")",
    R"(","kind":")",
    R"(","verb":")",
    R"(","time":")",
    R"(","nick":")",
    R"(","user":")",
    R"(","host":")",
    R"(","args":[)",
    R"(],"text":")",
    R"("],"text":")",
    R"(","tags":{)",
    R"(},"targets":[)",
    R"("},"targets":[)",
    R"(],"renderTags":{)",
    R"("],"renderTags":{)",
    R"(}})",
    R"("}})",
    R"(")",
    R"(",")",
    R"(":")",
};
constexpr Layout kIndented{
    "{\n    \"name\": \"",
    "\",\n    \"kind\": \"",
    "\",\n    \"verb\": \"",
    "\",\n    \"time\": \"",
    "\",\n    \"nick\": \"",
    "\",\n    \"user\": \"",
    "\",\n    \"host\": \"",
    "\",\n    \"args\": [",
    "],\n    \"text\": \"",
    "\"\n    ],\n    \"text\": \"",
    "\",\n    \"tags\": {",
    "},\n    \"targets\": [",
    "\"\n    },\n    \"targets\": [",
    "],\n    \"renderTags\": {",
    "\"\n    ],\n    \"renderTags\": {",
    "}\n}",
    "\"\n    }\n}",
    "\n        \"",
    "\",\n        \"",
    "\": \"",
};

constexpr std::size_t FixedLength(const Layout& l) {
  std::size_t n = 0;
  for (const std::string_view r :
       {l.name,       l.kind,      l.verb,    l.time,        l.nick,
        l.user,       l.host,      l.args,    l.argsNone,    l.argsEnd,
        l.tags,       l.tagsNone,  l.tagsEnd, l.targetsNone, l.targetsEnd,
        l.renderNone, l.renderEnd, l.first,   l.next,        l.keySep}) {
    n += r.size();
  }
  return n;
}

// The room made sure of at each check beyond the strings it is made for:
// every run of the layout, once each, fits, so the runs between two checks
// need none.
constexpr std::size_t kFixedRoom = 512;
// And a string's 16-byte store (below) past any point of them.
static_assert(FixedLength(kIndented) + 16 <= kFixedRoom);
static_assert(FixedLength(kCompact) <= FixedLength(kIndented));

// The most bytes the inside of the literal of n bytes takes.
constexpr std::size_t BodyBound(std::size_t n) {
  return internal::JsonStringBound(n) - 2;
}

// Where the document is being written: its write pointer and the end of
// its buffer's room, passed by value so that both stay in registers.
struct Room {
  char* p;
  char* end;
};

// The scratch keeps its size between documents, so its room is not
// zero-filled again for every one; it grows geometrically.
[[gnu::noinline]] Room Grow(std::string& buffer, char* p, std::size_t n) {
  const auto at = static_cast<std::size_t>(p - buffer.data());
  buffer.resize(std::max(at + n, 2 * buffer.size()));
  return {buffer.data() + at, buffer.data() + buffer.size()};
}

// Room for n bytes and kFixedRoom more at r.p.
inline Room Need(std::string& buffer, Room r, std::size_t n) {
  if (static_cast<std::size_t>(r.end - r.p) < n + kFixedRoom) [[unlikely]] {
    return Grow(buffer, r.p, n + kFixedRoom);
  }
  return r;
}

// Every run is a constant of the layout: inlined, each copy is a
// fixed-size store or two.
[[gnu::always_inline]] inline char* PutRun(char* p, std::string_view run) {
  std::memcpy(p, run.data(), run.size());
  return p + run.size();
}

// Strings of up to 32 bytes are mostly plain and take no call.
[[gnu::always_inline]] inline char* PutMediumBody(char* p, std::string_view s) {
#if defined(__SSE2__)
  if (char* end = internal::json_scan::PutMediumPlainBody(p, s)) return end;
#endif
  return internal::PutJsonBody(p, s);
}

[[gnu::always_inline]] inline char* PutBody(char* p, std::string_view s) {
  char* end = internal::json_scan::PutShortPlainBody(p, s);
  return end != nullptr ? end : PutMediumBody(p, s);
}

// With libstdc++, 16 bytes at the data of any std::string belong to it: a
// short string's inline buffer holds 16, and a string is on the heap only
// with a capacity of 16 or more, plus its terminator. So a short string is
// checked and copied with one 16-byte load, the bytes past its end masked
// off, and the store's excess is overwritten by what follows.
#if defined(__SSE2__) && defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
[[gnu::always_inline]] inline char* PutBody(char* p, const std::string& s) {
  char* end = internal::json_scan::PutShortPlainBody16(p, s);
  return end != nullptr ? end : PutMediumBody(p, s);
}
#else
[[gnu::always_inline]] inline char* PutBody(char* p, const std::string& s) {
  return PutBody(p, std::string_view(s));
}
#endif

template <const Layout& L>
[[gnu::always_inline]] inline Room PutItem(std::string& buffer, Room r,
                                           std::string_view before,
                                           const std::string& key,
                                           const std::string& value) {
  r = Need(buffer, r, BodyBound(key.size() + value.size()));
  r.p = PutRun(r.p, before);
  r.p = PutBody(r.p, key);
  r.p = PutRun(r.p, L.keySep);
  r.p = PutBody(r.p, value);
  return r;
}

[[gnu::always_inline]] inline Room PutTarget(std::string& buffer, Room r,
                                             std::string_view before,
                                             std::string_view id) {
  r = Need(buffer, r, BodyBound(id.size()));
  r.p = PutRun(r.p, before);
  r.p = PutBody(r.p, id);
  return r;
}

// The items of m and the run after them (None or End of the layout as m is
// empty or not). Each item is checked for room as it comes: finding the
// sizes first would walk the tree twice.
template <const Layout& L, std::string_view Layout::*None,
          std::string_view Layout::*End>
Room PutMap(std::string& buffer, Room r, const StringMap& m) {
  auto it = m.begin();
  if (it == m.end()) {
    r.p = PutRun(r.p, L.*None);
    return r;
  }
  r = PutItem<L>(buffer, r, L.first, it->first, it->second);
  for (++it; it != m.end(); ++it) {
    r = PutItem<L>(buffer, r, L.next, it->first, it->second);
  }
  r.p = PutRun(r.p, L.*End);
  return r;
}

// The target's identifier as Event::TargetID gives it, without a copy.
std::string_view IdOf(const Event& e, const TargetPtr& t) {
  return t == nullptr ? std::string_view() : internal::EventAccess::IdOf(e, *t);
}

// Writes the document of e at the start of buffer (its size, not its
// content, kept between calls) and returns its end; nullptr when the time
// cannot be written.
template <const Layout& L>
char* WriteDocument(const Event& e, std::string& buffer) {
  // One check for everything up to the tags: the strings are at hand, and
  // each argument adds its text and one separating run.
  std::size_t head = e.Name().size() + e.Kind().size() + e.Verb().size() +
                     e.Nick.size() + e.User.size() + e.Host.size() +
                     e.Text.size();
  for (const std::string& a : e.Args) head += a.size();
  Room r = Need(
      buffer, {buffer.data(), buffer.data() + buffer.size()},
      BodyBound(head) + e.Args.size() * L.next.size() + internal::kRFC3339Room);
  char* p = r.p;
  p = PutRun(p, L.name);
  p = PutBody(p, e.Name());
  p = PutRun(p, L.kind);
  p = PutBody(p, e.Kind());
  p = PutRun(p, L.verb);
  p = PutBody(p, e.Verb());
  p = PutRun(p, L.time);
  p = internal::PutRFC3339(p, e.Time);
  if (p == nullptr) return nullptr;
  p = PutRun(p, L.nick);
  p = PutBody(p, e.Nick);
  p = PutRun(p, L.user);
  p = PutBody(p, e.User);
  p = PutRun(p, L.host);
  p = PutBody(p, e.Host);
  p = PutRun(p, L.args);
  if (e.Args.empty()) {
    p = PutRun(p, L.argsNone);
  } else {
    p = PutRun(p, L.first);
    p = PutBody(p, e.Args.front());
    for (auto a = e.Args.begin() + 1; a != e.Args.end(); ++a) {
      p = PutRun(p, L.next);
      p = PutBody(p, *a);
    }
    p = PutRun(p, L.argsEnd);
  }
  p = PutBody(p, e.Text);
  p = PutRun(p, L.tags);
  r.p = p;
  r = PutMap<L, &Layout::tagsNone, &Layout::tagsEnd>(buffer, r, e.Tags);
  const std::vector<TargetPtr>& targets = e.Targets();
  if (targets.empty()) {
    r.p = PutRun(r.p, L.targetsNone);
  } else {
    r = PutTarget(buffer, r, L.first, IdOf(e, targets.front()));
    for (auto t = targets.begin() + 1; t != targets.end(); ++t) {
      r = PutTarget(buffer, r, L.next, IdOf(e, *t));
    }
    r.p = PutRun(r.p, L.targetsEnd);
  }
  r = PutMap<L, &Layout::renderNone, &Layout::renderEnd>(buffer, r,
                                                         e.RenderTags);
  return r.p;
}

// One that grew past this for a huge document is let go afterwards.
constexpr std::size_t kMaxScratchKept = std::size_t{64} * 1024;

// A time that cannot be written leaves out unchanged: the document is
// appended only once it is complete.
template <const Layout& L>
std::error_code Marshal(const Event& e, std::string& out) {
  thread_local std::string scratch;
  const char* end = WriteDocument<L>(e, scratch);
  if (end != nullptr) {
    out.append(scratch.data(), static_cast<std::size_t>(end - scratch.data()));
  }
  if (scratch.size() > kMaxScratchKept) std::string().swap(scratch);
  if (end == nullptr) return make_error_code(Errc::kTimeOutOfRange);
  return {};
}

}  // namespace

std::error_code Event::MarshalJSON(std::string& out) const {
  return Marshal<kCompact>(*this, out);
}

std::error_code Event::MarshalIndentedJSON(std::string& out) const {
  return Marshal<kIndented>(*this, out);
}

Event NewEvent(std::string_view kind, std::string_view verb) {
  Event e;
  e.kind = kind;
  e.verb = verb;
  e.name.reserve(kind.size() + 1 + verb.size());
  e.name.append(kind).append(1, '.').append(verb);
  e.Time = Timestamp::Now();
  e.Args.reserve(4);
  return e;
}

Event NewErrorEvent(std::string_view code, std::string_view text) {
  Event e = NewEvent("error", code);
  e.Text = text;
  return e;
}

namespace internal {

std::string_view EventAccess::IdOf(const Event& e, const Target& t) {
  for (std::size_t i = e.targets.size(); i-- > 0;) {
    // A target put into the list directly has no identifier.
    if (e.targets[i].get() == &t && i < e.idCount) return e.targetIds[i];
  }
  return {};
}

void EventAccess::Attach(Event& e, TargetPtr t, std::string_view id) {
  const std::size_t at = e.targets.size();
  if (e.targetIds.size() <= at) e.targetIds.resize(at + 1);
  // Targets put into the list directly have no identifier.
  for (std::size_t i = e.idCount; i < at; ++i) e.targetIds[i].clear();
  // A pooled event most often goes to the target its last line went to.
  if (std::string& slot = e.targetIds[at]; !SameBytes(slot, id)) {
    slot.assign(id);
  }
  e.idCount = at + 1;
  e.targets.push_back(std::move(t));
}

EventLifetime::EventLifetime(const EventLifetime& other) {
  other.make();
  ctx = other.ctx;
  cancel = other.cancel;
}

EventLifetime& EventLifetime::operator=(const EventLifetime& other) {
  if (this != &other) {
    other.make();
    ctx = other.ctx;
    cancel = other.cancel;
    parent.reset();
    pending = false;
  }
  return *this;
}

const ContextPtr& EventLifetime::Get() const {
  make();
  return ctx;
}

void EventLifetime::Set(ContextPtr c, CancelFunc f) {
  ctx = std::move(c);
  cancel = std::move(f);
  parent.reset();
  pending = false;
}

void EventLifetime::setLazyAgain(const ContextPtr& p) {
  ctx.reset();
  cancel = nullptr;
  if (parent != p) parent = p;
  pending = true;
}

void EventLifetime::endMade() {
  if (cancel) cancel();
  ctx.reset();
  cancel = nullptr;
  pending = false;
}

void EventLifetime::make() const {
  if (!Pending()) return;
  auto [c, f] = Context::WithCancel(parent);
  ctx = std::move(c);
  cancel = std::move(f);
  pending = false;
}

}  // namespace internal
}  // namespace irc
