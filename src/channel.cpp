#include "irc/channel.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "engine/client_access.hpp"
#include "internal/same_bytes.hpp"
#include "internal/tag_nodes.hpp"
#include "internal/unicode.hpp"
#include "irc/client.hpp"
#include "irc/event.hpp"
#include "irc/isupport/isupport.hpp"
#include "irc/list/user.hpp"

namespace irc {
namespace {

// Sets "prefixedNick" when the sender is a member and takes the account its
// tag names, with one lookup for both: most of what a channel sees. The
// member list writes the tag's value in place; a tag that was not there
// before goes again when the sender is no member.
void tagSender(list::List& members, Event& event) {
  bool inserted = false;
  const auto slot =
      internal::FindOrInsertTag(event.RenderTags, "prefixedNick", inserted);
  bool member = false;
  const auto tag = internal::FindTag(event.Tags, "account");
  if (tag != event.Tags.end() && !tag->second.empty()) {
    member = members.AccountPrefixedNick(event.Nick, tag->second, slot->second);
  } else {
    member = members.PrefixedNick(event.Nick, slot->second);
  }
  if (!member && inserted) internal::KeepTagNode(event.RenderTags, slot);
}

}  // namespace

std::shared_ptr<Channel> Channel::New(std::string name,
                                      isupport::ISupport* store) {
  return std::make_shared<Channel>(Private{}, std::move(name), store);
}

Channel::Channel(Private, std::string channelName, isupport::ISupport* store)
    : name(std::move(channelName)),
      isupport(store),
      userlist(list::New(store)) {}

list::Immutable Channel::UserList() const { return list::Immutable(userlist); }

void Channel::ClearMembers() {
  for (const list::User& member : userlist->Users()) {
    (void)userlist->Remove(member.Nick);
  }
}

void Channel::leave(Client& client) {
  // Parted first, so that the removal queues no PART line of its own.
  parted.store(true, std::memory_order_release);
  client.RemoveTarget(shared_from_this());
}

void Channel::Handle(Event& event, Client& client) {
  // As a view, each comparison below checks the length before the bytes.
  const std::string_view what = event.Name();
  // Messages first: they are most of what a channel sees.
  if (internal::SameBytes(what, "packet.privmsg") ||
      internal::SameBytes(what, "ctcp.action")) {
    tagSender(*userlist, event);
  } else if (what == "packet.join") {
    if (internal::ClientAccess(client).IsOwn(event.Nick)) forgetState();
    list::User member;
    member.Nick = event.Nick;
    member.User = event.User;
    member.Host = event.Host;
    const std::string& account = event.Arg(1);
    if (account != "*") member.Account = account;
    (void)userlist->Insert(std::move(member));
  } else if (what == "packet.part" || what == "packet.quit") {
    if (what == "packet.part" &&
        internal::ClientAccess(client).IsOwn(event.Nick)) {
      leave(client);
    }
    (void)userlist->Remove(event.Nick);
  } else if (what == "packet.kick") {
    const std::string& kicked = event.Arg(1);
    if (internal::ClientAccess(client).IsOwn(kicked)) leave(client);
    (void)userlist->Remove(kicked);
  } else if (what == "packet.nick") {
    const std::string& to = event.Arg(0);
    if (!userlist->Rename(event.Nick, to) &&
        internal::ClientAccess(client).IsOwn(event.Nick) &&
        userlist->Has(event.Nick)) {
      // The server is the authority on who holds a nick: whoever is still
      // listed under the user's new one has gone.
      (void)userlist->Remove(to);
      (void)userlist->Rename(event.Nick, to);
    }
  } else if (what == "packet.account") {
    const std::string& account = event.Arg(0);
    list::UserPatch patch;
    if (account == "*" || account.empty()) {
      patch.ClearAccount = true;
    } else {
      patch.Account = account;
    }
    (void)userlist->Patch(event.Nick, patch);
  } else if (what == "packet.away") {
    list::UserPatch patch;
    if (event.Text.empty()) {
      patch.ClearAway = true;
    } else {
      patch.Away = event.Text;
    }
    (void)userlist->Patch(event.Nick, patch);
  } else if (what == "packet.chghost") {
    list::UserPatch patch;
    patch.User = event.Arg(0);
    patch.Host = event.Arg(1);
    (void)userlist->Patch(event.Nick, patch);
  } else if (what == "packet.353") {
    // Sorted once, by the 366 that ends the burst.
    userlist->SetAutoSort(false);
    std::string_view text = event.Text;
    std::size_t start = 0;
    while (true) {
      const std::size_t pos = text.find(' ', start);
      const std::string_view token = text.substr(start, pos - start);
      // The user's own JOIN listed the user before this reply, without the
      // privileges it now names (the creator's @, for one): those are taken
      // over as modes rather than lost. Only then is the entry needed as a
      // record; a new member is stored from views of the token.
      if (!userlist->InsertFromNamesToken(token)) {
        const list::User entry = userlist->ParseNamesToken(token);
        std::size_t i = 0;
        while (i < entry.Modes.size()) {
          std::size_t len = 1;
          bool valid = true;
          char32_t mode = internal::DecodeUtf8(entry.Modes, i, len, valid);
          (void)userlist->AddMode(entry.Nick, mode);
          i += len;
        }
      }
      if (pos == std::string_view::npos) break;
      start = pos + 1;
    }
  } else if (what == "packet.366") {
    userlist->SetAutoSort(true);
  } else if (what == "packet.mode") {
    applyModes(event);
    applyStateModes(event, 1, false);
  } else {
    applyState(event);
  }
}

void Channel::applyModes(const Event& event) {
  const std::string& modes = event.Arg(1);
  bool plus = false;
  long argument = 2;
  std::size_t i = 0;
  while (i < modes.size()) {
    std::size_t len = 1;
    bool valid = true;
    const char32_t m = internal::DecodeUtf8(modes, i, len, valid);
    i += len;
    if (m == U'+') {
      plus = true;
      continue;
    }
    if (m == U'-') {
      plus = false;
      continue;
    }
    // One query of the store answers both questions: a member mode always
    // takes its nick.
    const isupport::ChannelModeKind kind = isupport->ModeKind(m);
    const bool member = kind == isupport::ChannelModeKind::kMember;
    const bool takes =
        member || kind == isupport::ChannelModeKind::kList ||
        kind == isupport::ChannelModeKind::kParam ||
        (plus && kind == isupport::ChannelModeKind::kParamWhenSet);
    const std::string* nick = takes ? &event.Arg(argument++) : nullptr;
    if (!member) continue;
    if (plus) {
      (void)userlist->AddMode(*nick, m);
    } else {
      (void)userlist->RemoveMode(*nick, m);
    }
  }
}

}  // namespace irc
