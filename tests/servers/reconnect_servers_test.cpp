// Reconnection against real servers: after an operator's KILL, and after
// the server has been stopped and started again on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "irc/client.hpp"
#include "irc/config.hpp"
#include "servers/real_client.hpp"
#include "servers/server_fixture.hpp"

namespace irc::testing {
namespace {

using namespace std::chrono_literals;

// Keeps both reconnect delays, 200 ms and 1 s, well below the 10 s and 20 s limits of the waits in
// these tests. A larger maximum delay would have to be matched by longer waits.
Config ReconnectingConfig(const std::string& nick) {
  Config config = NickConfig(nick);
  config.Reconnect = true;
  config.ReconnectMinDelay = 200ms;
  config.ReconnectMaxDelay = 1s;
  return config;
}

class ReconnectServersTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(ReconnectServersTest, KilledByAnOperatorComesBackAndRejoins) {
  IrcServer server;
  ASSERT_TRUE(server.Start(GetParam()));
  RealClient alice(ReconnectingConfig("alice"));
  auto& c = *alice.client;
  RawClient bob;
  // Returns only after both clients have been welcomed, so either may send channel commands from
  // here on.
  ASSERT_TRUE(alice.ConnectAlongside(server, {{&bob, "bob"}}));
  bob.Send("JOIN #k");
  // 366 ends the names reply to bob's own JOIN, so he is in #k before alice joins it and she finds
  // him in her member list.
  ASSERT_TRUE(bob.WaitForCommand("366", kWait));
  ASSERT_FALSE(c.Send("JOIN #k"));
  ASSERT_TRUE(alice.WaitForMember("#k", "bob"));
  // Reads past alice's first JOIN. A RawClient wait only moves forward through the lines, so the
  // same wait after the KILL can match nothing but her second JOIN.
  ASSERT_TRUE(bob.WaitFor(
      [](const RawLine& l) { return l.command == "JOIN" && From(l, "alice"); },
      kWait));

  // The server must have granted operator status, confirmed by 381, before it accepts the KILL.
  bob.Send("OPER " + server.operName() + " " + server.operPassword());
  ASSERT_TRUE(bob.WaitForCommand("381", kWait));
  bob.Send("KILL alice :go away");
  ASSERT_TRUE(alice.Wait("client.disconnect"));

  // Back under the same nick, in the same channel.
  ASSERT_TRUE(alice.WaitForCount("client.connect", 2));
  // Counts run over the whole recording. The first connection gave one welcome, so two means that
  // alice has registered again.
  ASSERT_TRUE(alice.WaitForCount("packet.001", 2));
  EXPECT_TRUE(bob.WaitFor(
      [](const RawLine& l) { return l.command == "JOIN" && From(l, "alice"); },
      kWait));
  // Bob can see the JOIN before alice has handled her own copy and the names after it, so her
  // state is waited for, not read once.
  EXPECT_TRUE(alice.WaitFor([&] {
    return alice.Member("#k", "alice").has_value() &&
           alice.Member("#k", "bob").has_value();
  }));
  EXPECT_EQ(c.Nick(), "alice");
  EXPECT_TRUE(c.Connected());
}

TEST_P(ReconnectServersTest, ARestartedServerIsJoinedAgain) {
  IrcServer server;
  ASSERT_TRUE(server.Start(GetParam()));
  // Copied now because Stop resets the server's port to 0.
  const int port = server.port();
  RealClient alice(ReconnectingConfig("alice"));
  auto& c = *alice.client;
  ASSERT_TRUE(alice.ConnectAndWaitForMotd(server.address()));
  ASSERT_FALSE(c.Send("JOIN #r"));
  ASSERT_TRUE(alice.WaitForMember("#r", "alice"));

  server.Stop();
  ASSERT_TRUE(alice.Wait("client.disconnect"));
  // Refused while the server is down.
  ASSERT_TRUE(alice.WaitForCount("error.network", 2, 20s));
  // Alice keeps dialling the address she was first given, so the new server must listen on the old
  // port.
  ASSERT_TRUE(server.Start(GetParam(), {.port = port}));
  ASSERT_EQ(server.port(), port);

  ASSERT_TRUE(alice.WaitForCount("packet.001", 2, 20s));
  // Bob was never in #r before the restart, so his entry in alice's list can't be left over from
  // the old connection.
  RawClient bob;
  ASSERT_TRUE(bob.Connect(server.port()));
  bob.Send("NICK bob");
  bob.Send("USER bob 0 * :bob");
  ASSERT_TRUE(bob.WaitForCommand("001", kWait));
  bob.Send("JOIN #r");
  ASSERT_TRUE(alice.WaitForMember("#r", "bob"));
  EXPECT_TRUE(alice.Member("#r", "alice").has_value());
  EXPECT_TRUE(c.Connected());
}

INSTANTIATE_TEST_SUITE_P(Servers, ReconnectServersTest,
                         ::testing::Values(ServerKind::kInspircd,
                                           ServerKind::kNgircd),
                         [](const auto& param) {
                           // The returned text becomes the end of the test name, as in
                           // Servers/ReconnectServersTest.ARestartedServerIsJoinedAgain/Ngircd.
                           // Names must be unique and free of spaces and punctuation.
                           return param.param == ServerKind::kInspircd
                                      ? std::string("Inspircd")
                                      : std::string("Ngircd");
                         });

}  // namespace
}  // namespace irc::testing
