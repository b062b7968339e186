#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"
#include "internal/unicode.hpp"
#include "irc/event.hpp"
#include "irc/event_packet.hpp"

namespace irc::fuzz {

namespace {

constexpr std::string_view kTarget = "packet";

void CheckArg(const Event& e) {
  const long n = static_cast<long>(e.Args.size());
  for (long i = -2; i <= n + 2; ++i) {
    const std::string& got = e.Arg(i);
    const std::string& want = i >= 0 && i < n
                                  ? e.Args[static_cast<std::size_t>(i)]
                                  : (i == n ? e.Text : std::string());
    if (got != want) {
      Fail(kTarget, "Arg(" + std::to_string(i) + ") is " + Quote(got) +
                        ", wanted " + Quote(want));
    }
  }
}

void CheckParsed(std::string_view line, const Event& e) {
  if (e.Kind() != "packet" && e.Kind() != "ctcp" && e.Kind() != "ctcp-reply") {
    Fail(kTarget, "unexpected kind " + Quote(e.Kind()));
  }
  thread_local std::string lowerVerb;
  LowerCaseInto(e.Verb(), lowerVerb);
  const std::string_view name = e.Name();
  if (name.size() != e.Kind().size() + 1 + lowerVerb.size() ||
      name.substr(0, e.Kind().size()) != e.Kind() ||
      name[e.Kind().size()] != '.' ||
      name.substr(e.Kind().size() + 1) != lowerVerb) {
    Fail(kTarget, "name " + Quote(e.Name()) + " does not match kind " +
                      Quote(e.Kind()) + " and verb " + Quote(e.Verb()));
  }
  if (e.Verb().find(' ') != std::string::npos) {
    Fail(kTarget, "verb holds a space: " + Quote(e.Verb()));
  }
  for (const std::string& a : e.Args) {
    if (a.find(' ') != std::string::npos) {
      Fail(kTarget, "argument holds a space: " + Quote(a));
    }
    if (a.size() > line.size()) Fail(kTarget, "argument longer than the line");
  }
  if (e.Nick.find(' ') != std::string::npos ||
      e.User.find(' ') != std::string::npos ||
      e.Host.find(' ') != std::string::npos) {
    Fail(kTarget, "source holds a space");
  }
  if (e.Nick.size() + e.User.size() + e.Host.size() + e.Text.size() >
      line.size()) {
    Fail(kTarget, "fields longer than the line");
  }
  if (!e.Tags.empty() && line.front() != '@') {
    Fail(kTarget, "tags without a tag block");
  }
  if (!e.Targets().empty()) Fail(kTarget, "a parsed event has targets");
  if (!e.RenderTags.empty()) Fail(kTarget, "a parsed event has render tags");
  CheckArg(e);
  CheckEventJson(kTarget, e);
}

// One tag of the block as the line writes it: its key, and its value
// still escaped (absent without an "=").
struct TagText {
  std::string_view key;
  std::string_view value;
};

// The fields a line must parse into, computed independently of the parser.
// The views point into the line or into the reference's own buffers, which
// the next call reuses.
struct Expected {
  std::string_view kind = "packet";
  std::string_view verb;
  std::string_view nick, user, host, text;
  const std::vector<std::string_view>* args = nullptr;
  // Sorted by key; of equal keys only the last of the line.
  const std::vector<TagText>* tags = nullptr;
};

void SplitInto(std::string_view s, char sep,
               std::vector<std::string_view>& out) {
  out.clear();
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos
                                      ? std::string_view::npos
                                      : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  SplitInto(s, sep, out);
  return out;
}

void UnescapeInto(std::string_view v, std::string& out) {
  // Never longer than the escaped form; written through a pointer, which
  // under ASan costs less than appending a byte at a time.
  out.resize(v.size());
  char* p = out.data();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      *p++ = v[i];
      continue;
    }
    switch (v[i + 1]) {
      case '\\':
        *p++ = '\\';
        break;
      case ':':
        *p++ = ';';
        break;
      case 's':
        *p++ = ' ';
        break;
      case 'r':
        *p++ = '\r';
        break;
      case 'n':
        *p++ = '\n';
        break;
      default:
        *p++ = '\\';
        continue;
    }
    ++i;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// a.compare(b)'s sign, without a call of memcmp: under ASan each call is
// intercepted (both ranges checked, the comparison handed to libFuzzer),
// which cost most of sorting a block of many tags that share a first byte.
int Compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      // The first differing byte decides, as in memcmp.
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a.data()[i]);
    const auto y = static_cast<unsigned char>(b.data()[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Compare(a, b) == 0;
}

// What the reference keeps between calls, so that a line of many tags or
// arguments costs no allocation for each.
struct ReferenceBuffers {
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> args;
  std::vector<TagText> tags;
  std::vector<TagText> sorted;
  std::vector<std::size_t> order;
  std::string body;
  std::string value;
};

ReferenceBuffers& Buffers() {
  thread_local ReferenceBuffers buffers;
  return buffers;
}

std::optional<Expected> Reference(std::string_view line) {
  if (line.empty()) return std::nullopt;
  ReferenceBuffers& buf = Buffers();
  Expected want;
  want.args = &buf.args;
  want.tags = &buf.tags;
  buf.args.clear();
  buf.tags.clear();
  std::string_view rest = line;
  if (rest.front() == '@') {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    SplitInto(rest.substr(1, sp - 1), ';', buf.pieces);
    for (const std::string_view token : buf.pieces) {
      const std::size_t eq = token.find('=');
      buf.tags.push_back({token.substr(0, eq), eq == std::string_view::npos
                                                   ? std::string_view()
                                                   : token.substr(eq + 1)});
    }
    // A map of the tokens: sorted by key, the last of equal keys kept. The
    // line's order breaks ties (std::sort needs no buffer, unlike
    // stable_sort).
    buf.order.clear();
    for (std::size_t i = 0; i < buf.tags.size(); ++i) buf.order.push_back(i);
    const auto before = [&](std::size_t a, std::size_t b) {
      const std::string_view x = buf.tags[a].key;
      const std::string_view y = buf.tags[b].key;
      const int c = Compare(x, y);
      return c != 0 ? c < 0 : a < b;
    };
    std::sort(buf.order.begin(), buf.order.end(), before);
    buf.sorted.clear();
    for (const std::size_t i : buf.order) buf.sorted.push_back(buf.tags[i]);
    buf.tags.swap(buf.sorted);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buf.tags.size(); ++i) {
      if (i + 1 < buf.tags.size() &&
          Same(buf.tags[i + 1].key, buf.tags[i].key)) {
        continue;
      }
      buf.tags[kept++] = buf.tags[i];
    }
    buf.tags.resize(kept);
    rest = rest.substr(sp + 1);
    if (rest.empty()) return std::nullopt;
  }
  if (!rest.empty() && rest.front() == ':') {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    SplitInto(rest.substr(1, sp - 1), '!', buf.pieces);
    want.nick = buf.pieces[0];
    if (buf.pieces.size() >= 2) {
      const std::vector<std::string_view> at = Split(buf.pieces[1], '@');
      if (at.size() < 2) return std::nullopt;
      want.user = at[0];
      want.host = at[1];
    }
    rest = rest.substr(sp + 1);
  }
  std::string_view middle = rest;
  if (const std::size_t tp = rest.find(" :"); tp != std::string_view::npos) {
    middle = rest.substr(0, tp);
    want.text = rest.substr(tp + 2);
  }
  SplitInto(middle, ' ', buf.pieces);
  want.verb = buf.pieces[0];
  buf.args.assign(buf.pieces.begin() + 1, buf.pieces.end());
  if ((want.verb == "PRIVMSG" || want.verb == "NOTICE") && !want.text.empty() &&
      want.text.front() == '\x01') {
    std::string& body = buf.body;
    body.assign(want.text);
    for (int n = 0; n < 2; ++n) {
      const std::size_t d = body.find('\x01');
      if (d != std::string::npos) body.erase(d, 1);
    }
    const std::size_t sp = body.find(' ');
    want.kind = want.verb == "PRIVMSG" ? "ctcp" : "ctcp-reply";
    const std::string_view b = body;
    want.verb = b.substr(0, sp);
    want.text = sp == std::string::npos ? std::string_view() : b.substr(sp + 1);
  }
  return want;
}

bool SameArgs(const std::vector<std::string>& got,
              const std::vector<std::string_view>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], want[i])) return false;
  }
  return true;
}

