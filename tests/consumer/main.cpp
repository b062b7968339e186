// Uses the library as another project would: only the installed headers,
// through the one that includes them all.
#include <cstdio>
#include <string>

#include "irc/irc.hpp"

int main() {
  irc::Config config;
  config.Nick = "consumer";
  auto client = irc::Client::New(irc::Context::Background(), config);
  if (!client) return 1;

  irc::Event event;
  if (auto err =
          irc::ParsePacket(":nick!user@host PRIVMSG #chan :hello", event)) {
    std::fprintf(stderr, "ParsePacket: %s\n", err.message().c_str());
    return 1;
  }
  std::string json;
  if (auto err = event.MarshalJSON(json)) {
    std::fprintf(stderr, "MarshalJSON: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("irc %s\n%s\n", IRC_VERSION_STRING, json.c_str());
  return 0;
}
