// echo_bot: the smallest useful bot. It joins a channel once the server has
// welcomed it, answers "!ping" with "pong" and greets everyone who joins.
// It runs until its standard input closes (Ctrl-D), then ends its client.
//
//   echo_bot 127.0.0.1:6667 echobot '#bots'
#include <irc/client.hpp>
#include <irc/context.hpp>
#include <irc/event.hpp>
#include <irc/handle.hpp>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: echo_bot HOST:PORT NICK CHANNEL\n";
    return 2;
  }
  const std::string server = argv[1];
  const std::string channel = argv[3];

  irc::Config config;
  config.Nick = argv[2];
  auto [root, cancel] = irc::Context::WithCancel(irc::Context::Background());
  auto bot = irc::Client::New(root, config);

  // Handlers are process-wide and live until the process exits, so this one
  // captures the client's identifier rather than the client itself.
  irc::Handle([id = bot->ID(), channel](irc::Event& e, irc::Client& c) {
    if (c.ID() != id) return;
    if (e.Name() == "packet.001") {
      // The welcome: registration is complete, the server accepts JOIN.
      c.Sendf("JOIN %s", channel);
    } else if (e.Name() == "packet.privmsg" && e.Arg(0) == channel &&
               e.Text == "!ping") {
      c.Sendf("PRIVMSG %s :pong", channel);
    } else if (e.Name() == "packet.join" && e.Arg(0) == channel &&
               e.Nick != c.Nick()) {
      c.Sendf("PRIVMSG %s :hello %s", channel, e.Nick);
    } else if (e.Kind() == "error") {
      std::cerr << e.Name() << ": " << e.Text << '\n';
    }
  });

  if (auto ec = bot->Connect(server, /*ssl=*/false)) {
    std::cerr << "connect " << server << ": " << ec.message() << '\n';
    return 1;
  }

  for (std::string line; std::getline(std::cin, line);) {
  }
  // Ending the root context ends the client; dropping the last reference
  // waits for its threads.
  cancel();
  bot.reset();
  return 0;
}
