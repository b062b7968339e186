// quillet: connects one IRC client with the settings from its command line,
// prints every event of that client as an indented JSON document (with
// -compact: one compact document per line) on standard output and passes every
// line typed on standard input to the client as input for its status target.
// Ends when standard input ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "input.hpp"
#include "irc/client.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/handle.hpp"
#include "options.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
  auto [root, cancel] = irc::Context::WithCancel(irc::Context::Background());

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const quillet::ParseResult parsed = quillet::ParseOptions(args);
  if (parsed.status != quillet::ParseResult::Status::kOk) {
    if (parsed.status == quillet::ParseResult::Status::kError) {
      std::fputs((parsed.error + "\n").c_str(), stderr);
    }
    std::fputs(quillet::Usage().c_str(), stderr);
    cancel();
    return 2;
  }

  // A reader that goes away must show up as a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  quillet::WidenPipe(STDOUT_FILENO);

  auto output = std::make_shared<quillet::Output>(STDOUT_FILENO);
  auto client = irc::Client::New(root, quillet::MakeConfig(parsed.options));

  if (auto ec = client->Connect(parsed.options.server, parsed.options.ssl)) {
    const std::string message = "Failed to connect: " + ec.message();
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
  }

  // The loop's documents gather here and go to the output a burst at a
  // time: handing each over on its own takes the output's lock per event.
  // Handlers and the idle hook run on the client's loop thread only.
  auto gathered = std::make_shared<std::string>();
  const auto handOver = [output, gathered] {
    if (gathered->empty()) return;
    output->Take(*gathered);
  };
  irc::Handle(
      [gathered, handOver, self = client.get(),
       compact = parsed.options.compact](irc::Event& event, irc::Client& from) {
        if (&from != self) return;
        if (compact ? event.MarshalJSON(*gathered)
                    : event.MarshalIndentedJSON(*gathered)) {
          return;
        }
        *gathered += '\n';
        // The loop's own events ("client.destroy" among them) may have no idle
        // turn after them.
        if (gathered->size() >= quillet::Output::kWakeBytes ||
            event.Kind() == "client") {
          handOver();
        }
      });
  // One flush per burst the loop has handled, not one per document.
  client->OnIdle([output, handOver] {
    handOver();
    output->Flush();
  });

  quillet::Input input([client](const std::string& line) {
    (void)client->EmitInput(line, client->Status());
  });
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // A last piece without its line feed is not a typed line.
    if (std::cin.eof()) break;
    (void)input.Put(std::move(line));
  }

  // Ending the client releases a delivery waiting for its queue.
  cancel();
  input.Stop();
  // Whatever has been handed over is written out; the client's threads are
  // not waited for.
  output->Close();
  std::fflush(stderr);
  std::_Exit(0);
}
