// Messages, notices, actions and replies of Client as lines on the wire:
// multi-line text, refused input, where a reply goes, and long text cut so
// that each relayed line fits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "client_engine_fixture.hpp"
#include "irc/client.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "support/recorder.hpp"
#include "support/text.hpp"

namespace irc::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests share one pattern: StartFast, a call on the client, then a look at Queued(). Since
// Queued() also empties what it returns, each case in a loop starts from nothing.
class MessagesTest : public EngineTest {
 protected:
  // A fast queue, so that many lines leave at once.
  static Config FastConfig() {
    Config config = DefaultConfig();
    config.SendRate = 1000;
    return config;
  }

  void StartFast() {
    Start(FastConfig());
    Welcome("Me");
    // Several cases rest on these settings: CHANTYPES makes "#other" a channel without a join, and
    // PREFIX makes "@#chan" a message to the ops of "#chan". Feed returns once the event is
    // recorded, so the test does not run ahead of it.
    Feed(":srv 005 Me CHANTYPES=# PREFIX=(ov)@+ :are supported", "packet.005");
  }
};

TEST_F(MessagesTest, LinesOnTheWire) {
  StartFast();
  using Send = std::function<std::error_code(Client&)>;
  struct Case {
    std::string name;
    // A callable lets one table cover messages, notices and actions.
    Send send;
    std::vector<std::string> lines;
  };
  // The literals are split after \x01 because a hex escape takes in every hex digit that follows,
  // and the A and C of ACTION are such digits. The colon before the text is the protocol's mark
  // for a last parameter, which is why ":)" goes out as "::)".
  const std::vector<Case> cases = {
      {"message",
       [](Client& c) { return c.SendMessage("#chan", "hello there"); },
       {"PRIVMSG #chan :hello there"}},
      {"notice",
       [](Client& c) { return c.SendNotice("bob", "psst"); },
       {"NOTICE bob :psst"}},
      {"action",
       [](Client& c) { return c.SendAction("#chan", "waves"); },
       {"PRIVMSG #chan :\x01"
        "ACTION waves\x01"}},
      {"text beginning with a colon",
       [](Client& c) { return c.SendMessage("bob", ":)"); },
       {"PRIVMSG bob ::)"}},
      {"multi-line message",
       [](Client& c) {
         // Each of \n, \r\n and \r ends a line, and the break at the end adds no fifth, empty
         // line.
         return c.SendMessage("#chan", "one\ntwo\r\nthree\rfour\n");
       },
       {"PRIVMSG #chan :one", "PRIVMSG #chan :two", "PRIVMSG #chan :three",
        "PRIVMSG #chan :four"}},
      {"empty lines skipped",
       [](Client& c) { return c.SendNotice("bob", "\n\na\r\r\n\r\nb\n\n"); },
       {"NOTICE bob :a", "NOTICE bob :b"}},
      {"multi-line action",
       [](Client& c) { return c.SendAction("bob", "a\nb"); },
       {"PRIVMSG bob :\x01"
        "ACTION a\x01",
        "PRIVMSG bob :\x01"
        "ACTION b\x01"}},
      {"a line of spaces is kept",
       [](Client& c) { return c.SendMessage("bob", " "); },
       {"PRIVMSG bob : "}},
      {"nothing but line breaks",
       [](Client& c) { return c.SendMessage("bob", "\r\n\n\r"); },
       {}},
      {"empty text", [](Client& c) { return c.SendAction("bob", ""); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text without a line to send is a success as well, with nothing queued.
    EXPECT_FALSE(c.send(*client));
    EXPECT_EQ(Queued(), c.lines);
  }
}

TEST_F(MessagesTest, RefusedInputQueuesNothing) {
  StartFast();
  struct Case {
    std::string target;
    std::string text;
    std::error_code want;
  };
  // A space would split the target into two parameters, a leading colon would make it swallow the
  // rest of the line, and a line break would start a second command, as in "bob\nQUIT". Strings
  // with a NUL need their explicit length, or they would end at the NUL.
  const std::vector<Case> cases = {
      {"", "hi", ErrInvalidTarget},
      {"a b", "hi", ErrInvalidTarget},
      {" ", "hi", ErrInvalidTarget},
      {":bob", "hi", ErrInvalidTarget},
      {"bob\r", "hi", ErrInvalidTarget},
      {"bob\n", "hi", ErrInvalidTarget},
      {"bob\nQUIT", "hi", ErrInvalidTarget},
      {std::string("bo\0b", 4), "hi", ErrInvalidTarget},
      {"bob", std::string("h\0i", 3), ErrInvalidText},
      // Refused whole: the line before the NUL does not leave either.
      {"bob", std::string("fine\nh\0i", 8), ErrInvalidText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.text);
    EXPECT_EQ(client->SendMessage(c.target, c.text), c.want);
    EXPECT_EQ(client->SendNotice(c.target, c.text), c.want);
    EXPECT_EQ(client->SendAction(c.target, c.text), c.want);
    // Looked at after all three calls, so a line left behind by one of them fails the case.
    EXPECT_THAT(Queued(), IsEmpty());
  }
  // The wording is pinned here, so a changed message text needs a change in this test.
  EXPECT_EQ(ErrInvalidTarget.message(), "irc: invalid message target");
  EXPECT_EQ(ErrInvalidText.message(), "irc: text contains NUL");
}

TEST_F(MessagesTest, ReplyGoesWhereTheEventCameFrom) {
  StartFast();
  JoinChannel("#chan", "Me bob");
  // A registered channel outside CHANTYPES still counts as a channel.
  JoinChannel("&local", "Me bob");
  (void)Queued();
  struct Case {
    std::string line;
    // The event that Feed waits for. It differs by content: an action arrives as "ctcp.action",
    // not as "packet.privmsg".
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {":bob!b@h PRIVMSG Me :hi", "packet.privmsg", "PRIVMSG bob :ok"},
      {":bob!b@h PRIVMSG #chan :hi", "packet.privmsg", "PRIVMSG #chan :ok"},
      {":bob!b@h PRIVMSG #other :hi", "packet.privmsg", "PRIVMSG #other :ok"},
      {":bob!b@h PRIVMSG &local :hi", "packet.privmsg", "PRIVMSG &local :ok"},
      // An action is answered with a plain message.
      {":bob!b@h PRIVMSG Me :\x01"
       "ACTION waves\x01",
       "ctcp.action", "PRIVMSG bob :ok"},
      {":bob!b@h PRIVMSG #chan :\x01"
       "ACTION waves\x01",
       "ctcp.action", "PRIVMSG #chan :ok"},
      {":bob!b@h NOTICE Me :hi", "packet.notice", "PRIVMSG bob :ok"},
      {":bob!b@h PRIVMSG Me :\x01VERSION\x01", "ctcp.version",
       "PRIVMSG bob :ok"},
      // The own echo of a private message: to its recipient.
      {":Me!m@h PRIVMSG bob :sent", "packet.privmsg", "PRIVMSG bob :ok"},
      {":Me!m@h PRIVMSG #chan :sent", "packet.privmsg", "PRIVMSG #chan :ok"},
      {":Me!m@h PRIVMSG Me :self", "packet.privmsg", "PRIVMSG Me :ok"},
      // Only the ops of #chan saw it: answered privately.
      {":bob!b@h PRIVMSG @#chan :ops", "packet.privmsg", "PRIVMSG bob :ok"},
      // Sent to a nick this client no longer has.
      {":bob!b@h PRIVMSG OldMe :hi", "packet.privmsg", "PRIVMSG bob :ok"},
      {":carol!c@h JOIN #chan", "packet.join", "PRIVMSG #chan :ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The reply is made from the recorded event, on the test's thread and after the handlers had
    // it, so Reply has to work outside a handler too.
    Recorded r = Feed(c.line, c.name);
    EXPECT_FALSE(client->Reply(r.event, "ok"));
    EXPECT_THAT(Queued(), ElementsAre(c.reply));
  }

  // Nobody to answer: no source.
  Recorded anonymous = Feed("PRIVMSG Me :hi", "packet.privmsg");
  // The message is addressed to the client itself, so the answer would go to the sender, and this
  // line names none.
  EXPECT_EQ(client->Reply(anonymous.event, "ok"), ErrInvalidTarget);
  EXPECT_THAT(Queued(), IsEmpty());
}

TEST_F(MessagesTest, ReplyFromAHandler) {
  StartFast();
  // Must exist before the server writes, or the event could pass before the hook is in place. The
  // hook sees every event and therefore filters by name and text.
  Recorder bot(*client, [](Event& e, Client& c) {
    if (e.Name() == "packet.privmsg" && e.Text == "!ping") {
      EXPECT_FALSE(c.Reply(e, "pong\nand more"));
    }
  });
  ASSERT_TRUE(server.WriteLine(":bob!b@h PRIVMSG #chan :!ping"));
  // The bot's hook has run once its recorder has the event.
  ASSERT_TRUE(bot.WaitFor("packet.privmsg"));
  EXPECT_THAT(Queued(),
              ElementsAre("PRIVMSG #chan :pong", "PRIVMSG #chan :and more"));
}

TEST_F(MessagesTest, LongTextArrivesAsLinesThatFitWhenRelayed) {
  struct Case {
    std::string name;
    bool who;              // the WHO reply told user and host
    std::string isupport;  // another 005 line, if any
    bool action;
    std::string prefix;  // what the server relays before the command
    // Counts the whole relayed line, with prefix and the closing \r\n.
    std::size_t lineLength;
  };
  // Lengths the client has to allow for while it does not know its own user and host. The prefix
  // is then 4 + 11 + 1 + 63 + 1 = 80 bytes, which leaves 512 - 80 - 2 = 430 for the line it sends,
  // against 480 with the known prefix of 30.
  const std::string worstUser(11, 'u');
  const std::string worstHost(63, 'h');
  const std::vector<Case> cases = {
      {"identity unknown", false, "", false,
       ":Me!" + worstUser + "@" + worstHost + " ", 512},
      {"identity known", true, "", false, ":Me!~meuser@some.host.example ",
       512},
      {"action", true, "", true, ":Me!~meuser@some.host.example ", 512},
      {"LINELEN 1024", true, ":srv 005 Me LINELEN=1024 :are supported", false,
       ":Me!~meuser@some.host.example ", 1024},
      {"LINELEN 300", true, ":srv 005 Me LINELEN=300 :are supported", false,
       ":Me!~meuser@some.host.example ", 300},
  };
  // Has to exceed the largest limit, 1024, or the check for more than one line fails.
  const std::string text = LongText(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new client, as a learned identity or LINELEN would carry over into the
    // next one. The recorder goes first because it is attached to the client.
    if (client) {
      recorder.reset();
      cancel();
      client.reset();
    }
    StartFast();
    if (c.who) {
      // In a 352 reply the user and host follow the channel, here "*", and the nick comes after
      // the server name. These two values make up the prefix expected in the cases.
      Feed(":srv 352 Me * ~meuser some.host.example srv Me H :0 Real Me",
           "packet.352");
    }
    if (!c.isupport.empty()) Feed(c.isupport, "packet.005");
    EXPECT_FALSE(c.action ? client->SendAction("#chan", text)
                          : client->SendMessage("#chan", text));
    const std::vector<std::string> lines = Queued();
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    std::size_t longest = 0;
    for (const std::string& line : lines) {
      const std::string relayed = c.prefix + line + "\r\n";
      EXPECT_LE(relayed.size(), c.lineLength) << line;
      // Keeps the longest line for the lower limit at the end. With 512 and a prefix of 30 that is
      // 512 - 482 / 5 - 4 = 412, so cutting far too early fails as well.
      longest = std::max(longest, relayed.size());
      std::string_view body = line;
      ASSERT_TRUE(body.starts_with("PRIVMSG #chan :")) << line;
      // The length of "PRIVMSG #chan :", checked just above.
      body.remove_prefix(15);
      if (c.action) {
        ASSERT_TRUE(
            body.starts_with("\x01"
                             "ACTION "))
            << line;
        ASSERT_TRUE(body.ends_with("\x01")) << line;
        // Takes off \x01 and "ACTION ", 1 + 7 characters; the closing \x01 goes next.
        body.remove_prefix(8);
        body.remove_suffix(1);
      }
      joined += body;
    }
    // The pieces are joined with nothing between them, so a cut may not drop, add or repeat a
    // character, not even a space at the cut.
    EXPECT_EQ(joined, text);
    // The room is used: no line is more than a fifth (and a straddling
    // sequence) short of the limit.
    EXPECT_GE(longest, c.lineLength - (c.lineLength - c.prefix.size()) / 5 - 4);
  }
}

}  // namespace
}  // namespace irc::testing
