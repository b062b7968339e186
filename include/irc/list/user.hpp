// User: one member of a channel as the channel's user list knows it, and
// UserPatch, a set of changes to the optional fields of a member.
//
// Both are plain values. A List owns its own records and hands out copies, so
// a User held by a caller never changes under it. Not synchronised: one
// record is used by one thread at a time.
#pragma once

#include <string>

#include "irc/export.hpp"

namespace irc::internal {
class JsonWriter;
}

namespace irc::list {

class List;

struct IRC_EXPORT User {
  // Letter case as the last successful Insert or Rename stored it.
  std::string Nick;
  std::string User;
  std::string Host;
  std::string Account;
  // Empty when the member is not away.
  std::string Away;
  // Member modes in rank order, highest first ("ov").
  std::string Modes;
  // Their prefix characters, in the same order ("@+").
  std::string Prefixes;
  // The highest prefix followed by Nick, or Nick alone.
  std::string PrefixedNick;

  // The first character of Modes, or 0 when the member has no mode.
  [[nodiscard]] char32_t HighestMode() const;

  friend bool operator==(const struct User&, const struct User&) = default;

 private:
  friend class List;
  void updatePrefixedNick();
};

struct IRC_EXPORT UserPatch {
  std::string User;
  std::string Host;
  std::string Account;
  // Applies Account even when it is empty, clearing the account.
  bool ClearAccount = false;
  std::string Away;
  // Applies Away even when it is empty: the member is back.
  bool ClearAway = false;
};

// The JSON object of a member: "nick", then "user", "host", "account" and
// "away" when not empty, then "modes", "prefixes" and "prefixedNick".
IRC_EXPORT void WriteJson(internal::JsonWriter& w, const User& u);
// The same object in compact form.
[[nodiscard]] IRC_EXPORT std::string ToJson(const User& u);

}  // namespace irc::list
