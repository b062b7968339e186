/*
 * Derives a user's highest mode and prefixed nick from the first character of the stored strings,
 * and writes the user as JSON.
 */
#include "irc/list/user.hpp"

#include "internal/json.hpp"
#include "internal/unicode.hpp"

namespace irc::list {

char32_t User::HighestMode() const {
  // Zero means no modes; otherwise the first code point is taken, so Modes must list the highest
  // first.
  if (Modes.empty()) return 0;
  std::size_t len = 1;
  bool valid = false;
  return internal::DecodeUtf8(Modes, 0, len, valid);
}

void User::updatePrefixedNick() {
  if (Prefixes.empty()) {
    PrefixedNick = Nick;
    return;
  }
  std::size_t len = 1;
  bool valid = false;
  internal::DecodeUtf8(Prefixes, 0, len, valid);
  // Copies one whole character, even a multi-byte one: "@+" and "bob" give "@bob".
  PrefixedNick.assign(Prefixes, 0, len);
  PrefixedNick += Nick;
}

void WriteJson(internal::JsonWriter& w, const User& u) {
  const auto optional = [&w](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  w.BeginObject();
  w.Key("nick");
  w.String(u.Nick);
  optional("user", u.User);
  optional("host", u.Host);
  optional("account", u.Account);
  optional("away", u.Away);
  w.Key("modes");
  w.String(u.Modes);
  w.Key("prefixes");
  w.String(u.Prefixes);
  // Written as stored, so updatePrefixedNick must run after Nick or Prefixes changes.
  w.Key("prefixedNick");
  w.String(u.PrefixedNick);
  w.EndObject();
}

std::string ToJson(const User& u) {
  std::string out;
  internal::JsonWriter w(out);
  WriteJson(w, u);
  return out;
}

}  // namespace irc::list
