/*
 * Checks how events are built, queried and turned into JSON, and how the lazily made context tied
 * to an event's use comes and goes. Marshal calls append to a string the caller owns and return an
 * error that tests false on success, which is why they sit inside ASSERT_FALSE. FullEvent supplies
 * a populated event to the larger tests, while kFixed replaces the clock where output is compared
 * literally. Layout is checked three ways: against literal text, by parsing it back, and against
 * referenceJson, which builds the same document through JsonWriter.
 */
#include "irc/event.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/event_access.hpp"
#include "internal/json.hpp"
#include "irc/context.hpp"
#include "irc/error.hpp"
#include "support/fake_target.hpp"

namespace irc {
namespace {

using testing::FakeTarget;

// 2026-12-20T10:00:00Z
const Timestamp kFixed{Timestamp::Point{std::chrono::seconds{1797760800}}, 0};

// A lazy lifetime used over and over, as a pooled event's is: each use is
// pending until made or ended, made as a fresh child of the parent, ended
// with the use, and neither a copy nor a moved-from lifetime is pending.
TEST(EventTest, ALazyLifetimeServesOneUseAtATime) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  internal::EventLifetime life;
  EXPECT_TRUE(life.Empty());
  ContextPtr previous;
  // Rounds 0 and 2 make a context; round 1 ends the use before anything asks for one.
  for (int use = 0; use < 3; ++use) {
    life.SetLazy(parent);
    EXPECT_TRUE(life.Pending()) << use;
    EXPECT_FALSE(life.Empty()) << use;
    if (use == 1) {
      life.End();
      EXPECT_TRUE(life.Empty());
      EXPECT_FALSE(life.Pending());
      EXPECT_EQ(life.Get(), nullptr);
      continue;
    }
    const ContextPtr made = life.Get();
    ASSERT_NE(made, nullptr) << use;
    // In round 0 previous is null; in round 2 it still holds the context from round 0, so that
    // address cannot have been reused and a difference proves a new object.
    EXPECT_NE(made, previous);
    EXPECT_FALSE(life.Pending());
    // Copying after the context is made shares it, and ending the original still finishes that
    // shared context.
    internal::EventLifetime copy = life;
    EXPECT_EQ(copy.Get(), made);
    life.End();
    EXPECT_TRUE(life.Empty());
    EXPECT_TRUE(made->Done());
    EXPECT_EQ(life.Get(), nullptr);
    previous = made;
  }
  life.SetLazy(parent);
  internal::EventLifetime moved = std::move(life);
  EXPECT_TRUE(moved.Pending());
  EXPECT_FALSE(life.Pending());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(life.Get(), nullptr);
  // The parent is cancelled before the moved lifetime has made its child. Get must still return a
  // context rather than null, and that context must already be done.
  cancelParent();
  ASSERT_NE(moved.Get(), nullptr);
  EXPECT_TRUE(moved.Get()->Done());
}

TEST(EventTest, NewEventStartsEmpty) {
  // Read before construction, so the event's time may equal it but not precede it.
  const auto before = std::chrono::system_clock::now();
  const Event e = NewEvent("client", "tick");
  EXPECT_EQ(e.Name(), "client.tick");
  EXPECT_EQ(e.Kind(), "client");
  EXPECT_EQ(e.Verb(), "tick");
  EXPECT_GE(e.Time.utc, before);
  EXPECT_TRUE(e.Args.empty());
  // An empty argument list still comes with room for four entries, so the first few additions need
  // no reallocation.
  EXPECT_GE(e.Args.capacity(), 4u);
  EXPECT_TRUE(e.Tags.empty());
  EXPECT_TRUE(e.RenderTags.empty());
  EXPECT_TRUE(e.Targets().empty());
  EXPECT_EQ(e.Lifetime(), nullptr);
  EXPECT_FALSE(e.DefaultPrevented());
  EXPECT_FALSE(e.Hidden());
  EXPECT_TRUE(e.Nick.empty() && e.User.empty() && e.Host.empty() &&
              e.Text.empty());
}

TEST(EventTest, NameIsKindDotVerbWithoutCaseChange) {
  // The dot stays even when one half of the name is empty.
  EXPECT_EQ(NewEvent("packet", "").Name(), "packet.");
  EXPECT_EQ(NewEvent("", "tick").Name(), ".tick");
  EXPECT_EQ(NewEvent("ctcp", "ACTION").Name(), "ctcp.ACTION");
}

TEST(EventTest, ErrorEvent) {
  const Event e = NewErrorEvent("network", "broken pipe");
  EXPECT_EQ(e.Name(), "error.network");
  EXPECT_EQ(e.Kind(), "error");
  EXPECT_EQ(e.Text, "broken pipe");
}

TEST(EventTest, ArgTreatsTextAsLastArgument) {
  Event e = NewEvent("packet", "PRIVMSG");
  e.Args = {"#chan"};
  e.Text = "hi";
  // With one argument plus text, index 0 reads Args, index 1 reads Text, and both 2 and -1 yield
  // an empty string instead of failing.
  EXPECT_EQ(e.Arg(0), "#chan");
  EXPECT_EQ(e.Arg(1), "hi");
  EXPECT_EQ(e.Arg(2), "");
  EXPECT_EQ(e.Arg(-1), "");
  Event x = NewEvent("packet", "X");
  x.Text = "x";
  // With no arguments the text moves down to index 0.
  EXPECT_EQ(x.Arg(0), "x");
  EXPECT_EQ(x.Arg(1), "");
}

TEST(EventTest, CompactJsonOfFreshEvent) {
  Event e = NewEvent("client", "tick");
  e.Time = kFixed;
  // Starting from a non-empty string shows that marshalling appends and leaves the existing
  // content alone.
  std::string out = "prefix";
  ASSERT_FALSE(e.MarshalJSON(out));
  EXPECT_EQ(out,
            "prefix"
            R"({"name":"client.tick","kind":"client","verb":"tick",)"
            R"("time":"2026-12-20T10:00:00Z","nick":"","user":"","host":"",)"
            R"("args":[],"text":"","tags":{},"targets":[],"renderTags":{}})");
}

TEST(EventTest, IndentedJsonOfFreshEvent) {
  Event e = NewEvent("client", "tick");
  e.Time = kFixed;
  std::string out;
  ASSERT_FALSE(e.MarshalIndentedJSON(out));
  EXPECT_EQ(out, R"({
    "name": "client.tick",
    "kind": "client",
    "verb": "tick",
    "time": "2026-12-20T10:00:00Z",
    "nick": "",
    "user": "",
    "host": "",
    "args": [],
    "text": "",
    "tags": {},
    "targets": [],
    "renderTags": {}
})");
}

