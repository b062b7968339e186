// docs/events.md against the code: each documented event is rebuilt from
// the line shown with it, and the names the library emits are all there.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "irc/event.hpp"
#include "irc/event_input.hpp"
#include "irc/event_packet.hpp"

namespace irc {
namespace {

using nlohmann::json;

// A path that cannot be opened is recorded as a failure, yet the caller goes on with an empty
// string. ASSERT cannot be used here, since it cannot leave a function that returns a value.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// json's noexcept move is seen as throwing through its invariant check.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct DocBlock {
  int line = 0;
  std::string raw;    // after "raw: ", \x01 unescaped
  std::string input;  // after "input: "
  // Holds nlohmann's discarded value when the text between the fences is not valid JSON.
  json doc;
};

// The text between the first and last backtick of rest.
std::string Quoted(const std::string& rest) {
  // "`a`b`" gives "a`b", so a backtick inside the quoted text survives. With no backtick, or a
  // single one where open equals close, rest comes back unchanged.
  const auto open = rest.find('`');
  const auto close = rest.rfind('`');
  if (open == std::string::npos || close <= open) return rest;
  return rest.substr(open + 1, close - open - 1);
}

// Raw and input lines are held until the next json fence takes them, which ties a block to the
// line shown before it. A block without such a line keeps both strings empty, and that is how the
// tests tell the two sorts apart.
std::vector<DocBlock> ParseDoc(const std::string& text) {
  std::vector<DocBlock> blocks;
  std::istringstream in(text);
  std::string line;
  std::string raw;
  std::string input;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("raw: ")) {
      raw = std::regex_replace(Quoted(line.substr(5)), std::regex(R"(\\x01)"),
                               "\x01");
    } else if (line.starts_with("input: ")) {
      input = Quoted(line.substr(7));
    } else if (line == "```json") {
      DocBlock b;
      b.line = number;
      std::string body;
      // Lines inside the fence are consumed here, so a body line that starts with "#" or "raw: "
      // is not taken for a heading or a packet.
      while (std::getline(in, line) && line != "```") {
        ++number;
        body += line + "\n";
      }
      // Counts the closing fence, which the loop condition reads without entering the body.
      ++number;
      // The false turns exceptions off: bad JSON becomes a discarded value, which the first test
      // reports with its line.
      b.doc = json::parse(body, nullptr, false);
      b.raw = std::move(raw);
      b.input = std::move(input);
      // A moved-from string has an unspecified value, so both are emptied before the next block.
      raw.clear();
      input.clear();
      blocks.push_back(std::move(b));
    } else if (line.starts_with("#")) {
      // A line shown in one section never belongs to the next.
      raw.clear();
      input.clear();
    }
  }
  return blocks;
}

// Every kind.verb that the library's sources build with a fixed name.
std::set<std::string> EmittedNames() {
  std::set<std::string> names;
  const std::string src = std::string(IRC_SOURCE_DIR) + "/src/";
  const std::vector<std::string> files = {
      "client_connection.cpp", "engine/registration.cpp", "engine/messages.cpp",
      "engine/sasl.cpp",       "client_event_loop.cpp",   "event.cpp",
      "event_input.cpp"};
  // The "re" delimiter is needed because the patterns contain a parenthesis followed by a quote,
  // which would end a plain raw string. The \s* lets the two arguments stand on separate lines.
  const std::regex newEvent(R"re(NewEvent\("([a-z-]+)",\s*"([a-z]+)"\))re");
  const std::regex errorEvent(R"re(NewErrorEvent\("([a-z]+)")re");
  const std::regex ownEvent(R"re(runOwnEvent\("([a-z]+)"\))re");
  for (const auto& f : files) {
    const std::string text = ReadFile(src + f);
    for (std::sregex_iterator it(text.begin(), text.end(), newEvent), end;
         it != end; ++it) {
      names.insert((*it)[1].str() + "." + (*it)[2].str());
    }
    for (std::sregex_iterator it(text.begin(), text.end(), errorEvent), end;
         it != end; ++it) {
      names.insert("error." + (*it)[1].str());
    }
    for (std::sregex_iterator it(text.begin(), text.end(), ownEvent), end;
         it != end; ++it) {
      names.insert("client." + (*it)[1].str());
    }
  }
  return names;
}

