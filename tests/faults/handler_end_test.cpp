// A handler that ends, disconnects or drops its own client: a bot that quits
// on a command. From a target's Handle (which the routing calls) and from a
// global handler alike, the client goes on or ends as asked, without a
// deadlock, and "client.destroy" arrives when it ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "faults/fault_support.hpp"
#include "irc/client.hpp"
#include "irc/target.hpp"
#include "support/client_fixture.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;
using testing::ClientFixture;

// A foreign target registered as the query of "bob": the engine routes
// bob's private messages to it.
class CommandTarget final : public Target {
 public:
  explicit CommandTarget(std::function<void(Client&)> onQuit)
      : act(std::move(onQuit)) {}
  void Handle(Event& event, Client& client) override {
    if (event.Name() == "packet.privmsg" && event.Text == "quit") act(client);
  }
  [[nodiscard]] std::string Kind() const override { return "query"; }
  [[nodiscard]] std::string Name() const override { return "bob"; }

 private:
  std::function<void(Client&)> act;
};

enum class From { kTarget, kGlobalHandler };
enum class Act { kCancel, kDisconnect, kDrop };

struct Case {
  const char* name;
  From from;
  Act act;
};

class HandlerEndTest : public ClientFixture,
                       public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    if (cancelRoot) cancelRoot();
    // A deadlocked client would hang here: fail instead.
    if (client) {
      EXPECT_TRUE(faults::ReleaseWithin(5s, client));
    }
    probe.reset();
    target.reset();
    rec.reset();
  }

  // The test's reference, handed to the handler for Act::kDrop.
  std::shared_ptr<Client> TakeHeld() {
    std::lock_guard lk(heldMu);
    return std::move(held);
  }

  void Run(Client& c) {
    switch (GetParam().act) {
      case Act::kCancel:
        c.Cancel();
        break;
      case Act::kDisconnect:
        (void)c.Disconnect();
        break;
      case Act::kDrop:
        TakeHeld().reset();
        break;
    }
  }

  std::unique_ptr<faults::Probe> probe;
  std::shared_ptr<CommandTarget> target;
  std::mutex heldMu;
  std::shared_ptr<Client> held;
};

TEST_P(HandlerEndTest, EndsOrGoesOnWithoutDeadlock) {
  const Case& c = GetParam();
  const int threadsBefore = faults::Threads();
  Start();
  if (c.from == From::kTarget) {
    target = std::make_shared<CommandTarget>([this](Client& cl) { Run(cl); });
    ASSERT_FALSE(client->AddTarget(target).second);
  } else {
    probe =
        std::make_unique<faults::Probe>(*client, [this](Event& e, Client& cl) {
          if (e.Name() == "packet.privmsg" && e.Text == "quit") Run(cl);
        });
  }
  ConnectAndRegister();
  ASSERT_TRUE(server.WriteLine(":srv 001 Me :Welcome"));
  ASSERT_TRUE(rec->WaitFor("packet.001"));
  if (c.act == Act::kDrop) {
    std::lock_guard lk(heldMu);
    held = std::move(client);
  }
  ASSERT_TRUE(server.WriteLine(":bob!u@h PRIVMSG Me :quit"));
  auto quit = rec->WaitFor("packet.privmsg", 5s);
  ASSERT_TRUE(quit);
  if (c.from == From::kTarget) {
    ASSERT_EQ(quit->targetNames, (std::vector<std::string>{"bob"}));
  }

  if (c.act == Act::kDisconnect) {
    ASSERT_TRUE(rec->WaitFor("client.disconnect", 5s));
    // The loop goes on: it still processes events.
    ASSERT_TRUE(faults::EndsWithin(5s, [cl = client] {
      EXPECT_FALSE(cl->EmitSync(Context::Background(), NewEvent("test", "x")));
    }));
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(rec->Count("client.destroy"), 0u);
    cancelRoot();
  }
  ASSERT_TRUE(rec->WaitFor("client.destroy", 5s));
  EXPECT_EQ(rec->Count("client.destroy"), 1u);
  if (client) {
    EXPECT_TRUE(client->Lifetime()->Done());
  }
  EXPECT_FALSE(TakeHeld()) << "the handler did not drop the reference";
  if (c.act == Act::kDrop) {
    // The loop thread ends the client itself, after the events the probe and
    // the recorder still see; nothing of the test may go before it does.
    EXPECT_TRUE(faults::Eventually(
        [&] { return faults::Threads() <= threadsBefore; }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerEndTest,
    ::testing::Values(
        Case{"TargetCancels", From::kTarget, Act::kCancel},
        Case{"TargetDisconnects", From::kTarget, Act::kDisconnect},
        Case{"TargetDropsTheClient", From::kTarget, Act::kDrop},
        Case{"HandlerCancels", From::kGlobalHandler, Act::kCancel},
        Case{"HandlerDisconnects", From::kGlobalHandler, Act::kDisconnect},
        Case{"HandlerDropsTheClient", From::kGlobalHandler, Act::kDrop}),
    [](const ::testing::TestParamInfo<Case>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace irc