Event FullEvent() {
  Event e = NewEvent("packet", "PRIVMSG");
  // The instant is 10:00:01.5 UTC and the offset 3600 seconds, so the JSON shows 11:00:01.5+01:00:
  // the offset changes the rendering, not the moment.
  e.Time = Timestamp{kFixed.utc + std::chrono::milliseconds{1500}, 3600};
  e.Nick = "n";
  e.User = "u";
  e.Host = "h";
  e.Args = {"#c", "x"};
  e.Text = "<b>&\"\"";
  // Inserted as b then a, yet the expected documents list a first, so output follows key order and
  // not insertion order.
  e.Tags["b"] = "2";
  e.Tags["a"] = "1";
  e.RenderTags["prefixedNick"] = "@n";
  internal::EventAccess::Attach(e, std::make_shared<FakeTarget>(), "a1");
  // Pushed straight into the list without an id, unlike the attached target before it, so it
  // appears as "" in the targets array.
  internal::EventAccess::Targets(e).push_back(std::make_shared<FakeTarget>());
  return e;
}

TEST(EventTest, CompactJsonOfFullEvent) {
  std::string out;
  ASSERT_FALSE(FullEvent().MarshalJSON(out));
  EXPECT_EQ(out,
            R"({"name":"packet.PRIVMSG","kind":"packet","verb":"PRIVMSG",)"
            R"("time":"2026-12-20T11:00:01.5+01:00","nick":"n","user":"u",)"
            R"("host":"h","args":["#c","x"],)"
            R"("text":"\u003cb\u003e\u0026\"\"","tags":{"a":"1","b":"2"},)"
            R"("targets":["a1",""],"renderTags":{"prefixedNick":"@n"}})");
}

