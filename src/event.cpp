#include "irc/event.hpp"

#include "internal/event_access.hpp"
#include "internal/json.hpp"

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

// The event document in its two layouts. Its shape is fixed, so the keys
// and the punctuation around them are written as whole pieces rather than
// through the general writer; the result is byte for byte what
// JsonWriter(out, 0) or JsonWriter(out, 4) would write.
struct Layout {
  std::string_view open;       // up to the first key's value
  std::string_view member;     // between values: the separator and "key":
  std::string_view close;      // after the last value
  std::string_view itemOpen;   // a non-empty array or map, up to its first item
  std::string_view itemSep;    // between items
  std::string_view itemClose;  // after the last item
  std::string_view keySep;     // between a map key and its value
};

constexpr Layout kCompact{"{", ",", "}", "", ",", "", ":"};
constexpr Layout kIndented{"{\n    ",     ",\n    ", "\n}", "\n        ",
                           ",\n        ", "\n    ",  ": "};

void WriteMember(internal::JsonOut& o, const Layout& l, bool first,
                 std::string_view quotedKey) {
  o.Raw(first ? l.open : l.member);
  o.Raw(quotedKey);
  o.Raw(l.keySep);
}

template <typename Items, typename Write>
void WriteItems(internal::JsonOut& o, const Layout& l, char open, char close,
                const Items& items, Write write) {
  o.Char(open);
  bool first = true;
  for (const auto& item : items) {
    o.Raw(first ? l.itemOpen : l.itemSep);
    write(item);
    first = false;
  }
  if (!first) o.Raw(l.itemClose);
  o.Char(close);
}

void WriteStringMap(internal::JsonOut& o, const Layout& l, const StringMap& m) {
  WriteItems(o, l, '{', '}', m, [&](const auto& kv) {
    o.String(kv.first);
    o.Raw(l.keySep);
    o.String(kv.second);
  });
}

std::error_code Marshal(const Event& e, const std::string& time, int indent,
                        std::string& out) {
  const Layout& l = indent > 0 ? kIndented : kCompact;
  internal::JsonOut o(out);
  WriteMember(o, l, true, "\"name\"");
  o.String(e.Name());
  WriteMember(o, l, false, "\"kind\"");
  o.String(e.Kind());
  WriteMember(o, l, false, "\"verb\"");
  o.String(e.Verb());
  WriteMember(o, l, false, "\"time\"");
  o.String(time);
  WriteMember(o, l, false, "\"nick\"");
  o.String(e.Nick);
  WriteMember(o, l, false, "\"user\"");
  o.String(e.User);
  WriteMember(o, l, false, "\"host\"");
  o.String(e.Host);
  WriteMember(o, l, false, "\"args\"");
  WriteItems(o, l, '[', ']', e.Args,
             [&](const std::string& a) { o.String(a); });
  WriteMember(o, l, false, "\"text\"");
  o.String(e.Text);
  WriteMember(o, l, false, "\"tags\"");
  WriteStringMap(o, l, e.Tags);
  WriteMember(o, l, false, "\"targets\"");
  WriteItems(o, l, '[', ']', e.Targets(), [&](const TargetPtr& t) {
    o.String(t == nullptr ? std::string_view()
                          : internal::EventAccess::IdOf(e, *t));
  });
  WriteMember(o, l, false, "\"renderTags\"");
  WriteStringMap(o, l, e.RenderTags);
  o.Raw(l.close);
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
