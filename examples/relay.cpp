// relay: two clients, possibly on two servers, and two channels. Whatever is
// said in channel A reaches channel B as "<nick> text", and the other way
// round. Lines said by either relay client are never relayed again, so two
// relays (or both ends in one channel) cannot loop. Ends when standard input
// closes.
//
//   relay 127.0.0.1:6667 relayA '#a' 127.0.0.1:6668 relayB '#b'
#include <irc/irc.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace {

struct Side {
  std::string server;
  std::string nick;
  std::string channel;
  std::shared_ptr<irc::Client> client;
  irc::HandlerSubscription handler;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: relay HOST:PORT NICK CHANNEL HOST:PORT NICK CHANNEL\n";
    return 2;
  }
  auto [root, cancel] = irc::Context::WithCancel(irc::Context::Background());
  Side sides[2] = {{argv[1], argv[2], argv[3], nullptr, {}},
                   {argv[4], argv[5], argv[6], nullptr, {}}};
  for (Side& side : sides) {
    irc::Config config;
    config.Nick = side.nick;
    side.client = irc::Client::New(root, config);
  }

  for (int i = 0; i < 2; ++i) {
    Side& here = sides[i];
    const Side& there = sides[1 - i];
    // Each client's handler sees that client's events only. It holds the
    // other client weakly: two handlers holding each other's clients would
    // keep both alive for as long as the subscriptions last.
    std::weak_ptr<irc::Client> peer = there.client;
    here.handler = here.client->Handle(
        [channel = here.channel, to = there.channel, peerNick = there.nick,
         peer](irc::Event& e, irc::Client& c) {
          if (e.Name() != "packet.privmsg" || e.Arg(0) != channel) return;
          // Our own lines (echoed back, or the other side's relay in the
          // same channel) stay where they are.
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
  for (Side& side : sides) {
    if (auto ec = side.client->WaitRegistered(root)) {
      std::cerr << side.nick << " registration: " << ec.message() << '\n';
      return 1;
    }
    side.client->Sendf("JOIN %s", side.channel);
  }
  for (std::string line; std::getline(std::cin, line);) {
  }
  for (Side& side : sides) (void)side.client->Quit("relay leaving");
  cancel();
  for (Side& side : sides) side.client.reset();
  return 0;
}
