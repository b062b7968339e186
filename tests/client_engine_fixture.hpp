// A Client connected to a FakeServer, with a Recorder of its events, for the
// engine's tests: script server lines, then check the lines the client
// writes and the events its handlers see.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "irc/client.hpp"
#include "irc/config.hpp"
#include "irc/context.hpp"
#include "irc/event.hpp"
#include "support/fake_server.hpp"
#include "support/recorder.hpp"

namespace irc::testing {

class EngineTest : public ::testing::Test {
 protected:
  static Config DefaultConfig() {
    Config config;
    config.Nick = "Me";
    config.User = "meuser";
    config.RealName = "Real Me";
    return config;
  }

  ~EngineTest() override {
    recorder.reset();
    if (cancel) cancel();
    client.reset();
  }

  // Creates the client, connects it and reads the registration lines.
  void Start(const Config& config = DefaultConfig()) {
    auto [c, stop] = Context::WithCancel(Context::Background());
    ctx = c;
    cancel = stop;
    client = Client::New(ctx, config);
    recorder = std::make_unique<Recorder>(*client);
    Connect();
  }

  // (Re)connects and reads the registration lines.
  void Connect() {
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    registration = ReadLines(client->Settings().Password.empty() ? 3 : 4);
  }

  // Starts and welcomes the client as nick, with CHANTYPES # and the PREFIX
  // (ov)@+.
  void StartWelcomed(const std::string& nick = "Me") {
    Start();
    Welcome(nick);
    Feed(":srv 005 " + nick + " CHANTYPES=# PREFIX=(ov)@+ :are supported",
         "packet.005");
  }

  void Welcome(const std::string& nick) {
    Feed(":srv 001 " + nick + " :Welcome", "packet.001");
    EXPECT_EQ(server.ReadLine(), "WHO " + nick);
  }

  // Writes a server line and waits until the handlers have seen the event
  // named name.
  Recorded Feed(const std::string& line, const std::string& name) {
    EXPECT_TRUE(server.WriteLine(line));
    std::optional<Recorded> r = recorder->WaitFor(name);
    if (!r) return Recorded{};
    return *r;
  }

  // Joins channel as nick and ends the NAMES burst with members.
  void JoinChannel(const std::string& channel, const std::string& members,
                   const std::string& nick = "Me") {
    Feed(":" + nick + "!u@h JOIN " + channel, "packet.join");
    Feed(":srv 353 " + nick + " = " + channel + " :" + members, "packet.353");
    Feed(":srv 366 " + nick + " " + channel + " :End", "packet.366");
  }

  std::vector<std::string> ReadLines(int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> line = server.ReadLine();
      if (!line) break;
      lines.push_back(*line);
    }
    return lines;
  }

  // Fails unless the client wrote nothing since the last line read: a PING
  // round trip proves that the next line is its answer.
  void ExpectNothingSent() {
    const std::string token = "sync" + std::to_string(++syncs);
    server.WriteLine("PING :" + token);
    EXPECT_EQ(server.ReadLine(), "PONG :" + token);
  }

  // The lines the client wrote before a marker message queued now: the send
  // queue keeps order, so whatever was queued earlier (an answer queued while
  // its request was handled, say) comes first.
  std::vector<std::string> Queued() {
    const std::string mark = std::to_string(++marks);
    EXPECT_FALSE(client->SendMessage("mark", mark));
    std::vector<std::string> lines;
    while (auto line = server.ReadLine()) {
      if (*line == "PRIVMSG mark :" + mark) return lines;
      lines.push_back(*line);
    }
    ADD_FAILURE() << "marker " << mark << " never came";
    return lines;
  }

  // A copy of the string value stored under key, or nothing.
  std::optional<std::string> StringValue(const std::string& key) const {
    std::any value = client->Value(key);
    if (const auto* s = std::any_cast<std::string>(&value)) return *s;
    return std::nullopt;
  }

  FakeServer server;
  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<Client> client;
  std::unique_ptr<Recorder> recorder;
  std::vector<std::string> registration;
  int syncs = 0;
  int marks = 0;
};

}  // namespace irc::testing
