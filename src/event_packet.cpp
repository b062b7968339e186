#include "irc/event_packet.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "internal/event_access.hpp"
#include "internal/tag_nodes.hpp"
#include "internal/unicode.hpp"
#include "irc/error.hpp"

namespace irc {
namespace {

using Access = internal::EventAccess;

// Replaces \\ \: \s \r \n; any other backslash stays as it is.
void UnescapeTagValue(std::string_view v, std::string& out) {
  std::size_t bs = v.find('\\');
  if (bs == std::string_view::npos) {
    out.assign(v);
    return;
  }
  out.clear();
  out.reserve(v.size());
  std::size_t from = 0;
  while (bs != std::string_view::npos) {
    out.append(v.data() + from, bs - from);
    char repl = 0;
    if (bs + 1 < v.size()) {
      switch (v[bs + 1]) {
        case '\\':
          repl = '\\';
          break;
        case ':':
          repl = ';';
          break;
        case 's':
          repl = ' ';
          break;
        case 'r':
          repl = '\r';
          break;
        case 'n':
          repl = '\n';
          break;
        default:
          break;
      }
    }
    if (repl != 0) {
      out.push_back(repl);
      from = bs + 2;
    } else {
      out.push_back('\\');
      from = bs + 1;
    }
    bs = v.find('\\', from);
  }
  out.append(v.data() + from, v.size() - from);
}

// The position of the first " :" in s, or npos. A colon is rare before the
// trailing parameter, so looking for colons is cheaper than for spaces.
std::size_t FindTrailing(std::string_view s) {
  std::size_t from = 1;
  while (from < s.size()) {
    const void* p = std::memchr(s.data() + from, ':', s.size() - from);
    if (p == nullptr) return std::string_view::npos;
    const auto at =
        static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
    if (s[at - 1] == ' ') return at - 1;
    from = at + 1;
  }
  return std::string_view::npos;
}

void ParseTags(std::string_view text, StringMap& tags) {
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = text.find(';', start);
    const std::string_view token = text.substr(
        start,
        semi == std::string_view::npos ? std::string_view::npos : semi - start);
    const std::size_t eq = token.find('=');
    const std::string_view key = token.substr(0, eq);
    auto it = tags.lower_bound(key);
    if (it == tags.end() || it->first != key) {
      it = internal::InsertTag(tags, it, key);
    }
    if (eq == std::string_view::npos) {
      it->second.clear();
    } else {
      UnescapeTagValue(token.substr(eq + 1), it->second);
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
}

void AppendLower(std::string& out, std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (!ascii) {
    out += internal::ToLower(s);
    return;
  }
  for (char c : s) {
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                                         : c);
  }
}

// Leaves event as NewEvent("packet", "") would, keeping the capacity of its
// strings and containers for reuse.
void Reset(Event& event) {
  if (!Access::Life(event).Empty() || !event.Targets().empty() ||
      event.DefaultPrevented() || event.Hidden()) {
    event = Event();
  }
  Access::Kind(event).assign("packet");
  Access::Verb(event).clear();
  Access::Name(event).clear();
  event.Time = Timestamp::Now();
  event.Nick.clear();
  event.User.clear();
  event.Host.clear();
  event.Args.clear();
  event.Text.clear();
  internal::KeepTagNodes(event.Tags);
  internal::KeepTagNodes(event.RenderTags);
}

}  // namespace

std::error_code ParsePacket(std::string_view line, Event& event) {
  constexpr auto kNpos = std::string_view::npos;
  Reset(event);
  if (line.empty()) return Errc::kEmptyLine;

  std::string_view rest = line;
  if (rest.front() == '@') {
    const std::size_t sp = rest.find(' ');
    if (sp == kNpos) return Errc::kIncompletePacket;
    ParseTags(rest.substr(1, sp - 1), event.Tags);
    rest.remove_prefix(sp + 1);
    if (rest.empty()) return Errc::kMissingCommand;
  }

  if (!rest.empty() && rest.front() == ':') {
    const std::size_t sp = rest.find(' ');
    if (sp == kNpos) return Errc::kIncompletePrefix;
    const std::string_view prefix = rest.substr(1, sp - 1);
    const std::size_t bang = prefix.find('!');
    event.Nick.assign(prefix.substr(0, bang));
    if (bang != kNpos) {
      std::string_view userHost = prefix.substr(bang + 1);
      userHost = userHost.substr(0, userHost.find('!'));
      const std::size_t at = userHost.find('@');
      if (at == kNpos) return Errc::kInvalidUserHost;
      event.User.assign(userHost.substr(0, at));
      std::string_view host = userHost.substr(at + 1);
      event.Host.assign(host.substr(0, host.find('@')));
    }
    rest.remove_prefix(sp + 1);
  }

  std::string_view middle = rest;
  std::string_view trailing;
  if (const std::size_t tp = FindTrailing(rest); tp != kNpos) {
    middle = rest.substr(0, tp);
    trailing = rest.substr(tp + 2);
  }

  std::string& verb = Access::Verb(event);
  const std::size_t firstSpace = middle.find(' ');
  verb.assign(middle.substr(0, firstSpace));
  if (firstSpace != kNpos) {
    const std::string_view params = middle.substr(firstSpace + 1);
    if (event.Args.capacity() < 4) event.Args.reserve(4);
    std::size_t start = 0;
    while (true) {
      const std::size_t sp = params.find(' ', start);
      if (sp == kNpos) {
        event.Args.emplace_back(params.substr(start));
        break;
      }
      event.Args.emplace_back(params.substr(start, sp - start));
      start = sp + 1;
    }
  } else {
    event.Args.reserve(4);
  }

  std::string& kind = Access::Kind(event);
  const bool privmsg = verb == "PRIVMSG";
  if ((privmsg || verb == "NOTICE") && !trailing.empty() &&
      trailing.front() == '\x01') {
    // Only the first two 0x01 bytes are delimiters, wherever they stand.
    const std::string_view body = trailing.substr(1);
    const std::size_t close = body.find('\x01');
    event.Text.assign(body.substr(0, close));
    if (close != kNpos) event.Text.append(body.substr(close + 1));
    const std::size_t sp = event.Text.find(' ');
    verb.assign(event.Text, 0, sp);
    if (sp == kNpos) {
      event.Text.clear();
    } else {
      event.Text.erase(0, sp + 1);
    }
    kind.assign(privmsg ? "ctcp" : "ctcp-reply");
  } else {
    event.Text.assign(trailing);
  }

  std::string& name = Access::Name(event);
  name.reserve(kind.size() + 1 + verb.size());
  name.append(kind).push_back('.');
  AppendLower(name, verb);
  return {};
}

}  // namespace irc
