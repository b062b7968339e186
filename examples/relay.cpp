// relay: two clients, possibly on two servers, and two channels. Whatever is
// said in channel A reaches channel B as "<nick> text", and the other way
// round. Lines said by either relay client are never relayed again, so two
// relays (or both ends in one channel) cannot loop. Ends when standard input
// closes.
//
//   relay 127.0.0.1:6667 relayA '#a' 127.0.0.1:6668 relayB '#b'
#include <irc/client.hpp>
#include <irc/context.hpp>
#include <irc/event.hpp>
#include <irc/handle.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace {

struct Side {
  std::string server;
  std::string nick;
  std::string channel;
  std::shared_ptr<irc::Client> client;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: relay HOST:PORT NICK CHANNEL HOST:PORT NICK CHANNEL\n";
    return 2;
  }
  auto [root, cancel] = irc::Context::WithCancel(irc::Context::Background());
  Side sides[2] = {{argv[1], argv[2], argv[3], nullptr},
                   {argv[4], argv[5], argv[6], nullptr}};
  for (Side& side : sides) {
    irc::Config config;
    config.Nick = side.nick;
    side.client = irc::Client::New(root, config);
  }

  for (int i = 0; i < 2; ++i) {
    const Side& here = sides[i];
    const Side& there = sides[1 - i];
    // A weak reference: a handler lives until the process exits, and a
    // client it held strongly would never be destroyed.
    std::weak_ptr<irc::Client> peer = there.client;
    irc::Handle([id = here.client->ID(), channel = here.channel,
                 to = there.channel, peerNick = there.nick,
                 peer](irc::Event& e, irc::Client& c) {
      if (c.ID() != id) return;
      if (e.Name() == "packet.001") {
        c.Sendf("JOIN %s", channel);
        return;
      }
      if (e.Name() != "packet.privmsg" || e.Arg(0) != channel) return;
      // Our own lines (echoed back, or the other side's relay in the same
      // channel) stay where they are.
      if (e.Nick == c.Nick() || e.Nick == peerNick) return;
      if (auto other = peer.lock()) {
        other->SendQueuedf("PRIVMSG %s :<%s> %s", to, e.Nick, e.Text);
      }
    });
  }

  for (Side& side : sides) {
    if (auto ec = side.client->Connect(side.server, /*ssl=*/false)) {
      std::cerr << "connect " << side.server << ": " << ec.message() << '\n';
      return 1;
    }
  }
  for (std::string line; std::getline(std::cin, line);) {
  }
  cancel();
  for (Side& side : sides) side.client.reset();
  return 0;
}
