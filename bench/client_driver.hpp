// A client without a connection that takes server lines straight into its
// event queue, for the benchmarks that drive the engine: the figures cover
// parsing, the engine, the routing, the registry and the member lists, and
// the hand-over to the event loop, but no socket.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "irc/event_packet.hpp"

namespace irc::bench {

// Joins the pieces (g++ 12 warns falsely on a literal + a temporary string).
inline std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

class ClientDriver {
 public:
  // A client welcomed as nick, with PREFIX (qaohv)~&@%+.
  explicit ClientDriver(const std::string& nick = "Me") {
    auto [c, stop] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = stop;
    Config config;
    config.Nick = nick;
    config.User = nick;
    client = Client::New(ctx, config);
    Line(Cat({":srv 001 ", nick, " :Welcome"}));
    Line(Cat({":srv 005 ", nick,
              " CHANTYPES=# PREFIX=(qaohv)~&@%+ :are supported"}));
    Wait();
  }
  ClientDriver(const ClientDriver&) = delete;
  ClientDriver& operator=(const ClientDriver&) = delete;
  ~ClientDriver() {
    cancel();
    client.reset();
  }

  // Queues one server line; waits only while the event queue is full.
  void Line(std::string_view line) {
    Event event;
    if (ParsePacket(line, event)) return;
    client->Emit(std::move(event));
  }
  // Returns once the loop has handled everything queued before.
  void Wait() {
    (void)client->EmitSync(Context::Background(), NewEvent("bench", "mark"));
  }

  Client& operator*() { return *client; }
  Client* operator->() { return client.get(); }

 private:
  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<Client> client;
};

}  // namespace irc::bench
