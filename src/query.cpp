#include "irc/query.hpp"

#include <string>
#include <utility>

#include "irc/event.hpp"

namespace irc {
namespace {

std::atomic<std::uint64_t> allRenames{0};

}  // namespace

std::uint64_t Query::AllRenames() {
  return allRenames.load(std::memory_order_acquire);
}

Query::Query(list::User partner) : user(std::move(partner)) {}

std::string Query::Name() const {
  MutexLock lock(mutex);
  return user.Nick;
}

list::User Query::Partner() const {
  MutexLock lock(mutex);
  return user;
}

void Query::Handle(Event& event, Client& /*client*/) {
  const std::string& what = event.Name();
  if (what == "packet.nick") {
    const std::string& nick = event.Arg(0);
    // A NICK without a new nick is malformed; the query keeps its name.
    if (nick.empty()) return;
    {
      MutexLock lock(mutex);
      if (user.Nick == nick) return;
      user.Nick = nick;
    }
    renames.fetch_add(1, std::memory_order_acq_rel);
    allRenames.fetch_add(1, std::memory_order_acq_rel);
  } else if (what == "packet.account") {
    const std::string& account = event.Arg(0);
    MutexLock lock(mutex);
    user.Account = account == "*" ? std::string() : account;
  } else if (what == "packet.chghost") {
    MutexLock lock(mutex);
    user.User = event.Arg(0);
    user.Host = event.Arg(1);
  }
}

}  // namespace irc
