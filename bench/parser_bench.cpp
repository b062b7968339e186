#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "irc/event.hpp"
#include "irc/event_packet.hpp"

namespace {

constexpr std::string_view kTagged =
    "@time=2026-12-20T10:00:00.000Z;account=bob;msgid=Zt3n4X8Q6kM2 "
    ":bob!~bob@user/bob.example PRIVMSG #chat :hello there, how is it going?";
constexpr std::string_view kNames =
    ":irc.example.net 353 me = #chat :@alice +bob carol dave eve frank "
    "grace heidi ivan judy mallory niaj olivia peggy rupert sybil trent";
constexpr std::string_view kPing = "PING :irc.example.net";

void BM_ParsePacket(benchmark::State& state, std::string_view line) {
  for (auto _ : state) {
    irc::Event e;
    auto ec = irc::ParsePacket(line, e);
    benchmark::DoNotOptimize(ec);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}
BENCHMARK_CAPTURE(BM_ParsePacket, tagged_privmsg, kTagged);
BENCHMARK_CAPTURE(BM_ParsePacket, names_353, kNames);
BENCHMARK_CAPTURE(BM_ParsePacket, ping, kPing);

void BM_ParsePacketReused(benchmark::State& state) {
  irc::Event e;
  for (auto _ : state) {
    auto ec = irc::ParsePacket(kTagged, e);
    benchmark::DoNotOptimize(ec);
  }
}
BENCHMARK(BM_ParsePacketReused);

// The share of every parse that goes to stamping the event.
void BM_TimestampNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(irc::Timestamp::Now());
}
BENCHMARK(BM_TimestampNow);

void BM_Marshal(benchmark::State& state, bool indented) {
  irc::Event e;
  if (irc::ParsePacket(kTagged, e)) {
    state.SkipWithError("parse failed");
    return;
  }
  e.RenderTags["prefixedNick"] = "bob";
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto ec = indented ? e.MarshalIndentedJSON(out) : e.MarshalJSON(out);
    benchmark::DoNotOptimize(ec);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_Marshal, compact, false);
BENCHMARK_CAPTURE(BM_Marshal, indented, true);

}  // namespace

BENCHMARK_MAIN();
