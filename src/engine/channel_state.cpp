// What the server says about a joined channel itself: its topic (332, 333,
// 331, TOPIC), its modes (324, MODE) and its creation time (329). The
// engine hands these events to the registered channel directly, without
// attaching it, so they reach the same targets as before the channel kept them.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client_access.hpp"
#include "engine/engine.hpp"
#include "internal/unicode.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"

namespace irc {
namespace {

// A time in seconds since the epoch as servers write it: decimal digits
// only, nothing else.
std::optional<std::chrono::sys_seconds> ParseSeconds(std::string_view s) {
  std::int64_t n = 0;
  const char* end = s.data() + s.size();
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(n));
}

// The source of an event as nick!user@host, or the bare nick when the
// source has no user and host (a server, or a shortened prefix).
std::string SourceOf(const Event& event) {
  if (event.User.empty() && event.Host.empty()) return event.Nick;
  std::string out = event.Nick;
  out.append("!").append(event.User).append("@").append(event.Host);
  return out;
}

}  // namespace

std::string ChannelModes::String() const {
  if (Set.empty()) return {};
  std::string out = "+";
  for (const auto& entry : Set) internal::AppendUtf8(out, entry.first);
  return out;
}

std::string ChannelModes::Param(char32_t mode) const {
  auto it = Set.find(mode);
  return it == Set.end() ? std::string() : it->second;
}

ChannelTopic Channel::Topic() const {
  MutexLock l(stateLock);
  return topicState;
}

ChannelModes Channel::Modes() const {
  MutexLock l(stateLock);
  return modeState;
}

std::optional<std::chrono::sys_seconds> Channel::Created() const {
  MutexLock l(stateLock);
  return createdAt;
}

void Channel::forgetState() {
  MutexLock l(stateLock);
  topicState = {};
  modeState = {};
  createdAt.reset();
}

void Channel::applyStateModes(const Event& event, long first, bool listed) {
  struct Change {
    char32_t mode;
    bool plus;
    // One of the event's arguments, which outlive the call; null for none.
    const std::string* param;
  };
  // Classified before the channel's lock is taken: the store's lock is never
  // held together with it. A change names a few modes, which fit on the
  // stack; only longer ones move to the heap.
  constexpr std::size_t kShort = 16;
  std::array<Change, kShort> inlined;
  std::size_t count = 0;
  std::vector<Change> heap;
  const auto add = [&](const Change& c) {
    if (count < kShort) {
      inlined[count++] = c;
      return;
    }
    if (heap.empty()) heap.assign(inlined.begin(), inlined.end());
    heap.push_back(c);
  };
  const std::string& letters = event.Arg(first);
  long argument = first + 1;
  // As for the members' modes: no sign reads as minus.
  bool plus = false;
  std::size_t i = 0;
  while (i < letters.size()) {
    std::size_t len = 1;
    bool valid = true;
    const char32_t m = internal::DecodeUtf8(letters, i, len, valid);
    i += len;
    if (m == U'+' || m == U'-') {
      plus = m == U'+';
      continue;
    }
    switch (isupport->ModeKind(m)) {
      case isupport::ChannelModeKind::kMember:
      case isupport::ChannelModeKind::kList:
        ++argument;
        break;
      case isupport::ChannelModeKind::kParam:
        add({m, plus, &event.Arg(argument++)});
        break;
      case isupport::ChannelModeKind::kParamWhenSet:
        add({m, plus, plus ? &event.Arg(argument++) : nullptr});
        break;
      case isupport::ChannelModeKind::kFlag:
        add({m, plus, nullptr});
        break;
    }
  }
  const Change* begin = heap.empty() ? inlined.data() : heap.data();
  const Change* end =
      heap.empty() ? inlined.data() + count : begin + heap.size();
  MutexLock l(stateLock);
  if (listed) {
    modeState.Set.clear();
    modeState.Listed = true;
  }
  for (const Change* c = begin; c != end; ++c) {
    if (!c->plus) {
      modeState.Set.erase(c->mode);
      continue;
    }
    auto it = modeState.Set.find(c->mode);
    if (it != modeState.Set.end()) {
      if (c->param != nullptr) {
        it->second = *c->param;
      } else {
        it->second.clear();
      }
    } else if (modeState.Set.size() < kMaxModes) {
      modeState.Set.emplace(c->mode,
                            c->param != nullptr ? *c->param : std::string());
    }
  }
}

void Channel::applyState(const Event& event) {
  const std::string_view what = event.Name();
  if (what == "packet.topic") {
    const std::string& text = event.Arg(1);
    MutexLock l(stateLock);
    // A removed topic leaves nothing to attribute, as after a 331.
    if (text.empty()) {
      topicState = {};
    } else {
      topicState.Text = text;
      topicState.SetBy = SourceOf(event);
      topicState.SetAt =
          std::chrono::floor<std::chrono::seconds>(event.Time.utc);
    }
  } else if (what == "packet.332") {
    const std::string& text = event.Arg(2);
    MutexLock l(stateLock);
    // Whoever set an earlier topic did not set this one; the 333 names who did.
    topicState = {};
    topicState.Text = text;
  } else if (what == "packet.333") {
    std::optional<std::chrono::sys_seconds> at = ParseSeconds(event.Arg(3));
    MutexLock l(stateLock);
    topicState.SetBy = event.Arg(2);
    topicState.SetAt = at;
  } else if (what == "packet.331") {
    MutexLock l(stateLock);
    topicState = {};
  } else if (what == "packet.324") {
    applyStateModes(event, 2, true);
  } else if (what == "packet.329") {
    std::optional<std::chrono::sys_seconds> at = ParseSeconds(event.Arg(2));
    MutexLock l(stateLock);
    if (at) createdAt = at;
  }
}

namespace internal {

void Engine::channelState(Client& client, Event& event) {
  // TOPIC names the channel first; the replies after the user's nick.
  const std::string& name =
      event.Name() == "packet.topic" ? event.Arg(0) : event.Arg(1);
  if (auto channel = client.Channel(name)) channel->Handle(event, client);
}

}  // namespace internal
}  // namespace irc
