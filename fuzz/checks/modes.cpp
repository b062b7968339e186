#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "internal/unicode.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/event_packet.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/immutable.hpp"

namespace irc::fuzz {

namespace {

constexpr std::string_view kTarget = "modes";

// One client for the whole run: the channel only reads its nick, and
// starting its threads for every input would dominate the run. It is never
// released, so its threads are not ended while the process tears its static
// objects down.
Client& SharedClient() {
  static const std::shared_ptr<Client>* client =
      new std::shared_ptr<Client>(Client::New(Context::Background(), Config{}));
  return **client;
}

void SetTokens(isupport::ISupport& store, std::string_view line) {
  std::size_t t = 0;
  while (t <= line.size()) {
    std::size_t sp = line.find(' ', t);
    if (sp == std::string_view::npos) sp = line.size();
    const std::string_view token = line.substr(t, sp - t);
    t = sp + 1;
    if (token.empty()) continue;
    const std::size_t eq = token.find('=');
    store.Set(token.substr(0, eq), eq == std::string_view::npos
                                       ? std::string_view()
                                       : token.substr(eq + 1));
  }
}

// Modes per nick key, sorted by key, each member's modes sorted by code
// point; a NAMES entry such as "++bob" gives a mode twice.
using ModeSets = std::vector<std::pair<std::string, std::u32string>>;

// walk is written over by every MODE line of an input.
ModeSets Snapshot(const list::Immutable& users, std::vector<list::User>& walk) {
  ModeSets out;
  users.UsersInto(walk);
  const std::vector<list::User>& all = walk;
  out.reserve(all.size());
  for (const list::User& u : all) {
    std::u32string modes;
    for (std::size_t i = 0; i < u.Modes.size();) {
      std::size_t len = 1;
      bool valid = true;
      modes.push_back(internal::DecodeUtf8(u.Modes, i, len, valid));
      i += len;
    }
    std::sort(modes.begin(), modes.end());
    out.emplace_back(LowerCase(u.Nick), std::move(modes));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::u32string* Find(ModeSets& sets, std::string_view key) {
  const auto it = std::lower_bound(
      sets.begin(), sets.end(), key,
      [](const auto& entry, std::string_view k) { return entry.first < k; });
  return it != sets.end() && it->first == key ? &it->second : nullptr;
}

// The members' modes after the MODE event, walked as the channel must walk
// it: signs switch, every mode that takes an argument consumes the next one,
// member modes apply to the member named by their argument.
ModeSets Expected(ModeSets before, const isupport::ISupport& store,
                  const Event& event) {
  const std::string& modes = event.Arg(1);
  // Each query walks the store's mode lists, and a mode string repeats its
  // modes, so the answers are kept per mode and sign for this one line.
  struct Class {
    bool takesArgument;
    bool permission;
  };
  std::map<std::pair<char32_t, bool>, Class> classes;
  const auto classify = [&](char32_t m, bool plus) {
    const auto [it, fresh] = classes.try_emplace({m, plus});
    if (fresh) {
      it->second = {store.ModeTakesArgument(m, plus),
                    store.IsPermissionMode(m)};
    }
    return it->second;
  };
  bool plus = false;
  long next = 2;
  for (std::size_t i = 0; i < modes.size();) {
    std::size_t len = 1;
    bool valid = true;
    const char32_t m = internal::DecodeUtf8(modes, i, len, valid);
    i += len;
    if (m == U'+' || m == U'-') {
      plus = m == U'+';
      continue;
    }
    const Class c = classify(m, plus);
    std::string nick;
    if (c.takesArgument) nick = event.Arg(next++);
    if (!c.permission) continue;
    std::u32string* held = Find(before, LowerCase(nick));
    if (held == nullptr) continue;
    const auto at = std::lower_bound(held->begin(), held->end(), m);
    const bool has = at != held->end() && *at == m;
    if (plus && !has) {
      held->insert(at, m);
    } else if (!plus && has) {
      held->erase(at);
    }
  }
  return before;
}

std::string Show(const ModeSets& sets) {
  std::string out;
  for (const auto& [key, modes] : sets) {
    out += key + ":";
    for (const char32_t m : modes) internal::AppendUtf8(out, m);
    out += " ";
  }
  return Quote(out);
}

Event Parse(const std::string& line) {
  Event e;
  if (ParsePacket(line, e)) Fail(kTarget, "cannot parse " + Quote(line));
  return e;
}

// The end of every NAMES reply, parsed once.
const Event& NamesEnd() {
  static const Event end = Parse(":srv 366 me #c :End of /NAMES list.");
  return end;
}

}  // namespace

int CheckModes(const std::uint8_t* data, std::size_t size) {
  BeginInput(data, size);
  std::string input(reinterpret_cast<const char*>(data), size);
  std::erase(input, '\r');
  // Views of input; one vector and one packet buffer for the whole run.
  static std::vector<std::string_view> lines;
  static std::string packet;
  lines.clear();
  for (std::size_t start = 0;;) {
    const std::size_t nl = input.find('\n', start);
    lines.push_back(std::string_view(input).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  Client& client = SharedClient();
  isupport::ISupport store;
  SetTokens(store, lines[0]);
  const std::shared_ptr<Channel> channel = Channel::New("#c", &store);
  // The mode walk is compared member by member only while the PREFIX has
  // not changed under the members. A PREFIX that ranks a mode twice once
  // multiplied members' modes with every change (fuzz/regressions/modes/).
  bool modelled = true;
  bool autosort = true;
  bool dirty = false;

  const auto handle = [&](Event& e) {
    channel->Handle(e, client);
    if (e.Name() == "packet.353") autosort = false;
    if (e.Name() == "packet.366") {
      autosort = true;
      dirty = false;
    }
  };
  const auto names = [&](std::string_view tokens) {
    Event e = Parse(packet.assign(":srv 353 me = #c :").append(tokens));
    handle(e);
    Event end = NamesEnd();
    handle(end);
  };

  if (lines.size() > 1) names(lines[1]);
  // The members' modes after the last MODE line, while nothing else has
  // changed the list since: the next MODE line starts from them.
  std::optional<ModeSets> current;
  std::vector<list::User> walk;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool mode =
        line.empty() ||
        (line.front() != '=' && line.front() != '!' && line.front() != '~');
    if (!mode) current.reset();
    if (!line.empty() && line.front() == '=') {
      names(line.substr(1));
    } else if (!line.empty() && line.front() == '!') {
      SetTokens(store, line.substr(1));
      modelled = false;
      dirty = true;
    } else if (!line.empty() && line.front() == '~') {
      Event e;
      if (!ParsePacket(line.substr(1), e)) handle(e);
    } else {
      Event e = Parse(packet.assign(":n!u@h MODE #c ").append(line));
      const list::Immutable view = channel->UserList();
      ModeSets want;
      if (modelled) {
        want = Expected(current ? std::move(*current) : Snapshot(view, walk),
                        store, e);
      }
      handle(e);
      if (modelled) {
        current = Snapshot(view, walk);
        if (*current != want) {
          Fail(kTarget, "the members' modes after " + Quote(line) + " are " +
                            Show(*current) + ", wanted " + Show(want));
        }
      }
    }
    // A walk of the whole list after every line for the sampled inputs,
    // after the last one for all.
    if (Deep()) {
      CheckListInvariants(kTarget, channel->UserList(), store,
                          autosort && !dirty);
    }
  }
  CheckListInvariants(kTarget, channel->UserList(), store, autosort && !dirty);
  return 0;
}

}  // namespace irc::fuzz
