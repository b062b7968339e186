// The target registry under many private conversations: each private
// message from a new nick opens a query, so every message looks the sender's
// query up and most register one; then lookups in the full registry.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_driver.hpp"
#include "irc/channel.hpp"
#include "irc/client.hpp"
#include "irc/query.hpp"

namespace {

using irc::bench::Cat;

std::string Sender(int i) { return Cat({"Sender", std::to_string(i)}); }

// Argument: the number of distinct senders, one message each.
void BM_QuerySenders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    lines.push_back(Cat({":", Sender(i), "!u@h PRIVMSG Me :hello there"}));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto driver = std::make_unique<irc::bench::ClientDriver>();
    state.ResumeTiming();
    for (const auto& line : lines) driver->Line(line);
    driver->Wait();
    state.PauseTiming();
    if ((*driver)->Targets().size() != static_cast<std::size_t>(n) + 1) {
      state.SkipWithError("queries missing");
    }
    driver.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QuerySenders)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A second message from each of the senders: lookups that find a query.
void BM_QueryRepeat(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto driver = std::make_unique<irc::bench::ClientDriver>();
  for (int i = 0; i < n; ++i) {
    driver->Line(Cat({":", Sender(i), "!u@h PRIVMSG Me :hello there"}));
  }
  driver->Wait();
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    lines.push_back(Cat({":", Sender(i), "!u@h PRIVMSG Me :again"}));
  }
  for (auto _ : state) {
    for (const auto& line : lines) driver->Line(line);
    driver->Wait();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryRepeat)->Arg(20000)->Unit(benchmark::kMillisecond);

// Senders renaming while they write: every NICK renames a query.
void BM_QueryRenames(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    lines.push_back(Cat({":", Sender(i), "!u@h PRIVMSG Me :hello"}));
    lines.push_back(
        Cat({":", Sender(i), "!u@h NICK Renamed", std::to_string(i)}));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto driver = std::make_unique<irc::bench::ClientDriver>();
    state.ResumeTiming();
    for (const auto& line : lines) driver->Line(line);
    driver->Wait();
    state.PauseTiming();
    if (!(*driver)->Target("query", Cat({"Renamed", std::to_string(n - 1)}))) {
      state.SkipWithError("renamed query not found");
    }
    driver.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueryRenames)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Client::Target from another thread against a registry of n queries.
void BM_TargetLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto driver = std::make_unique<irc::bench::ClientDriver>();
  for (int i = 0; i < n; ++i) {
    driver->Line(Cat({":", Sender(i), "!u@h PRIVMSG Me :hello"}));
  }
  driver->Wait();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*driver)->Target("query", Sender(i++ % n)));
  }
}
BENCHMARK(BM_TargetLookup)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Client::FindQuery, the lookup under the server's case mapping, from
// another thread against a registry of n queries; the name in another case.
void BM_FindQuery(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto driver = std::make_unique<irc::bench::ClientDriver>();
  for (int i = 0; i < n; ++i) {
    driver->Line(Cat({":", Sender(i), "!u@h PRIVMSG Me :hello"}));
  }
  driver->Wait();
  std::vector<std::string> upper;
  upper.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    upper.push_back(Cat({"SENDER", std::to_string(i)}));
  if (!(*driver)->FindQuery(upper[0])) state.SkipWithError("query not found");
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*driver)->FindQuery(upper[i++ % n]));
  }
}
BENCHMARK(BM_FindQuery)->Arg(20000)->Unit(benchmark::kMicrosecond);

// Client::FindChannel against n joined channels.
void BM_FindChannel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto driver = std::make_unique<irc::bench::ClientDriver>();
  for (int i = 0; i < n; ++i) {
    driver->Line(Cat({":Me!u@h JOIN #Chan", std::to_string(i)}));
  }
  driver->Wait();
  std::vector<std::string> upper;
  upper.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    upper.push_back(Cat({"#CHAN", std::to_string(i)}));
  if (!(*driver)->FindChannel(upper[0]))
    state.SkipWithError("channel not found");
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*driver)->FindChannel(upper[i++ % n]));
  }
}
BENCHMARK(BM_FindChannel)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
