#include "irc/config.hpp"

#include <algorithm>

#include "internal/json.hpp"
#include "irc/version.hpp"

namespace irc {

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.Nick.empty()) c.Nick = "IrcUser";
  if (c.User.empty()) c.User = "IrcUser";
  if (c.RealName.empty()) c.RealName = "...";
  if (c.Alternatives.empty()) {
    for (char d = '1'; d <= '9'; ++d) c.Alternatives.push_back(c.Nick + d);
  }
  if (c.SendRate <= 0) c.SendRate = 2;
  // Long enough for a slow server on a bad link; short enough that a dead
  // one does not hold a program (or a bot's reconnect) for minutes.
  if (c.DialTimeout <= std::chrono::nanoseconds::zero()) {
    c.DialTimeout = std::chrono::seconds(30);
  }
  // A server that has taken nothing for a minute is as good as gone.
  if (c.WriteTimeout <= std::chrono::nanoseconds::zero()) {
    c.WriteTimeout = std::chrono::seconds(60);
  }
  if (c.Version.empty()) c.Version = "quillet " IRC_VERSION_STRING;
  // A server that is restarting is usually back within seconds; one that is
  // gone for longer is asked once a minute, not hammered.
  if (c.ReconnectMinDelay <= std::chrono::nanoseconds::zero()) {
    c.ReconnectMinDelay = std::chrono::seconds(1);
  }
  if (c.ReconnectMaxDelay <= std::chrono::nanoseconds::zero()) {
    c.ReconnectMaxDelay = std::chrono::seconds(60);
  }
  c.ReconnectMaxDelay = std::max(c.ReconnectMaxDelay, c.ReconnectMinDelay);
  return c;
}

std::string Config::MarshalJSON() const {
  std::string out;
  internal::JsonWriter w(out);
  w.BeginObject();
  w.Key("nick");
  w.String(Nick);
  w.Key("alternatives");
  w.BeginArray();
  for (const auto& a : Alternatives) w.String(a);
  w.EndArray();
  w.Key("user");
  w.String(User);
  w.Key("realName");
  w.String(RealName);
  w.Key("skipSslVerification");
  w.Bool(SkipSSLVerification);
  w.Key("Password");
  w.String(Password);
  w.Key("SendRate");
  w.Int(SendRate);
  w.EndObject();
  return out;
}

}  // namespace irc
