/*
 * Keeps the record of one chat partner current from nick, account and host change events, and
 * hands out copies of it under the same mutex, while each real rename is also counted and reported
 * to the registered watchers.
 */
#include "irc/query.hpp"

#include <string>
#include <utility>

#include "internal/rename_log.hpp"
#include "irc/event.hpp"

namespace irc {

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
    // Counted after the nick is stored, so a thread that acquires the new count and then locks
    // mutex reads that nick or a later one.
    renames.fetch_add(1, std::memory_order_acq_rel);
    MutexLock lock(watchMutex);
    for (const auto& watcher : watchers) {
      if (auto log = watcher.lock()) {
        {
          MutexLock logLock(log->mutex);
          log->renamed.push_back(this);
        }
        log->pending.store(true, std::memory_order_release);
      }
    }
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
