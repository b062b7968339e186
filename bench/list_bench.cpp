// A channel of 100,000 members: the NAMES burst that loads it, then the
// single joins, parts and mode changes that follow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "irc/isupport/isupport.hpp"
#include "irc/list/list.hpp"

namespace {

constexpr int kMembers = 100000;

std::vector<std::string> NamesTokens() {
  std::vector<std::string> out;
  out.reserve(kMembers);
  std::mt19937 rng(7);
  for (int i = 0; i < kMembers; ++i) {
    std::string nick =
        "User" + std::to_string(rng() % 100000000) + "_" + std::to_string(i);
    unsigned r = rng() % 100;
    out.push_back((r < 2 ? "@" : r < 10 ? "+" : "") + nick);
  }
  return out;
}

irc::isupport::ISupport& Store() {
  static irc::isupport::ISupport s;
  static bool once = [] {
    s.Set("PREFIX", "(qaohv)~&@%+");
    return true;
  }();
  (void)once;
  return s;
}

std::shared_ptr<irc::list::List> Loaded() {
  static const std::vector<std::string> tokens = NamesTokens();
  auto l = irc::list::New(&Store());
  l->SetAutoSort(false);
  for (const auto& t : tokens)
    benchmark::DoNotOptimize(l->InsertFromNamesToken(t));
  l->SetAutoSort(true);
  return l;
}

void BM_NamesBurst(benchmark::State& state) {
  const std::vector<std::string> tokens = NamesTokens();
  for (auto _ : state) {
    auto l = irc::list::New(&Store());
    l->SetAutoSort(false);
    for (const auto& t : tokens) {
      benchmark::DoNotOptimize(l->InsertFromNamesToken(t));
    }
    l->SetAutoSort(true);
    benchmark::DoNotOptimize(l->Len());
    state.PauseTiming();
    l.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_NamesBurst)->Unit(benchmark::kMillisecond);

// Only the final sort of the burst.
void BM_SortAfterBurst(benchmark::State& state) {
  const std::vector<std::string> tokens = NamesTokens();
  for (auto _ : state) {
    state.PauseTiming();
    auto l = irc::list::New(&Store());
    l->SetAutoSort(false);
    for (const auto& t : tokens) {
      benchmark::DoNotOptimize(l->InsertFromNamesToken(t));
    }
    state.ResumeTiming();
    l->SetAutoSort(true);
    state.PauseTiming();
    l.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SortAfterBurst)->Unit(benchmark::kMillisecond);

// A join into the full, sorted channel (the part that follows is untimed).
void BM_Insert(benchmark::State& state) {
  auto l = Loaded();
  std::mt19937 rng(11);
  for (auto _ : state) {
    std::string nick = "Joiner" + std::to_string(rng() % 1000000);
    benchmark::DoNotOptimize(l->InsertFromNamesToken(nick));
    state.PauseTiming();
    benchmark::DoNotOptimize(l->Remove(nick));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMicrosecond);

void BM_Remove(benchmark::State& state) {
  auto l = Loaded();
  std::mt19937 rng(13);
  for (auto _ : state) {
    state.PauseTiming();
    std::string nick = "Parter" + std::to_string(rng() % 1000000);
    benchmark::DoNotOptimize(l->InsertFromNamesToken(nick));
    state.ResumeTiming();
    benchmark::DoNotOptimize(l->Remove(nick));
  }
}
BENCHMARK(BM_Remove)->Unit(benchmark::kMicrosecond);

// Join and part together, nothing paused.
void BM_JoinPart(benchmark::State& state) {
  auto l = Loaded();
  std::mt19937 rng(17);
  for (auto _ : state) {
    std::string nick = "Visitor" + std::to_string(rng() % 1000000);
    benchmark::DoNotOptimize(l->InsertFromNamesToken(nick));
    benchmark::DoNotOptimize(l->Remove(nick));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_JoinPart)->Unit(benchmark::kMicrosecond);

// +o and then -o on a random plain member: both move it across the list.
void BM_AddModeRemoveMode(benchmark::State& state) {
  auto l = Loaded();
  std::vector<std::string> nicks;
  for (const auto& u : l->Users()) {
    if (u.Modes.empty()) nicks.push_back(u.Nick);
  }
  std::mt19937 rng(19);
  std::shuffle(nicks.begin(), nicks.end(), rng);
  nicks.resize(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& nick = nicks[i++ % nicks.size()];
    benchmark::DoNotOptimize(l->AddMode(nick, 'o'));
    benchmark::DoNotOptimize(l->RemoveMode(nick, 'o'));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AddModeRemoveMode)->Unit(benchmark::kMicrosecond);

// A mode below the member's highest: no move at all.
void BM_AddModeBelowHighest(benchmark::State& state) {
  auto l = Loaded();
  std::vector<std::string> ops;
  for (const auto& u : l->Users()) {
    if (u.Modes == "o") ops.push_back(u.Nick);
  }
  std::mt19937 rng(23);
  for (auto _ : state) {
    const std::string& nick = ops[rng() % ops.size()];
    benchmark::DoNotOptimize(l->AddMode(nick, 'v'));
    benchmark::DoNotOptimize(l->RemoveMode(nick, 'v'));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_AddModeBelowHighest)->Unit(benchmark::kMicrosecond);

void BM_Lookup(benchmark::State& state) {
  auto l = Loaded();
  auto users = l->Users();
  std::mt19937 rng(29);
  std::vector<std::string> nicks;
  for (int i = 0; i < 4096; ++i)
    nicks.push_back(users[rng() % users.size()].Nick);
  users.clear();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l->User(nicks[i++ % nicks.size()]));
  }
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMicrosecond);

// Patch walks the list in display order; a member half-way down.
void BM_Patch(benchmark::State& state) {
  auto l = Loaded();
  auto users = l->Users();
  const std::string nick = users[users.size() / 2].Nick;
  irc::list::UserPatch p;
  p.Away = "away";
  for (auto _ : state) benchmark::DoNotOptimize(l->Patch(nick, p));
}
BENCHMARK(BM_Patch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
