#include "irc/event.hpp"

#include "internal/event_access.hpp"
#include "internal/json.hpp"

namespace irc {
namespace {

const std::string kEmpty;

void WriteMap(internal::JsonWriter& w, const StringMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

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
  for (std::size_t i = targets.size(); i-- > 0;) {
    // A target put into the list directly has no identifier.
    if (targets[i].get() == &t && i < idCount) return targetIds[i];
  }
  return {};
}

namespace {

std::error_code Marshal(const Event& e, const std::string& time, int indent,
                        std::string& out) {
  internal::JsonWriter w(out, indent);
  w.BeginObject();
  w.PlainKey("name");
  w.String(e.Name());
  w.PlainKey("kind");
  w.String(e.Kind());
  w.PlainKey("verb");
  w.String(e.Verb());
  w.PlainKey("time");
  w.String(time);
  w.PlainKey("nick");
  w.String(e.Nick);
  w.PlainKey("user");
  w.String(e.User);
  w.PlainKey("host");
  w.String(e.Host);
  w.PlainKey("args");
  w.BeginArray();
  for (const auto& a : e.Args) w.String(a);
  w.EndArray();
  w.PlainKey("text");
  w.String(e.Text);
  w.PlainKey("tags");
  WriteMap(w, e.Tags);
  w.PlainKey("targets");
  w.BeginArray();
  for (const auto& t : e.Targets()) {
    w.String(t == nullptr ? std::string() : e.TargetID(*t));
  }
  w.EndArray();
  w.PlainKey("renderTags");
  WriteMap(w, e.RenderTags);
  w.EndObject();
  return {};
}

// The time is formatted first, since a time that cannot be written must
// leave out unchanged; the scratch string keeps its memory between calls.
std::error_code MarshalWithTime(const Event& e, int indent, std::string& out) {
  thread_local std::string time;
  time.clear();
  if (auto ec = FormatRFC3339(e.Time, time)) return ec;
  return Marshal(e, time, indent, out);
}

}  // namespace

std::error_code Event::MarshalJSON(std::string& out) const {
  return MarshalWithTime(*this, 0, out);
}

std::error_code Event::MarshalIndentedJSON(std::string& out) const {
  return MarshalWithTime(*this, 4, out);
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

void EventAccess::Attach(Event& e, TargetPtr t, std::string_view id) {
  const std::size_t at = e.targets.size();
  if (e.targetIds.size() <= at) e.targetIds.resize(at + 1);
  // Targets put into the list directly have no identifier.
  for (std::size_t i = e.idCount; i < at; ++i) e.targetIds[i].clear();
  e.targetIds[at].assign(id);
  e.idCount = at + 1;
  e.targets.push_back(std::move(t));
}

void EventAccess::Scrub(Event& e) {
  e.life.End();
  e.preventedDefault = false;
  e.hidden = false;
  e.targets.clear();
  e.idCount = 0;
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
}

void EventLifetime::SetLazy(ContextPtr p) {
  ctx.reset();
  cancel = nullptr;
  parent = std::move(p);
}

void EventLifetime::End() {
  if (cancel) cancel();
  ctx.reset();
  cancel = nullptr;
  parent.reset();
}

void EventLifetime::make() const {
  if (!parent) return;
  auto [c, f] = Context::WithCancel(parent);
  ctx = std::move(c);
  cancel = std::move(f);
  parent.reset();
}

}  // namespace internal
}  // namespace irc