bool SameTags(const StringMap& got, const std::vector<TagText>& want) {
  if (got.size() != want.size()) return false;
  std::string& value = Buffers().value;
  auto it = got.begin();
  for (const TagText& t : want) {
    if (!Same(it->first, t.key)) return false;
    UnescapeInto(t.value, value);
    if (!Same(it->second, value)) return false;
    ++it;
  }
  return true;
}

void CompareWithReference(std::string_view line, const Event* e) {
  const std::optional<Expected> want = Reference(line);
  if (!want) {
    if (e != nullptr) Fail(kTarget, "a malformed line parsed: " + Quote(line));
    return;
  }
  if (e == nullptr) Fail(kTarget, "a well-formed line failed: " + Quote(line));
  if (e->Kind() != want->kind || e->Verb() != want->verb ||
      e->Nick != want->nick || e->User != want->user || e->Host != want->host ||
      e->Text != want->text || !SameArgs(e->Args, *want->args) ||
      !SameTags(e->Tags, *want->tags)) {
    Fail(kTarget, "fields differ from the line's form: " + Quote(line) +
                      " gave kind " + Quote(e->Kind()) + " verb " +
                      Quote(e->Verb()) + " text " + Quote(e->Text));
  }
}

void ParseAndCheck(std::string_view line, Event& e) {
  const std::error_code ec = ParsePacket(line, e);
  if (line.empty() && !ec) Fail(kTarget, "the empty line parsed");
  if (ec) {
    if (ec.message().empty()) Fail(kTarget, "an error without a message");
    CompareWithReference(line, nullptr);
    return;
  }
  CompareWithReference(line, &e);
  CheckParsed(line, e);
  // Parsing is a pure function of the line; a parser that kept state would
  // show it on a sample as well as on every input.
  if (!Deep()) return;
  Event again;
  if (ParsePacket(line, again) || again.Name() != e.Name() ||
      again.Args != e.Args || again.Text != e.Text || again.Tags != e.Tags ||
      again.Nick != e.Nick || again.User != e.User || again.Host != e.Host) {
    Fail(kTarget, "two parses of one line differ: " + Quote(line));
  }
}

}  // namespace

int CheckPacket(const std::uint8_t* data, std::size_t size) {
  BeginInput(data, size);
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Kept between inputs (assigned anew for each) so that a long input is
  // not copied into a new allocation every time.
  thread_local std::string line;
  line.assign(raw);
  line.erase(std::remove_if(line.begin(), line.end(),
                            [](char c) { return c == '\r' || c == '\n'; }),
             line.end());
  Event e;
  ParseAndCheck(line, e);
  // The raw input into the same event, as a client parses each line into a
  // reused one: nothing of the first parse may show in the second, which
  // also finds the first one's tags in place.
  if (line != raw) ParseAndCheck(raw, e);
  return 0;
}

}  // namespace irc::fuzz