TEST(EventTest, IndentedJsonOfFullEvent) {
  std::string out;
  ASSERT_FALSE(FullEvent().MarshalIndentedJSON(out));
  EXPECT_EQ(out, R"({
    "name": "packet.PRIVMSG",
    "kind": "packet",
    "verb": "PRIVMSG",
    "time": "2026-12-20T11:00:01.5+01:00",
    "nick": "n",
    "user": "u",
    "host": "h",
    "args": [
        "#c",
        "x"
    ],
    "text": "\u003cb\u003e\u0026\"\"",
    "tags": {
        "a": "1",
        "b": "2"
    },
    "targets": [
        "a1",
        ""
    ],
    "renderTags": {
        "prefixedNick": "@n"
    }
})");
}

TEST(EventTest, BothLayoutsParseBackToTheSameDocument) {
  Event e = FullEvent();
  // Mixes a newline, the U+2028 line separator, a two-byte letter and a control character; the tag
  // below adds a quote and backslash inside a key.
  e.Text = "line\nbreak \xE2\x80\xA8 \xC3\xA4 \x01";
  e.Tags["k\"ey\\"] = "\t";
  std::string compact;
  std::string indented;
  ASSERT_FALSE(e.MarshalJSON(compact));
  ASSERT_FALSE(e.MarshalIndentedJSON(indented));
  // The ordered variant keeps keys as they appear in the text, which the order check below depends
  // on.
  const auto c = nlohmann::ordered_json::parse(compact);
  const auto i = nlohmann::ordered_json::parse(indented);
  EXPECT_EQ(c, i);
  const char* keys[] = {"name", "kind", "verb",    "time",
                        "nick", "user", "host",    "args",
                        "text", "tags", "targets", "renderTags"};
  // Must stop the test on a mismatch, since the loop below indexes keys once per member.
  ASSERT_EQ(c.size(), std::size(keys));
  std::size_t k = 0;
  for (const auto& [key, value] : c.items()) EXPECT_EQ(key, keys[k++]);
  EXPECT_EQ(c["text"], e.Text);
  EXPECT_EQ(c["tags"]["k\"ey\\"], "\t");
  EXPECT_EQ(c["args"][1], "x");
}

// Documents of every size, one after another on one thread, are appended
// to what out holds and come out as each does alone on a fresh thread.
TEST(EventTest, JsonOfEventsOfEverySizeAppendsAlike) {
  std::vector<Event> events;
  // Small documents follow huge ones, so leftovers from a long one would show in the next. Odd
  // sizes use '<', which is escaped to six characters: size 3 gives 18 in the output.
  for (std::size_t size : {0, 1, 200, 5000, 20000, 100000, 3, 70000, 10}) {
    Event e = FullEvent();
    e.Text.assign(size, size % 2 == 0 ? 'x' : '<');
    if (size > 1000) e.Tags["big"].assign(size / 2, 'y');
    events.push_back(std::move(e));
  }
  auto alone = [](const Event& e, bool indented) {
    std::string out;
    // A new thread starts with fresh thread-local state. Joining before the return keeps the
    // captured references valid and completes the string.
    std::thread([&] {
      ASSERT_FALSE(indented ? e.MarshalIndentedJSON(out) : e.MarshalJSON(out));
    }).join();
    return out;
  };
  for (const bool indented : {false, true}) {
    std::string out = "before";
    std::string expected = "before";
    for (const Event& e : events) {
      ASSERT_FALSE(indented ? e.MarshalIndentedJSON(out) : e.MarshalJSON(out));
      const std::string doc = alone(e, indented);
      expected += doc;
      EXPECT_EQ(nlohmann::json::parse(doc)["text"], e.Text);
    }
    EXPECT_EQ(out, expected) << indented;
  }
}

// The document as the general writer lays it out.
std::string referenceJson(const Event& e, int indent) {
  std::string time;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // non-void result.
  EXPECT_FALSE(FormatRFC3339(e.Time, time));
  std::string out;
  // An indent of 0 gives the compact layout, 4 the indented one.
  internal::JsonWriter w(out, indent);
  const auto map = [&](const StringMap& m) {
    w.BeginObject();
    for (const auto& [key, value] : m) {
      w.Key(key);
      w.String(value);
    }
    w.EndObject();
  };
  w.BeginObject();
  w.Key("name");
  w.String(e.Name());
  w.Key("kind");
  w.String(e.Kind());
  w.Key("verb");
  w.String(e.Verb());
  w.Key("time");
  w.String(time);
  w.Key("nick");
  w.String(e.Nick);
  w.Key("user");
  w.String(e.User);
  w.Key("host");
  w.String(e.Host);
  w.Key("args");
  w.BeginArray();
  for (const std::string& a : e.Args) w.String(a);
  w.EndArray();
  w.Key("text");
  w.String(e.Text);
  w.Key("tags");
  map(e.Tags);
  w.Key("targets");
  w.BeginArray();
  for (const TargetPtr& t : e.Targets()) w.String(e.TargetID(*t));
  w.EndArray();
  w.Key("renderTags");
  map(e.RenderTags);
  w.EndObject();
  return out;
}

