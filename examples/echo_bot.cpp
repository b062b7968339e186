// echo_bot: the smallest useful bot. It joins a channel once the server has
// welcomed it, answers "!ping" with "pong" and greets everyone who joins.
// It runs until its standard input closes (Ctrl-D), then quits the server.
//
//   echo_bot 127.0.0.1:6667 echobot '#bots'
#include <irc/irc.hpp>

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

  // The bot's own handler sees this client's events only, and is handed the
  // client with each of them, so it captures no pointer to it.
  irc::HandlerSubscription handler =
      bot->Handle([channel](irc::Event& e, irc::Client& c) {
        if (e.Name() == "packet.privmsg" && e.Arg(0) == channel &&
            e.Text == "!ping") {
          c.Reply(e, "pong");
        } else if (e.Name() == "packet.join" && e.Arg(0) == channel &&
                   e.Nick != c.Nick()) {
          c.SendMessage(channel, "hello " + e.Nick);
        } else if (e.Kind() == "error") {
          std::cerr << e.Name() << ": " << e.Text << '\n';
        }
      });

  if (auto ec = bot->Connect(server, /*ssl=*/false)) {
    std::cerr << "connect " << server << ": " << ec.message() << '\n';
    return 1;
  }
  // The server accepts JOIN once it has welcomed the client.
  if (auto ec = bot->WaitRegistered(root)) {
    std::cerr << "registration: " << ec.message() << '\n';
    return 1;
  }
  bot->Sendf("JOIN %s", channel);

  for (std::string line; std::getline(std::cin, line);) {
  }
  // Leaves after whatever is still queued, and waits (5 s at most) for the
  // server to close.
  (void)bot->Quit("echo_bot leaving");
  // Ending the root context ends the client; dropping the last reference
  // waits for its threads.
  cancel();
  bot.reset();
  return 0;
}
