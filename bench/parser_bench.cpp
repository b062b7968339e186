#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "flood.hpp"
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

// The reader's own work: the lines of a flood (fields and texts of varying
// lengths, half of them tagged) parsed in turn into the few events a pool
// hands back again and again.
void BM_ParsePacketFlood(benchmark::State& state) {
  bench::FloodSettings settings;
  bench::FloodGenerator flood(settings);
  std::vector<std::string> lines(256);
  for (std::string& line : lines) {
    flood.Append(line);
    line.resize(line.size() - 2);
  }
  std::vector<irc::Event> events(16);
  std::size_t i = 0;
  for (auto _ : state) {
    auto ec =
        irc::ParsePacket(lines[i % lines.size()], events[i % events.size()]);
    benchmark::DoNotOptimize(ec);
    ++i;
  }
}
BENCHMARK(BM_ParsePacketFlood);

// The floor for parsing: the same line copied into a string that keeps its
// capacity from one iteration to the next.
void BM_CopyLine(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.assign(kTagged);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTagged.size()));
}
BENCHMARK(BM_CopyLine);

// The floor for parsing into owned strings: the fields of kTagged, already
// found, copied into an event that keeps its strings and tag nodes. What a
// parse costs beyond this goes to finding the fields and to the clock.
void BM_FillFields(benchmark::State& state) {
  irc::Event e;
  if (irc::ParsePacket(kTagged, e)) {
    state.SkipWithError("parse failed");
    return;
  }
  const irc::Event fields = e;
  for (auto _ : state) {
    e.Nick.assign(fields.Nick);
    e.User.assign(fields.User);
    e.Host.assign(fields.Host);
    e.Args[0].assign(fields.Args[0]);
    e.Text.assign(fields.Text);
    auto tag = e.Tags.begin();
    for (const auto& [key, value] : fields.Tags) (tag++)->second.assign(value);
    benchmark::DoNotOptimize(e);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillFields);

// The share of every parse that goes to stamping the event.
void BM_TimestampNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(irc::Timestamp::Now());
}
BENCHMARK(BM_TimestampNow);

// The event of kTagged as quillet prints it.
bool renderedEvent(irc::Event& e) {
  if (irc::ParsePacket(kTagged, e)) return false;
  e.RenderTags["prefixedNick"] = "bob";
  return true;
}