// Many items, each short or escaped in full, make the document outgrow its
// room in the middle of a list; every layout still matches the general
// writer's byte for byte.
TEST(EventTest, JsonOfManyItemsMatchesTheGeneralWriter) {
  struct Row {
    int args;
    int tags;
    int targets;
    std::string item;
  };
  // FullEvent's own items come on top of these counts, so the first row is not an empty event. In
  // the last row each item of 3000 ampersands grows to 18000 characters once escaped.
  const Row rows[] = {
      {0, 0, 0, ""},        {1, 1, 1, "x"},
      {3000, 0, 0, "a"},    {0, 2000, 0, "<>"},
      {0, 0, 500, "t"},     {700, 700, 300, "\x01\""},
      {40, 40, 40, "\xFF"}, {5, 5, 5, std::string(3000, '&')},
  };
  for (const Row& row : rows) {
    Event e = FullEvent();
    for (int i = 0; i < row.args; ++i) e.Args.push_back(row.item);
    for (int i = 0; i < row.tags; ++i) {
      // The number keeps keys distinct; with the item alone, all insertions would land on one
      // entry.
      e.Tags[std::to_string(i) + row.item] = row.item;
      e.RenderTags[row.item + std::to_string(i)] = "";
    }
    for (int i = 0; i < row.targets; ++i) {
      internal::EventAccess::Attach(e, std::make_shared<FakeTarget>(),
                                    row.item + std::to_string(i));
    }
    for (const int indent : {0, 4}) {
      std::string out = "before";
      ASSERT_FALSE(indent > 0 ? e.MarshalIndentedJSON(out)
                              : e.MarshalJSON(out));
      // Comparing inside EXPECT_TRUE makes a failure report the row's counts instead of two very
      // long strings.
      EXPECT_TRUE(out == "before" + referenceJson(e, indent))
          << row.args << " args, " << row.tags << " tags, " << row.targets
          << " targets, indent " << indent;
    }
  }
}

TEST(EventTest, InvalidUtf8InJsonBecomesReplacementCharacters) {
  Event e = NewEvent("packet", "X");
  e.Time = kFixed;
  // 0xFF can never occur in UTF-8 and 0xC3 lacks its continuation byte; each becomes one
  // replacement character, and keys get the same treatment as values.
  e.Text = "a\xFF\xC3";
  e.Tags["\xFE"] = "v";
  std::string out;
  ASSERT_FALSE(e.MarshalJSON(out));
  EXPECT_NE(out.find(R"("text":"a\ufffd\ufffd")"), std::string::npos);
  EXPECT_NE(out.find(R"("tags":{"\ufffd":"v"})"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(EventTest, TargetIdsAreByIdentity) {
  Event e = NewEvent("input", "text");
  auto a = std::make_shared<FakeTarget>();
  auto b = std::make_shared<FakeTarget>();
  internal::EventAccess::Attach(e, a, "a1");
  ASSERT_EQ(e.Targets().size(), 1u);
  EXPECT_EQ(e.Targets()[0], a);
  EXPECT_EQ(e.TargetID(*a), "a1");
  // The second target has the same type and state but was never attached, so the lookup finds no
  // id.
  EXPECT_EQ(e.TargetID(*b), "");
}

TEST(EventTest, CopiesAreIndependent) {
  Event e = FullEvent();
  Event c = e;
  c.Tags["a"] = "changed";
  EXPECT_EQ(e.Tags["a"], "1");
  // The copy keeps the id association, and the lookup works with the original's target because
  // both events point to the same object.
  EXPECT_EQ(c.TargetID(*e.Targets()[0]), "a1");
}

}  // namespace
}  // namespace irc
