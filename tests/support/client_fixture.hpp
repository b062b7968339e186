// Helpers shared by the client tests: a client connected to a FakeServer,
// with the registration lines consumed, and a recorder of its events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "irc/client.hpp"
#include "irc/context.hpp"
#include "support/fake_server.hpp"
#include "support/recorder.hpp"

namespace irc::testing {

class ClientFixture : public ::testing::Test {
 protected:
  // Creates the client (and its recorder) with config.
  void Start(const Config& config = {}) {
    auto [c, cancelFn] = Context::WithCancel(Context::Background());
    root = c;
    cancelRoot = cancelFn;
    client = Client::New(root, config);
    rec = std::make_unique<Recorder>(*client);
  }
  // Connects to the fake server and consumes the registration lines.
  void ConnectAndRegister() {
    ASSERT_FALSE(client->Connect(server.Address(), false));
    ASSERT_TRUE(server.Accept());
    server.Expect("CAP LS 302");
    server.Expect("USER ");
    ASSERT_TRUE(rec->WaitFor("client.connect"));
  }
  void TearDown() override {
    if (cancelRoot) cancelRoot();
    client.reset();
    rec.reset();
  }

  FakeServer server;
  ContextPtr root;
  CancelFunc cancelRoot;
  std::shared_ptr<Client> client;
  std::unique_ptr<Recorder> rec;
};

}  // namespace irc::testing