void BM_Marshal(benchmark::State& state, bool indented) {
  irc::Event e;
  if (!renderedEvent(e)) {
    state.SkipWithError("parse failed");
    return;
  }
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

// A line of text that is not ASCII (Cyrillic, an emoji, quotes): most of its
// bytes belong to multi-byte characters, each of which the writer looks at.
void BM_MarshalNonAscii(benchmark::State& state) {
  irc::Event e;
  if (irc::ParsePacket(
          ":\xD0\xB1\xD0\xBE\xD0\xB1!~bob@user/bob.example PRIVMSG #chat "
          ":\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
          "\xD0\xBA\xD0\xB0\xD0\xBA \xD0\xB4\xD0\xB5\xD0\xBB\xD0\xB0? "
          "\xC2\xAB\xD0\xB2\xD1\x81\xD1\x91 \xD1\x85\xD0\xBE\xD1\x80"
          "\xD0\xBE\xD1\x88\xD0\xBE\xC2\xBB \xF0\x9F\x99\x82 \"ok\"",
          e)) {
    state.SkipWithError("parse failed");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto ec = e.MarshalJSON(out);
    benchmark::DoNotOptimize(ec);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MarshalNonAscii);

// The documents of flood events one after another, as quillet writes them
// under the end-to-end flood: each event differs from the one before (its
// text's length, its tags), so the writer's branches are not learned, and
// there are more events than fit in the first-level cache.
void BM_MarshalFlood(benchmark::State& state) {
  bench::FloodSettings settings;
  settings.mixed = true;
  bench::FloodGenerator flood(settings);
  std::vector<irc::Event> events(4096);
  std::string lines;
  for (irc::Event& e : events) {
    lines.clear();
    flood.Append(lines);
    lines.resize(lines.size() - 2);
    if (irc::ParsePacket(lines, e)) {
      state.SkipWithError("parse failed");
      return;
    }
    e.RenderTags["prefixedNick"] = e.Nick;
  }
  std::string out;
  std::int64_t bytes = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    auto ec = events[i].MarshalIndentedJSON(out);
    i = (i + 1) % events.size();
    benchmark::DoNotOptimize(ec);
    benchmark::DoNotOptimize(out.data());
    bytes += static_cast<std::int64_t>(out.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MarshalFlood);

// The floor for writing the document: as many bytes as its indented JSON,
// appended to a string that keeps its capacity.
void BM_AppendDocument(benchmark::State& state) {
  irc::Event e;
  std::string document;
  if (!renderedEvent(e) || e.MarshalIndentedJSON(document)) {
    state.SkipWithError("marshal failed");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(document);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_AppendDocument);

// Appends the indented document of e, its time already written, as a
// writer that knows the document's shape would without escaping anything:
// each run of keys, punctuation and indentation, then each field's bytes.
void appendPieces(const irc::Event& e, std::string_view time,
                  std::string& out) {
  const auto list = [&](const auto& items, const auto& text) {
    if (items.empty()) {
      out.append("]");
      return;
    }
    const char* before = "\n        \"";
    for (const auto& item : items) {
      out.append(before).append(text(item));
      before = "\",\n        \"";
    }
    out.append("\"\n    ]");
  };
  const auto map = [&](const irc::StringMap& m) {
    if (m.empty()) {
      out.append("}");
      return;
    }
    const char* before = "\n        \"";
    for (const auto& [key, value] : m) {
      out.append(before).append(key).append("\": \"").append(value);
      before = "\",\n        \"";
    }
    out.append("\"\n    }");
  };
  out.append("{\n    \"name\": \"").append(e.Name());
  out.append("\",\n    \"kind\": \"").append(e.Kind());
  out.append("\",\n    \"verb\": \"").append(e.Verb());
  out.append("\",\n    \"time\": \"").append(time);
  out.append("\",\n    \"nick\": \"").append(e.Nick);
  out.append("\",\n    \"user\": \"").append(e.User);
  out.append("\",\n    \"host\": \"").append(e.Host);
  out.append("\",\n    \"args\": [");
  list(e.Args, [](const std::string& a) -> const std::string& { return a; });
  out.append(",\n    \"text\": \"").append(e.Text);
  out.append("\",\n    \"tags\": {");
  map(e.Tags);
  out.append(",\n    \"targets\": [");
  list(e.Targets(), [&](const irc::TargetPtr& t) { return e.TargetID(*t); });
  out.append(",\n    \"renderTags\": {");
  map(e.RenderTags);
  out.append("\n}");
}

// The floor for any writer that builds the document from the event's
// fields: the same document assembled from its pieces, appended one by one
// to a string that keeps its capacity, with nothing escaped, the time
// already formatted and no checks beyond the appends' own.
void BM_AssembleDocument(benchmark::State& state) {
  irc::Event e;
  std::string document;
  std::string time;
  if (!renderedEvent(e) || e.MarshalIndentedJSON(document) ||
      irc::FormatRFC3339(e.Time, time)) {
    state.SkipWithError("marshal failed");
    return;
  }
  std::string out;
  out.reserve(4096);
  appendPieces(e, time, out);
  if (out != document) {
    state.SkipWithError("the pieces do not make the document");
    return;
  }
  for (auto _ : state) {
    out.clear();
    appendPieces(e, time, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_AssembleDocument);

// Prints as usual and keeps the CPU time per iteration of every run, so
// the ratios to the floors can follow the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A reporter handed to RunSpecifiedBenchmarks does not follow
  // --benchmark_color; colours go to a terminal only.
  RatioReporter()
      : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular
                                                     : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double t = run.GetAdjustedCPUTime();
      auto [it, added] = times.emplace(run.benchmark_name(), t);
      if (!added && t < it->second) it->second = t;
    }
  }

  // Without a target (0) the ratio is printed for information.
  void PrintRatio(const char* what, const std::string& measured,
                  const std::string& floor, double target) const {
    auto m = times.find(measured);
    auto f = times.find(floor);
    if (m == times.end() || f == times.end() || f->second <= 0) return;
    const double ratio = m->second / f->second;
    if (target <= 0) {
      std::printf("%-48s %6.2fx\n", what, ratio);
      return;
    }
    std::printf("%-48s %6.2fx  (target <= %.0fx: %s)\n", what, ratio, target,
                ratio <= target ? "met" : "not met");
  }

 private:
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.PrintRatio("ParsePacket(tagged PRIVMSG) / copy of the line",
                      "BM_ParsePacket/tagged_privmsg", "BM_CopyLine", 3);
  reporter.PrintRatio("ParsePacket into a reused event / copy",
                      "BM_ParsePacketReused", "BM_CopyLine", 3);
  reporter.PrintRatio("ParsePacket into a reused event / its fields copied",
                      "BM_ParsePacketReused", "BM_FillFields", 0);
  reporter.PrintRatio("fields copied / copy of the line", "BM_FillFields",
                      "BM_CopyLine", 0);
  reporter.PrintRatio("indented JSON / append of as many bytes",
                      "BM_Marshal/indented", "BM_AppendDocument", 2);
  reporter.PrintRatio("indented JSON / its pieces appended one by one",
                      "BM_Marshal/indented", "BM_AssembleDocument", 0);
  reporter.PrintRatio("its pieces appended / append of as many bytes",
                      "BM_AssembleDocument", "BM_AppendDocument", 0);
  benchmark::Shutdown();
  return 0;
}
