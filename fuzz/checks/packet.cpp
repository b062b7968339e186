#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  if (e.Name() != e.Kind() + "." + LowerCase(e.Verb())) {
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

// The fields a line must parse into, computed independently of the parser.
struct Expected {
  std::string kind = "packet";
  std::string verb;
  std::string nick, user, host, text;
  std::vector<std::string> args;
  StringMap tags;
};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos
                                      ? std::string_view::npos
                                      : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[i + 1]) {
      case '\\':
        out += '\\';
        break;
      case ':':
        out += ';';
        break;
      case 's':
        out += ' ';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        out += '\\';
        continue;
    }
    ++i;
  }
  return out;
}

std::optional<Expected> Reference(std::string_view line) {
  if (line.empty()) return std::nullopt;
  Expected want;
  std::string_view rest = line;
  if (rest.front() == '@') {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    for (const std::string_view token : Split(rest.substr(1, sp - 1), ';')) {
      const std::size_t eq = token.find('=');
      want.tags[std::string(token.substr(0, eq))] =
          eq == std::string_view::npos ? std::string()
                                       : Unescape(token.substr(eq + 1));
    }
    rest = rest.substr(sp + 1);
    if (rest.empty()) return std::nullopt;
  }
  if (!rest.empty() && rest.front() == ':') {
    const std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> bang =
        Split(rest.substr(1, sp - 1), '!');
    want.nick = std::string(bang[0]);
    if (bang.size() >= 2) {
      const std::vector<std::string_view> at = Split(bang[1], '@');
      if (at.size() < 2) return std::nullopt;
      want.user = std::string(at[0]);
      want.host = std::string(at[1]);
    }
    rest = rest.substr(sp + 1);
  }
  std::string_view middle = rest;
  if (const std::size_t tp = rest.find(" :"); tp != std::string_view::npos) {
    middle = rest.substr(0, tp);
    want.text = std::string(rest.substr(tp + 2));
  }
  const std::vector<std::string_view> tokens = Split(middle, ' ');
  want.verb = std::string(tokens[0]);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    want.args.emplace_back(tokens[i]);
  }
  if ((want.verb == "PRIVMSG" || want.verb == "NOTICE") && !want.text.empty() &&
      want.text.front() == '\x01') {
    std::string body = want.text;
    for (int n = 0; n < 2; ++n) {
      const std::size_t d = body.find('\x01');
      if (d != std::string::npos) body.erase(d, 1);
    }
    const std::size_t sp = body.find(' ');
    want.kind = want.verb == "PRIVMSG" ? "ctcp" : "ctcp-reply";
    want.verb = body.substr(0, sp);
    want.text = sp == std::string::npos ? std::string() : body.substr(sp + 1);
  }
  return want;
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
      e->Text != want->text || e->Args != want->args || e->Tags != want->tags) {
    Fail(kTarget, "fields differ from the line's form: " + Quote(line) +
                      " gave kind " + Quote(e->Kind()) + " verb " +
                      Quote(e->Verb()) + " text " + Quote(e->Text));
  }
}

void ParseAndCheck(std::string_view line) {
  Event e;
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
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string line = raw;
  line.erase(std::remove_if(line.begin(), line.end(),
                            [](char c) { return c == '\r' || c == '\n'; }),
             line.end());
  ParseAndCheck(line);
  if (line != raw) ParseAndCheck(raw);
  return 0;
}

}  // namespace irc::fuzz
