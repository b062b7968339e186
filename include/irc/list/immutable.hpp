// Immutable: a read-only view of a channel's user list, for code that may
// look members up but must not change them (the protocol engine, the routing
// of events into targets).
//
// The view shares ownership of the list, so it stays valid however long it
// is kept. A default-constructed view sees an empty list. Every read hands
// out copies and may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "irc/export.hpp"
#include "irc/list/list.hpp"

namespace irc::list {

class IRC_EXPORT Immutable {
 public:
  Immutable() = default;
  explicit Immutable(std::shared_ptr<const List> viewed)
      : list(std::move(viewed)) {}

  // Exactly what User of the list answers.
  [[nodiscard]] Lookup User(std::string_view nick) const {
    return list ? list->User(nick) : Lookup{};
  }
  [[nodiscard]] bool UserInto(std::string_view nick, list::User& out) const {
    return list && list->UserInto(nick, out);
  }
  [[nodiscard]] bool PrefixedNick(std::string_view nick,
                                  std::string& out) const {
    return list && list->PrefixedNick(nick, out);
  }
  [[nodiscard]] std::vector<list::User> Users() const {
    return list ? list->Users() : std::vector<list::User>{};
  }
  void UsersInto(std::vector<list::User>& out) const {
    if (list) {
      list->UsersInto(out);
    } else {
      out.clear();
    }
  }
  [[nodiscard]] std::size_t Len() const { return list ? list->Len() : 0; }
  [[nodiscard]] bool Has(std::string_view nick) const {
    return list && list->Has(nick);
  }

 private:
  std::shared_ptr<const List> list;
};

}  // namespace irc::list
