/*
 * Checks how ParseInput turns a typed line into an input event: a leading slash gives a
 * lower-cased verb and the text after the first space, while any other line gets the verb "text"
 * and is kept whole.
 */
#include "irc/event_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace irc {
namespace {

struct InputRow {
  std::string line;
  std::string verb;
  std::string text;
};

TEST(ParseInputTest, CommandsAndText) {
  // Only one space is dropped after the verb, so "/join  #chat" leaves " #chat". A tab does not
  // end the verb.
  const InputRow rows[] = {
      {"/join #chat", "join", "#chat"},
      {"/MSG bob hello there", "msg", "bob hello there"},
      {"/quit", "quit", ""},
      {"/", "", ""},
      {"/ join", "", "join"},
      {"/join  #chat", "join", " #chat"},
      {"/join #chat ", "join", "#chat "},
      {"hello world", "text", "hello world"},
      {"", "text", ""},
      {" /join", "text", " /join"},
      {"/JOIN\t#Chat", "join\t#chat", ""},
      {"//x", "/x", ""},
      {"/\xC3\x84Rger Hi", "\xC3\xA4rger", "Hi"},
      {"text\r", "text", "text\r"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const auto before = std::chrono::system_clock::now();
    const Event e = ParseInput(r.line);
    EXPECT_EQ(e.Kind(), "input");
    EXPECT_EQ(e.Verb(), r.verb);
    EXPECT_EQ(e.Name(), "input." + r.verb);
    EXPECT_EQ(e.Text, r.text);
    EXPECT_TRUE(e.Args.empty());
    EXPECT_TRUE(e.Nick.empty() && e.User.empty() && e.Host.empty());
    EXPECT_TRUE(e.Tags.empty() && e.RenderTags.empty());
    EXPECT_TRUE(e.Targets().empty());
    EXPECT_GE(e.Time.utc, before);
  }
}

}  // namespace
}  // namespace irc
