#include "internal/tag_nodes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/event_pool.hpp"

namespace irc::internal {
namespace {

// Kept nodes come back with their new key and an empty value, wherever the
// hint puts them, on the thread that kept them and on any other.
TEST(TagNodesTest, AKeptNodeComesBackWithTheNewKeyAndNoValue) {
  StringMap kept{{"account", "alice"}, {"time", "2026-12-20T10:00:00Z"}};
  KeepTagNodes(kept);
  EXPECT_TRUE(kept.empty());

  StringMap tags{{"b", "1"}};
  InsertTag(tags, tags.begin(), "a")->second = "x";
  InsertTag(tags, tags.end(), "c");
  InsertTag(tags, tags.end(), "");
  EXPECT_EQ(tags, (StringMap{{"", ""}, {"a", "x"}, {"b", "1"}, {"c", ""}}));

  std::thread other([] {
    StringMap fresh;
    InsertTag(fresh, fresh.end(), "msgid");
    EXPECT_EQ(fresh, (StringMap{{"msgid", ""}}));
  });
  other.join();
}

TEST(TagNodesTest, AKeptNodeCarriesNoOldTagIntoANewMap) {
  for (int round = 0; round < 100; ++round) {
    StringMap tags;
    auto it = InsertTag(tags, tags.end(), "prefixedNick");
    EXPECT_EQ(it->second, "") << round;
    it->second = "@nick" + std::to_string(round);
    KeepTagNodes(tags);
    EXPECT_TRUE(tags.empty());
  }
}

TEST(TagNodesTest, ThePoolTakesBackEventsWithoutRenderingTags) {
  EventPool pool(2);
  std::vector<std::unique_ptr<Event>> done;
  done.push_back(std::make_unique<Event>());
  done.back()->RenderTags["prefixedNick"] = "@alice";
  pool.PutAll(done);
  std::vector<std::unique_ptr<Event>> again;
  pool.TakeSome(again, 1);
  ASSERT_EQ(again.size(), 1U);
  EXPECT_TRUE(again[0]->RenderTags.empty());
}

// A one-tag rendering map kept whole comes back, node and all, to the next
// SetTag of its key on an empty map; any other key or map gets a map of
// just what was set.
TEST(TagNodesTest, AKeptRenderMapServesTheNextSetTagOfItsKey) {
  std::thread fresh([] {
    StringMap tags;
    SetTag(tags, "prefixedNick", "@alice");
    const auto* node = &*tags.begin();
    KeepRenderMap(tags);
    EXPECT_TRUE(tags.empty());
    StringMap next;
    SetTag(next, "prefixedNick", "+bob");
    EXPECT_EQ(next, (StringMap{{"prefixedNick", "+bob"}}));
    EXPECT_EQ(&*next.begin(), node);

    KeepRenderMap(next);
    StringMap other;
    SetTag(other, "label", "x");
    EXPECT_EQ(other, (StringMap{{"label", "x"}}));
    StringMap busy{{"a", "1"}};
    SetTag(busy, "prefixedNick", "carol");
    EXPECT_EQ(busy, (StringMap{{"a", "1"}, {"prefixedNick", "carol"}}));

    StringMap two{{"a", "1"}, {"prefixedNick", "dave"}};
    KeepRenderMap(two);
    EXPECT_TRUE(two.empty());
    for (int i = 0; i < 200; ++i) {
      StringMap one{{"prefixedNick", std::to_string(i)}};
      KeepRenderMap(one);
      EXPECT_TRUE(one.empty());
    }
    for (int i = 0; i < 200; ++i) {
      StringMap again;
      SetTag(again, "prefixedNick", "@erin");
      EXPECT_EQ(again, (StringMap{{"prefixedNick", "@erin"}})) << i;
    }
    ReleaseTagNodes();
  });
  fresh.join();
}

// A thread keeps up to sixteen one-tag rendering maps whole and gives them
// back newest first; one beyond them is kept as a node, which the next
// SetTag takes once the whole maps are gone.
TEST(TagNodesTest, RenderMapsBeyondSixteenAreKeptAsNodes) {
  std::thread fresh([] {
    constexpr std::size_t kMaps = 17;
    std::vector<StringMap> maps(kMaps);
    std::vector<const void*> nodes;
    for (std::size_t i = 0; i < kMaps; ++i) {
      SetTag(maps[i], "prefixedNick", "@n" + std::to_string(i));
      nodes.push_back(&*maps[i].begin());
    }
    for (StringMap& m : maps) {
      KeepRenderMap(m);
      EXPECT_TRUE(m.empty());
    }
    std::vector<StringMap> again(kMaps);
    for (std::size_t i = 0; i < kMaps; ++i) {
      SetTag(again[i], "prefixedNick", "+x");
      EXPECT_EQ(again[i], (StringMap{{"prefixedNick", "+x"}})) << i;
      const std::size_t expected = i + 1 < kMaps ? kMaps - 2 - i : kMaps - 1;
      EXPECT_EQ(&*again[i].begin(), nodes[expected]) << i;
    }
    ReleaseTagNodes();
  });
  fresh.join();
}

// A thread keeps eight small maps whole and gives them back newest first;
// a larger map, or one beyond the eighth, is kept as nodes only.
TEST(TagNodesTest, AThreadKeepsAFewSmallMapsWhole) {
  std::thread fresh([] {
    StringMap large;
    for (int i = 0; i < 9; ++i) large["k" + std::to_string(i)] = "v";
    KeepTagMap(large);
    EXPECT_TRUE(large.empty());
    StringMap taken;
    TakeTagMap(taken);
    EXPECT_TRUE(taken.empty());

    for (int i = 0; i < 9; ++i) {
      StringMap small{{"time", std::to_string(i)}, {"account", "a"}};
      KeepTagMap(small);
      EXPECT_TRUE(small.empty());
    }
    for (int i = 7; i >= 0; --i) {
      StringMap back;
      TakeTagMap(back);
      EXPECT_EQ(back,
                (StringMap{{"account", "a"}, {"time", std::to_string(i)}}))
          << i;
    }
    StringMap none;
    TakeTagMap(none);
    EXPECT_TRUE(none.empty());

    // A map that is not empty is left as it is.
    StringMap kept{{"x", "1"}};
    KeepTagMap(kept);
    StringMap busy{{"y", "2"}};
    TakeTagMap(busy);
    EXPECT_EQ(busy, (StringMap{{"y", "2"}}));
  });
  fresh.join();
}

// Releasing frees the kept maps too: none comes back afterwards, and maps
// kept after that are taken as before.
TEST(TagNodesTest, ReleasingGivesUpTheKeptMaps) {
  std::thread fresh([] {
    for (int i = 0; i < 3; ++i) {
      StringMap small{{"time", std::to_string(i)}};
      KeepTagMap(small);
    }
    ReleaseTagNodes();
    StringMap none;
    TakeTagMap(none);
    EXPECT_TRUE(none.empty());
    StringMap again{{"account", "b"}};
    KeepTagMap(again);
    StringMap back;
    TakeTagMap(back);
    EXPECT_EQ(back, (StringMap{{"account", "b"}}));
  });
  fresh.join();
}

}  // namespace
}  // namespace irc::internal
