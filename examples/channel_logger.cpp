// channel_logger: joins a channel and prints one line per message, with the
// sender's channel prefix as the member list knows it:
//
//   #chan <@alice> good morning
//   #chan * bob waves
//
// Output is written by the handler and flushed from Client::OnIdle, so a
// burst of messages costs one write. Ends when standard input closes.
//
//   channel_logger 127.0.0.1:6667 logger '#chan'
#include <irc/irc.hpp>

#include <iostream>
#include <string>

namespace {

// The sender as the channel shows it ("@alice"); the engine adds this hint
// when the sender is a known member.
std::string shownNick(const irc::Event& e) {
  auto found = e.RenderTags.find("prefixedNick");
  return found != e.RenderTags.end() ? found->second : e.Nick;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: channel_logger HOST:PORT NICK CHANNEL\n";
    return 2;
  }
  const std::string server = argv[1];
  const std::string channel = argv[3];

  irc::Config config;
  config.Nick = argv[2];
  auto [root, cancel] = irc::Context::WithCancel(irc::Context::Background());
  auto logger = irc::Client::New(root, config);

  irc::HandlerSubscription handler = logger->Handle([channel](irc::Event& e,
                                                              irc::Client&) {
    if (e.Name() == "packet.privmsg" && e.Arg(0) == channel) {
      std::cout << e.Arg(0) << " <" << shownNick(e) << "> " << e.Text << '\n';
    } else if (e.Name() == "ctcp.action" && e.Arg(0) == channel) {
      std::cout << e.Arg(0) << " * " << shownNick(e) << ' ' << e.Text << '\n';
    }
  });
  logger->OnIdle([] { std::cout.flush(); });

  if (auto ec = logger->Connect(server, /*ssl=*/false)) {
    std::cerr << "connect " << server << ": " << ec.message() << '\n';
    return 1;
  }
  if (auto ec = logger->WaitRegistered(root)) {
    std::cerr << "registration: " << ec.message() << '\n';
    return 1;
  }
  logger->Sendf("JOIN %s", channel);
  for (std::string line; std::getline(std::cin, line);) {
  }
  (void)logger->Quit("channel_logger leaving");
  cancel();
  logger.reset();
  return 0;
}
