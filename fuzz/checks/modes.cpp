#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The modes of a record, sorted by code point, into out.
void SortedModes(const list::User& u, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < u.Modes.size();) {
    std::size_t len = 1;
    out.push_back(CodePointAt(u.Modes, i, len));
    i += len;
  }
  std::sort(out.begin(), out.end());
}

// The members' modes into out, whose records keep their storage from one
// MODE line of an input to the next; walk likewise.
void Snapshot(const list::Immutable& users, std::vector<list::User>& walk,
              ModeSets& out) {
  users.UsersInto(walk);
  out.resize(walk.size());
  for (std::size_t k = 0; k < walk.size(); ++k) {
    const list::User& u = walk[k];
    auto& [key, modes] = out[k];
    SortedModes(u, modes);
    LowerCaseInto(u.Nick, key);
  }
  std::sort(out.begin(), out.end());
}

// The same from the records and keys of the last list walk, which saves
// walking the list again when it has just been walked.
void SnapshotOfWalk(ModeSets& out) {
  const ListWalkRecords last = LastListWalk();
  out.resize(last.users.size());
  for (std::size_t k = 0; k < last.users.size(); ++k) {
    auto& [key, modes] = out[k];
    SortedModes(last.users[k], modes);
    key.assign(last.keys[k]);
  }
  std::sort(out.begin(), out.end());
}

// The store's answers for one mode and sign. Each query walks the store's
// mode lists, and the MODE lines of an input repeat a few distinct modes,
// found again by a walk of these.
struct ModeClass {
  char32_t mode;
  bool plus;
  bool takesArgument;
  bool permission;
};
using ModeClasses = std::vector<ModeClass>;

// Where the member with this key is in sets, or sets.size().
std::size_t Place(const ModeSets& sets, std::string_view key) {
  const auto it = std::lower_bound(
      sets.begin(), sets.end(), key,
      [](const auto& entry, std::string_view k) { return entry.first < k; });
  return it != sets.end() && it->first == key
             ? static_cast<std::size_t>(it - sets.begin())
             : sets.size();
}

