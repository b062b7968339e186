// A channel of 100,000 members: the NAMES burst that loads it, then the
// single joins, parts and mode changes that follow. The summary at the end
// compares the burst with filling an unordered_map with the same nicks, and
// a burst in ordinary 400-byte NAMES lines with one in a few long lines.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_driver.hpp"
#include "irc/channel.hpp"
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
  double heapPerMember = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t heapBefore = mallinfo2().uordblks;
    state.ResumeTiming();
    auto l = irc::list::New(&Store());
    l->SetAutoSort(false);
    for (const auto& t : tokens) {
      benchmark::DoNotOptimize(l->InsertFromNamesToken(t));
    }
    l->SetAutoSort(true);
    benchmark::DoNotOptimize(l->Len());
    state.PauseTiming();
    heapPerMember =
        static_cast<double>(mallinfo2().uordblks - heapBefore) / kMembers;
    l.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
  // What the heap gives out for the loaded list, malloc's per-block
  // overhead included, divided by the members.
  state.counters["bytes_per_member"] = heapPerMember;
}
BENCHMARK(BM_NamesBurst)->Unit(benchmark::kMillisecond);

// The reference for the burst: the same nicks into a plain hash map.
void BM_UnorderedMapReference(benchmark::State& state) {
  const std::vector<std::string> tokens = NamesTokens();
  for (auto _ : state) {
    std::unordered_map<std::string, int> m;
    for (const auto& t : tokens) m.emplace(t, 0);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    m = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_UnorderedMapReference)->Unit(benchmark::kMillisecond);

// 353 lines of at most this many bytes carrying every token, then the 366.
std::vector<std::string> NamesLines(std::size_t maxBytes) {
  static const std::vector<std::string> tokens = NamesTokens();
  const std::string head = ":irc.example.net 353 Me = #big :";
  std::vector<std::string> out;
  std::string line = head;
  for (const auto& t : tokens) {
    if (line.size() > head.size() && line.size() + 1 + t.size() > maxBytes) {
      out.push_back(std::move(line));
      line = head;
    }
    if (line.size() > head.size()) line += ' ';
    line += t;
  }
  out.push_back(std::move(line));
  out.push_back(":irc.example.net 366 Me #big :End of /NAMES list.");
  return out;
}

// The whole burst through a client: parse, engine, routing, channel, list.
// Argument: the longest line in bytes.
void BM_NamesBurstInLines(benchmark::State& state) {
  const auto lines = NamesLines(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto driver = std::make_unique<irc::bench::ClientDriver>();
    driver->Line(":Me!u@h JOIN #big");
    driver->Wait();
    state.ResumeTiming();
    for (const auto& line : lines) driver->Line(line);
    driver->Wait();
    state.PauseTiming();
    if ((*driver)->Channel("#big")->UserList().Len() != kMembers + 1) {
      state.SkipWithError("members missing");
    }
    driver.reset();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_NamesBurstInLines)
    ->Arg(400)
    ->Arg(700000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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

// Most channels are small: a list made, filled by one NAMES reply of six
// members, sorted by its end and dropped.
void BM_SmallChannel(benchmark::State& state) {
  const std::vector<std::string> tokens = {"@op", "+voice", "alice",
                                           "bob", "carol",  "dave"};
  for (auto _ : state) {
    auto l = irc::list::New(&Store());
    l->SetAutoSort(false);
    for (const std::string& t : tokens) {
      benchmark::DoNotOptimize(l->InsertFromNamesToken(t));
    }
    l->SetAutoSort(true);
    benchmark::DoNotOptimize(l->Len());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(tokens.size()));
}
BENCHMARK(BM_SmallChannel)->Unit(benchmark::kMicrosecond);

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
  nicks.reserve(4096);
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

// Nicks of random members, as the senders of a channel's messages.
std::vector<std::string> Senders(const irc::list::List& l) {
  const auto users = l.Users();
  std::mt19937 rng(31);
  std::vector<std::string> nicks;
  nicks.reserve(4096);
  for (int i = 0; i < 4096; ++i) {
    nicks.push_back(users[rng() % users.size()].Nick);
  }
  return nicks;
}

// What a channel does with the sender of every message without an account
// tag.
void BM_PrefixedNick(benchmark::State& state) {
  auto l = Loaded();
  const auto nicks = Senders(*l);
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l->PrefixedNick(nicks[i++ % nicks.size()], out));
  }
}
BENCHMARK(BM_PrefixedNick)->Unit(benchmark::kMicrosecond);

// The same with an account tag: /0 the account each member already has,
// /1 one of a thousand accounts that changes with every message.
void BM_PatchPrefixedNick(benchmark::State& state) {
  auto l = Loaded();
  const auto nicks = Senders(*l);
  std::vector<std::string> accounts;
  accounts.reserve(1000);
  for (int i = 0; i < 1000; ++i) accounts.push_back("acct" + std::to_string(i));
  irc::list::UserPatch p;
  p.Account = "acct";
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) != 0) p.Account = accounts[i * 7919 % accounts.size()];
    benchmark::DoNotOptimize(
        l->PatchPrefixedNick(nicks[i++ % nicks.size()], p, out));
  }
}
BENCHMARK(BM_PatchPrefixedNick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same through AccountPrefixedNick, which a channel calls: the account
// as a view, not copied into a patch.
void BM_AccountPrefixedNick(benchmark::State& state) {
  auto l = Loaded();
  const auto nicks = Senders(*l);
  std::vector<std::string> accounts;
  accounts.reserve(1000);
  for (int i = 0; i < 1000; ++i) accounts.push_back("acct" + std::to_string(i));
  const std::string same = "acct";
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& account =
        state.range(0) != 0 ? accounts[i * 7919 % accounts.size()] : same;
    benchmark::DoNotOptimize(
        l->AccountPrefixedNick(nicks[i++ % nicks.size()], account, out));
  }
}
BENCHMARK(BM_AccountPrefixedNick)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each run's real time for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      seconds[r.benchmark_name()] =
          r.GetAdjustedRealTime() /
          benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  void Ratio(const char* what, const std::string& a, const std::string& b,
             double limit) {
    auto x = seconds.find(a);
    auto y = seconds.find(b);
    if (x == seconds.end() || y == seconds.end() || y->second <= 0) return;
    const double ratio = x->second / y->second;
    std::printf("%-46s %8.3f s / %8.3f s = %5.2fx (target <= %.0fx)\n", what,
                x->second, y->second, ratio, limit);
  }

 private:
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  std::printf("\n");
  summary.Ratio("NAMES burst vs unordered_map<string,int>", "BM_NamesBurst",
                "BM_UnorderedMapReference", 3);
  summary.Ratio("NAMES in 400-byte lines vs long lines",
                "BM_NamesBurstInLines/400/iterations:3",
                "BM_NamesBurstInLines/700000/iterations:3", 2);
  benchmark::Shutdown();
  return 0;
}
