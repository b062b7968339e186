#include "irc/event.hpp"

#include <algorithm>
#include <cstring>

#include "internal/event_access.hpp"
#include "internal/json.hpp"
#include "internal/json_scan.hpp"
#include "internal/rfc3339.hpp"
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

// The event document in its two layouts. Its shape is fixed, so each key
// and the punctuation around it is written as one piece rather than through
// the general writer; the result is byte for byte what JsonWriter(out, 0)
// or JsonWriter(out, 4) would write.
struct Layout {
  std::string_view name;  // the opening brace and "name":
  std::string_view kind;  // the separator before the value's key and the key
  std::string_view verb;
  std::string_view time;
  std::string_view nick;
  std::string_view user;
  std::string_view host;
  std::string_view args;
  std::string_view text;
  std::string_view tags;
  std::string_view targets;
  std::string_view renderTags;
  std::string_view close;      // after the last value
  std::string_view itemOpen;   // a non-empty array or map, up to its first item
  std::string_view itemSep;    // between items
  std::string_view itemClose;  // after the last item
  std::string_view keySep;     // between a map key and its value
};

constexpr Layout kCompact{R"({"name":)",
                          R"(,"kind":)",
                          R"(,"verb":)",
                          R"(,"time":)",
                          R"(,"nick":)",
                          R"(,"user":)",
                          R"(,"host":)",
                          R"(,"args":)",
                          R"(,"text":)",
                          R"(,"tags":)",
                          R"(,"targets":)",
                          R"(,"renderTags":)",
                          "}",
                          "",
                          ",",
                          "",
                          ":"};
constexpr Layout kIndented{"{\n    \"name\": ",
                           ",\n    \"kind\": ",
                           ",\n    \"verb\": ",
                           ",\n    \"time\": ",
                           ",\n    \"nick\": ",
                           ",\n    \"user\": ",
                           ",\n    \"host\": ",
                           ",\n    \"args\": ",
                           ",\n    \"text\": ",
                           ",\n    \"tags\": ",
                           ",\n    \"targets\": ",
                           ",\n    \"renderTags\": ",
                           "\n}",
                           "\n        ",
                           ",\n        ",
                           "\n    ",
                           ": "};

// Room for every piece of a layout other than the strings: whatever is
// written between two strings (keys, separators, brackets, the time) fits.
constexpr std::size_t kFixedRoom = 256;

// The document is written through one pointer into a buffer of the
// thread's. Only strings check for room: each makes sure of room for its
// longest form and kFixedRoom more, which covers every fixed piece up to
// the next string, so with L a compile-time layout every such piece is a
// fixed-size copy.
template <const Layout& L>
struct Writer {
  std::string& buffer;
  char* p;
  char* end;

  explicit Writer(std::string& b)
      : buffer(b), p(b.data()), end(b.data() + b.size()) {
    Need(0);
  }

  // Room for n bytes and kFixedRoom more.
  void Need(std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n + kFixedRoom) [[unlikely]] {
      grow(n + kFixedRoom);
    }
  }
  [[nodiscard]] std::size_t Size() const {
    return static_cast<std::size_t>(p - buffer.data());
  }
  void Raw(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void String(std::string_view s) {
    Need(internal::JsonStringBound(s.size()));
    if (char* e = internal::json_scan::PutShortPlainString(p, s)) {
      p = e;
    } else {
      p = internal::PutJsonString(p, s);
    }
  }

  template <typename List, typename Write>
  void Items(char open, char close, const List& items, Write write) {
    *p++ = open;
    bool first = true;
    for (const auto& item : items) {
      Raw(first ? L.itemOpen : L.itemSep);
      write(item);
      first = false;
    }
    if (!first) Raw(L.itemClose);
    *p++ = close;
  }
  void Map(const StringMap& m) {
    Items('{', '}', m, [&](const auto& kv) {
      String(kv.first);
      Raw(L.keySep);
      String(kv.second);
    });
  }

 private:
  void grow(std::size_t n) {
    const std::size_t at = Size();
    buffer.resize(std::max(at + n, 2 * buffer.size()));
    p = buffer.data() + at;
    end = buffer.data() + buffer.size();
  }
};

// False when the time cannot be written.
template <const Layout& L>
bool Write(Writer<L>& w, const Event& e) {
  w.Raw(L.name);
  w.String(e.Name());
  w.Raw(L.kind);
  w.String(e.Kind());
  w.Raw(L.verb);
  w.String(e.Verb());
  // Digits and punctuation only: nothing to escape.
  w.Need(internal::kRFC3339Room);
  w.Raw(L.time);
  *w.p++ = '"';
  w.p = internal::PutRFC3339(w.p, e.Time);
  if (w.p == nullptr) return false;
  *w.p++ = '"';
  w.Raw(L.nick);
  w.String(e.Nick);
  w.Raw(L.user);
  w.String(e.User);
  w.Raw(L.host);
  w.String(e.Host);
  w.Raw(L.args);
  w.Items('[', ']', e.Args, [&](const std::string& a) { w.String(a); });
  w.Raw(L.text);
  w.String(e.Text);
  w.Raw(L.tags);
  w.Map(e.Tags);
  w.Raw(L.targets);
  w.Items('[', ']', e.Targets(), [&](const TargetPtr& t) {
    w.String(t == nullptr ? std::string_view()
                          : internal::EventAccess::IdOf(e, *t));
  });
  w.Raw(L.renderTags);
  w.Map(e.RenderTags);
  w.Raw(L.close);
  return true;
}

// The scratch keeps its size between documents, so its room is not
// zero-filled again for every one, as growing out for it would be; one that
// grew past this for a huge document is let go afterwards.
constexpr std::size_t kMaxScratchKept = std::size_t{64} * 1024;

// A time that cannot be written leaves out unchanged: the document is
// appended only once it is complete.
template <const Layout& L>
std::error_code Marshal(const Event& e, std::string& out) {
  thread_local std::string scratch;
  Writer<L> w(scratch);
  const bool written = Write(w, e);
  if (written) out.append(scratch.data(), w.Size());
  if (scratch.size() > kMaxScratchKept) std::string().swap(scratch);
  if (!written) return make_error_code(Errc::kTimeOutOfRange);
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