// The members' modes after the MODE event, walked as the channel must walk
// it: signs switch, every mode that takes an argument consumes the next one,
// member modes apply to the member named by their argument.
// touched gets the place in before of every member a mode names.
// classes keeps the store's answers for the modes met so far; the caller
// empties it whenever the store changes.
void Expected(ModeSets& before, const isupport::ISupport& store,
              const Event& event, ModeClasses& classes,
              std::vector<std::size_t>& touched) {
  const std::string& modes = event.Arg(1);
  const auto classify = [&](char32_t m, bool plus) {
    for (const ModeClass& c : classes) {
      if (c.mode == m && c.plus == plus) return c;
    }
    return classes.emplace_back(ModeClass{
        m, plus, store.ModeTakesArgument(m, plus), store.IsPermissionMode(m)});
  };
  static std::string key;
  bool plus = false;
  long next = 2;
  for (std::size_t i = 0; i < modes.size();) {
    std::size_t len = 1;
    const char32_t m = CodePointAt(modes, i, len);
    i += len;
    if (m == U'+' || m == U'-') {
      plus = m == U'+';
      continue;
    }
    const ModeClass c = classify(m, plus);
    static const std::string kNone;
    const std::string& nick = c.takesArgument ? event.Arg(next++) : kNone;
    if (!c.permission) continue;
    LowerCaseInto(nick, key);
    const std::size_t place = Place(before, key);
    if (place == before.size()) continue;
    touched.push_back(place);
    std::u32string* held = &before[place].second;
    const auto at = std::lower_bound(held->begin(), held->end(), m);
    const bool has = at != held->end() && *at == m;
    if (plus && !has) {
      held->insert(at, m);
    } else if (!plus && has) {
      held->erase(at);
    }
  }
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

// Parses line into e, whose storage the lines of an input reuse.
void ParseInto(const std::string& line, Event& e) {
  if (ParsePacket(line, e)) Fail(kTarget, "cannot parse " + Quote(line));
}

Event Parse(const std::string& line) {
  Event e;
  ParseInto(line, e);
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
  // The input itself, or a copy without its CRs when it has any.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string withoutCr;
  if (input.find('\r') != std::string_view::npos) {
    withoutCr.assign(input);
    std::erase(withoutCr, '\r');
    input = withoutCr;
  }
  // Views of input; one vector and one packet buffer for the whole run.
  static std::vector<std::string_view> lines;
  static std::string packet;
  lines.clear();
  for (std::size_t start = 0;;) {
    const std::size_t nl = input.find('\n', start);
    lines.push_back(input.substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  Client& client = SharedClient();
  isupport::ISupport store;
  SetTokens(store, lines[0]);
  static ModeClasses classes;
  classes.clear();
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
  // One event for every line of the input, parsed or assigned over.
  Event event;
  const auto names = [&](std::string_view tokens) {
    ParseInto(packet.assign(":srv 353 me = #c :").append(tokens), event);
    handle(event);
    event = NamesEnd();
    handle(event);
  };

  if (lines.size() > 1) names(lines[1]);
  // What the members' modes must be after the MODE lines so far, valid
  // while nothing else has changed the list since they were walked: a run
  // of MODE lines starts from a walk and carries the model along. After each
  // line the members it names are looked up; the whole list is walked and
  // compared at the end of the run, and after every line for the sampled
  // inputs. A line that changes another member shows at the latest there.
  ModeSets model;
  bool modelValid = false;
  ModeSets walked;
  std::vector<list::User> walk;
  std::vector<std::size_t> touched;
  std::u32string got;
  list::User member;
  std::string_view lastMode;
  // Against the list itself, or against the walk CheckListInvariants has
  // just made of it.
  const auto compareAll = [&](bool justWalked) {
    if (justWalked) {
      SnapshotOfWalk(walked);
    } else {
      Snapshot(channel->UserList(), walk, walked);
    }
    if (walked != model) {
      Fail(kTarget, "the members' modes after " + Quote(lastMode) + " are " +
                        Show(walked) + ", wanted " + Show(model));
    }
  };
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool mode =
        line.empty() ||
        (line.front() != '=' && line.front() != '!' && line.front() != '~');
    if (!mode && modelValid) {
      compareAll(false);
      modelValid = false;
    }
    bool compareNow = false;
    if (!line.empty() && line.front() == '=') {
      names(line.substr(1));
    } else if (!line.empty() && line.front() == '!') {
      SetTokens(store, line.substr(1));
      classes.clear();
      modelled = false;
      dirty = true;
    } else if (!line.empty() && line.front() == '~') {
      if (!ParsePacket(line.substr(1), event)) handle(event);
    } else {
      Event& e = event;
      ParseInto(packet.assign(":n!u@h MODE #c ").append(line), e);
      const list::Immutable view = channel->UserList();
      touched.clear();
      if (modelled) {
        if (!modelValid) Snapshot(view, walk, model);
        modelValid = true;
        lastMode = line;
        Expected(model, store, e, classes, touched);
      }
      handle(e);
      for (const std::size_t k : touched) {
        const auto& [key, modes] = model[k];
        const bool found = view.UserInto(key, member);
        if (found) SortedModes(member, got);
        if (!found || got != modes) {
          std::string gotText;
          for (const char32_t m : got) internal::AppendUtf8(gotText, m);
          std::string wantText;
          for (const char32_t m : modes) internal::AppendUtf8(wantText, m);
          Fail(kTarget, "the modes of " + Quote(key) + " after " + Quote(line) +
                            " are " + (found ? Quote(gotText) : "absent") +
                            ", wanted " + Quote(wantText));
        }
      }
      compareNow = modelled && Deep();
    }
    // A walk of the whole list after every line for the sampled inputs,
    // after the last one for all.
    if (Deep()) {
      CheckListInvariants(kTarget, channel->UserList(), store,
                          autosort && !dirty);
      if (compareNow) compareAll(true);
    }
  }
  CheckListInvariants(kTarget, channel->UserList(), store, autosort && !dirty);
  if (modelValid) compareAll(true);
  return 0;
}

}  // namespace irc::fuzz