// The packet and CTCP names the engine has a case for.
std::set<std::string> EngineCases() {
  std::set<std::string> names;
  const std::string text =
      ReadFile(std::string(IRC_SOURCE_DIR) + "/src/engine/dispatch.cpp");
  const std::regex entry(
      R"re(\{"((?:packet|ctcp|ctcp-reply)\.[a-z0-9]+)",\s*&Engine::)re");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end;
       ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

// Works on a copy, so the caller's document stays whole. The time differs with each parse, and a
// line parsed on its own has no targets.
json WithoutVarying(json doc) {
  doc.erase("time");
  doc.erase("targets");
  return doc;
}

std::set<std::string> Keys(const json& doc) {
  std::set<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.insert(k);
  return keys;
}

class DocsEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks =
        ParseDoc(ReadFile(std::string(IRC_SOURCE_DIR) + "/docs/events.md"));
    ASSERT_FALSE(blocks.empty());
  }
  std::vector<DocBlock> blocks;
};

TEST_F(DocsEventsTest, ParsedLinesGiveTheDocumentedDocuments) {
  // Counts real comparisons, so the test cannot pass merely because raw and input lines are no
  // longer recognised.
  int checked = 0;
  for (const auto& b : blocks) {
    ASSERT_FALSE(b.doc.is_discarded()) << "events.md:" << b.line;
    if (b.raw.empty() && b.input.empty()) continue;
    Event e;
    if (!b.raw.empty()) {
      ASSERT_FALSE(ParsePacket(b.raw, e)) << b.raw;
    } else {
      e = ParseInput(b.input);
    }
    std::string out;
    ASSERT_FALSE(e.MarshalJSON(out));
    const json made = json::parse(out);
    EXPECT_EQ(WithoutVarying(b.doc), WithoutVarying(made))
        << "events.md:" << b.line << "\n  documented " << b.doc.dump()
        << "\n  made       " << made.dump();
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

TEST_F(DocsEventsTest, OtherDocumentsNameEventsTheLibraryEmits) {
  const std::set<std::string> emitted = EmittedNames();
  // Keys as nlohmann sorts them; every event has the same ones.
  std::string out;
  ASSERT_FALSE(NewEvent("client", "connect").MarshalJSON(out));
  const std::set<std::string> keys = Keys(json::parse(out));
  for (const auto& b : blocks) {
    if (!b.raw.empty() || !b.input.empty()) continue;
    // A block without a name yields "", which is not among the emitted names, so it fails here.
    const std::string name = b.doc.value("name", "");
    EXPECT_TRUE(emitted.contains(name))
        << "events.md:" << b.line << ": " << name << " is not emitted";
    EXPECT_EQ(Keys(b.doc), keys) << "events.md:" << b.line;
    EXPECT_EQ(b.doc.value("kind", "") + "." + b.doc.value("verb", ""), name)
        << "events.md:" << b.line;
  }
}

TEST_F(DocsEventsTest, EveryEmittedAndHandledEventIsDocumented) {
  std::set<std::string> documented;
  for (const auto& b : blocks) documented.insert(b.doc.value("name", ""));
  std::set<std::string> wanted = EmittedNames();
  // Without these minimums, unreadable sources or patterns that match nothing would leave little
  // to look for and the test would pass.
  ASSERT_GE(wanted.size(), 5u) << "the sources were not found";
  const std::set<std::string> cases = EngineCases();
  ASSERT_GE(cases.size(), 10u);
  wanted.insert(cases.begin(), cases.end());
  for (const auto& name : wanted) {
    EXPECT_TRUE(documented.contains(name)) << name << " is not documented";
  }
}

}  // namespace
}  // namespace irc
