#include "internal/event_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace irc::internal {
namespace {

// A pooled event is recognised by the capacity it kept, not by its address:
// the allocator hands freed memory out again.
constexpr std::size_t kMark = 77;

std::vector<std::unique_ptr<Event>> TakeMany(EventPool& pool, int n) {
  std::vector<std::unique_ptr<Event>> out;
  pool.TakeSome(out, static_cast<std::size_t>(n));
  while (out.size() < static_cast<std::size_t>(n)) {
    out.push_back(std::make_unique<Event>());
  }
  return out;
}

void GiveBack(EventPool& pool, std::vector<std::unique_ptr<Event>>& events) {
  for (auto& e : events) e->Args.reserve(kMark);
  pool.PutAll(events);
}

int Reused(const std::vector<std::unique_ptr<Event>>& events) {
  int n = 0;
  for (const auto& e : events) n += e->Args.capacity() >= kMark ? 1 : 0;
  return n;
}

TEST(EventPoolTest, ReusesWhatWasGivenBackUpToItsCapacity) {
  EventPool pool(4);
  auto events = TakeMany(pool, 6);
  EXPECT_EQ(Reused(events), 0);
  GiveBack(pool, events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(Reused(TakeMany(pool, 6)), 4);
}

TEST(EventPoolTest, KeepsNoEventWithALongText) {
  EventPool pool(4);
  auto events = TakeMany(pool, 2);
  events[0]->Text.assign(100000, 'x');
  GiveBack(pool, events);
  EXPECT_EQ(Reused(TakeMany(pool, 2)), 1);
}

TEST(EventPoolTest, TrimKeepsWhatABurstNeededAndShedsTheRestWhenQuiet) {
  EventPool pool(64);
  auto burst = TakeMany(pool, 40);
  GiveBack(pool, burst);
  // Right after a burst of 40, the pool keeps them for the next one.
  pool.Trim(8);
  auto again = TakeMany(pool, 40);
  EXPECT_EQ(Reused(again), 40);
  GiveBack(pool, again);
  pool.Trim(8);
  // Quiet since: what is kept halves with every trim, down to the floor.
  pool.Trim(8);
  auto half = TakeMany(pool, 40);
  EXPECT_EQ(Reused(half), 20);
  GiveBack(pool, half);
  for (int i = 0; i < 4; ++i) pool.Trim(8);
  EXPECT_EQ(Reused(TakeMany(pool, 40)), 8);
}

}  // namespace
}  // namespace irc::internal

namespace irc::internal {
namespace {

// Hands n events to the pool and takes n back, as the reader and loop do
// for every read of a flood; Reused of the last take.
int Round(EventPool& pool, int n) {
  auto events = TakeMany(pool, n);
  const int reused = Reused(events);
  GiveBack(pool, events);
  return reused;
}

TEST(EventPoolTest, AShortBurstLeavesOnlyTheStartEvents) {
  EventPool pool(64, 8);
  Round(pool, 40);
  EXPECT_EQ(Round(pool, 40), 8);
  // A trim between bursts does not raise what it keeps either.
  pool.Trim(8);
  EXPECT_EQ(Round(pool, 40), 8);
}

TEST(EventPoolTest, GrowsToItsFullSizeOnlyWhenFloodedBetweenTwoTrims) {
  struct Case {
    const char* name;
    bool trimEachRound;
    int wantReused;
  };
  // 16 events a round into a pool that keeps 4 frees 12 a round; a pool
  // of 16 grows once it has freed four times its size.
  const Case cases[] = {
      {"flooded", false, 16},
      {"bursts with quiet between", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventPool pool(16, 4);
    EXPECT_FALSE(pool.Flooded());
    for (int i = 0; i < 8; ++i) {
      Round(pool, 16);
      if (c.trimEachRound) pool.Trim(4);
    }
    EXPECT_EQ(pool.Flooded(), c.wantReused == 16);
    EXPECT_EQ(Round(pool, 16), c.wantReused);
  }
}

TEST(EventPoolTest, AFloodedPoolShrinksBackToItsStartOnceQuiet) {
  EventPool pool(16, 4);
  for (int i = 0; i < 8; ++i) Round(pool, 16);
  ASSERT_EQ(Round(pool, 16), 16);
  // Right after the flood the trims keep what it needed, and say so.
  EXPECT_TRUE(pool.Trim(4));
  EXPECT_TRUE(pool.HoldsMoreThan(4));
  int trims = 1;
  while (pool.Trim(4)) ASSERT_LT(++trims, 10);
  EXPECT_FALSE(pool.HoldsMoreThan(4));
  EXPECT_FALSE(pool.Flooded());
  // Quiet, it starts small again: a short burst leaves only 4 behind.
  Round(pool, 16);
  EXPECT_EQ(Round(pool, 16), 4);
}

}  // namespace
}  // namespace irc::internal
