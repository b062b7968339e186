#include "internal/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace irc::internal {
namespace {

std::vector<std::string> FeedAll(LineReader& r,
                                 const std::vector<std::string_view>& chunks) {
  std::vector<std::string> lines;
  for (auto c : chunks) {
    r.Feed(c);
    while (auto line = r.Next()) lines.emplace_back(*line);
  }
  return lines;
}

std::vector<std::string> Split(std::string_view in, std::size_t at,
                               std::size_t maxLine) {
  LineReader r(maxLine);
  return FeedAll(r, {in.substr(0, at), in.substr(at)});
}

TEST(LineReaderTest, RemovesEveryCarriageReturnAndKeepsTheTail) {
  LineReader r;
  const auto lines = FeedAll(r, {"PING a\r\n\r\nx\ry\r\n\n\r\r\nrest"});
  EXPECT_EQ(lines, (std::vector<std::string>{"PING a", "", "xy", "", ""}));
  EXPECT_EQ(r.Pending(), 4u);
  EXPECT_FALSE(r.Next());
  r.Feed("\r!\n");
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.Next());
}

TEST(LineReaderTest, SameLinesAtEverySplitPosition) {
  const std::string in =
      ":srv 001 me :hi\r\nPING\r:x\r\n\r\n\nab\r\rcd\nthis line is too "
      "long\nz\r\ntail";
  const std::vector<std::string> want = {
      ":srv 001 me :hi", "PING:x", "", "", "abcd", "z"};
  for (std::size_t at = 0; at <= in.size(); ++at) {
    EXPECT_EQ(Split(in, at, 15), want) << "split at " << at;
  }
  LineReader r(15);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back({&in[i], 1});
  EXPECT_EQ(FeedAll(r, bytes), want);
}

TEST(LineReaderTest, LinesJustBelowAtAndAboveTheLimit) {
  constexpr std::size_t kMax = 16;
  const std::string below(kMax - 1, 'b');
  const std::string at(kMax, 'a');
  const std::string above(kMax + 1, 'o');
  // Carriage returns do not count towards the length.
  const std::string in = below + "\r\n" + at + "\r\n" + above + "\n" + "\r" +
                         at + "\r\n" + above + above + "\r\nend\n";
  const std::vector<std::string> want = {below, at, at, "end"};
  for (std::size_t split = 0; split <= in.size(); ++split) {
    EXPECT_EQ(Split(in, split, kMax), want) << "split at " << split;
  }
}

TEST(LineReaderTest, EndlessLineKeepsMemoryBounded) {
  LineReader r;  // 1 MiB
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 2048; ++i) {  // 8 MiB without a line feed
    r.Feed(chunk);
    ASSERT_FALSE(r.Next());
    ASSERT_LE(r.Pending(), LineReader::kDefaultMaxLine + chunk.size());
  }
  r.Feed("xx\r\nok\r\n");
  EXPECT_EQ(r.Next(), std::optional<std::string_view>("ok"));
  EXPECT_FALSE(r.Next());
}

// A burst grows the buffer; the small reads that follow give it back, while
// reads as large as the burst's keep it.
TEST(LineReaderTest, GivesBackWhatABurstGrewOnceReadsAreSmall) {
  std::string burst;
  while (burst.size() < (std::size_t{64} << 10))
    burst += ":s 353 n = #c :a b c\r\n";
  struct Case {
    std::string next;
    bool small;
  };
  const Case cases[] = {{"PING :x\r\n", true}, {burst, false}};
  for (const Case& c : cases) {
    LineReader r;
    (void)FeedAll(r, {burst});
    ASSERT_GE(r.Held(), burst.size());
    const std::vector<std::string> lines = FeedAll(r, {c.next});
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(r.Pending(), 0u);
    if (c.small) {
      EXPECT_LE(r.Held(), LineReader::kKept);
    } else {
      EXPECT_GE(r.Held(), burst.size());
    }
  }
  // Not while part of a line waits.
  LineReader r;
  (void)FeedAll(r, {burst, "PING :x\r\nPI"});
  EXPECT_EQ(r.Pending(), 2u);
  EXPECT_EQ(FeedAll(r, {"NG\r\n"}), std::vector<std::string>{"PING"});
}

// Reads in place in chunks of at most chunk bytes (as the connection's
// reader does), taking every line after each.
std::vector<std::string> ReadInPlace(LineReader& r, std::string_view in,
                                     std::size_t chunk) {
  std::vector<std::string> lines;
  while (!in.empty()) {
    const std::span<char> room = r.Space(1, chunk);
    EXPECT_GE(room.size(), 1u);
    EXPECT_LE(room.size(), chunk);
    const std::size_t n = std::min(room.size(), in.size());
    std::memcpy(room.data(), in.data(), n);
    r.Commit(n);
    in.remove_prefix(n);
    while (auto line = r.Next()) lines.emplace_back(*line);
  }
  return lines;
}

// The lines read in place are those Feed gives, whatever the chunks,
// overlong lines and carriage returns included.
TEST(LineReaderTest, ReadingInPlaceGivesTheLinesOfFeed) {
  const std::string in = ":srv 001 me :hi\r\nPING\r:x\r\n\r\n\nab\r\rcd\n" +
                         std::string(40, 'l') + "\r\nshort\r\n" +
                         std::string(25, 'm') + "\r\nend\r\n";
  for (const std::size_t maxLine : {std::size_t{20}, std::size_t{1} << 20}) {
    LineReader fed(maxLine);
    const std::vector<std::string> want = FeedAll(fed, {in});
    for (std::size_t chunk = 1; chunk <= in.size(); ++chunk) {
      LineReader r(maxLine);
      EXPECT_EQ(ReadInPlace(r, in, chunk), want)
          << "chunks of " << chunk << ", lines up to " << maxLine;
      EXPECT_EQ(r.Pending(), 0u);
    }
  }
}

// Reading in place keeps one buffer of the read size, however small the
// reads, and gives back what a long line grew once reads are small again.
TEST(LineReaderTest, ReadingInPlaceKeepsItsReadSize) {
  constexpr std::size_t kRead = std::size_t{16} << 10;
  LineReader r;
  EXPECT_EQ(ReadInPlace(r, "PING :x\r\n", kRead),
            std::vector<std::string>{"PING :x"});
  EXPECT_EQ(r.Held(), kRead);
  const std::string longLine(3 * kRead, 'y');
  EXPECT_EQ(ReadInPlace(r, longLine + "\r\n", kRead),
            std::vector<std::string>{longLine});
  // Its last read was small.
  EXPECT_LE(r.Held(), kRead);
  EXPECT_EQ(ReadInPlace(r, "PING :y\r\n", kRead),
            std::vector<std::string>{"PING :y"});
  EXPECT_EQ(r.Held(), kRead);
  // Room after a waiting part of a line, without growing.
  const std::span<char> room = r.Space(kRead / 4, kRead);
  std::memcpy(room.data(), "PI", 2);
  r.Commit(2);
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.Space(kRead / 4, kRead).size(), kRead - 2);
  EXPECT_EQ(r.Held(), kRead);
}

// Asking for smaller reads gives back a larger buffer once nothing waits,
// never while part of a line does.
TEST(LineReaderTest, SmallerReadsGiveBackTheBufferWhenNothingWaits) {
  constexpr std::size_t kLarge = std::size_t{16} << 10;
  constexpr std::size_t kSmall = std::size_t{4} << 10;
  LineReader r;
  EXPECT_EQ(ReadInPlace(r, "PING :x\r\nPI", kLarge),
            std::vector<std::string>{"PING :x"});
  EXPECT_EQ(r.Held(), kLarge);
  EXPECT_EQ(r.Space(kSmall, kSmall).size(), kSmall);
  EXPECT_EQ(r.Held(), kLarge);
  EXPECT_EQ(ReadInPlace(r, "NG\r\n", kSmall), std::vector<std::string>{"PING"});
  EXPECT_EQ(r.Space(kSmall, kSmall).size(), kSmall);
  EXPECT_EQ(r.Held(), kSmall);
  EXPECT_EQ(ReadInPlace(r, "PING :y\r\n", kSmall),
            std::vector<std::string>{"PING :y"});
  EXPECT_EQ(r.Held(), kSmall);
}

TEST(LineReaderTest, LongLineUnderTheLimitAcrossManyChunks) {
  LineReader r;
  std::string line(300000, 'y');
  line[1234] = 'z';
  const std::string in = line + "\r\n";
  std::vector<std::string> got;
  for (std::size_t i = 0; i < in.size(); i += 4096) {
    r.Feed(std::string_view(in).substr(i, 4096));
    while (auto l = r.Next()) got.emplace_back(*l);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], line);
  EXPECT_EQ(r.Pending(), 0u);
}

// What a reader must give for in: its lines without carriage returns, those
// longer than maxLine left out, the bytes after the last line feed kept back.
std::vector<std::string> Model(std::string_view in, std::size_t maxLine) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : in) {
    if (c == '\r') continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.size() <= maxLine) lines.push_back(line);
    line.clear();
  }
  return lines;
}

// Random streams heavy in carriage returns (lone, doubled, before a line
// feed, ending a chunk), read in random chunks, by Feed and in place: the
// same lines as the model, and never more waiting than one line may hold.
TEST(LineReaderTest, RandomStreamsGiveTheModelsLines) {
  std::mt19937 rng(7);
  constexpr std::string_view kBytes = "ab \r\r\r\n\n:";
  for (int round = 0; round < 300; ++round) {
    std::string in;
    const std::size_t size = rng() % 400;
    for (std::size_t i = 0; i < size; ++i) {
      // Runs of one byte now and then, so that long lines and long runs of
      // carriage returns occur.
      const char c = kBytes[rng() % kBytes.size()];
      in.append(rng() % 8 == 0 ? rng() % 40 : 1, c);
    }
    const std::size_t maxLine = std::size_t{1} << (rng() % 7);
    const std::vector<std::string> want = Model(in, maxLine);
    LineReader fed(maxLine);
    LineReader inPlace(maxLine);
    std::vector<std::string> gotFed;
    std::vector<std::string> gotInPlace;
    std::string_view rest = in;
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 70, rest.size());
      fed.Feed(rest.substr(0, n));
      while (auto line = fed.Next()) gotFed.emplace_back(*line);
      ASSERT_LE(fed.Pending(), maxLine) << "round " << round;
      const std::span<char> room = inPlace.Space(n, n);
      ASSERT_GE(room.size(), n);
      std::memcpy(room.data(), rest.data(), n);
      inPlace.Commit(n);
      while (auto line = inPlace.Next()) gotInPlace.emplace_back(*line);
      ASSERT_LE(inPlace.Pending(), maxLine) << "round " << round;
      rest.remove_prefix(n);
    }
    ASSERT_EQ(gotFed, want) << "round " << round << ", lines up to " << maxLine;
    ASSERT_EQ(gotInPlace, want)
        << "round " << round << ", lines up to " << maxLine;
    for (std::size_t at = 0; at <= in.size(); at += 1 + in.size() / 40) {
      ASSERT_EQ(Split(in, at, maxLine), want)
          << "round " << round << ", split at " << at;
    }
  }
}

// Carriage returns do not count towards the limit, nor towards the memory
// bound of a line that never ends.
TEST(LineReaderTest, CarriageReturnsNeitherLengthenNorBloatALine) {
  constexpr std::size_t kMax = 1000;
  std::string line;
  for (std::size_t i = 0; i < kMax; ++i) line += "\r\rx";
  LineReader r(kMax);
  std::vector<std::string> got;
  const std::string in = line + "\r\n";
  for (std::size_t i = 0; i < in.size(); i += 700) {
    r.Feed(std::string_view(in).substr(i, 700));
    while (auto l = r.Next()) got.emplace_back(*l);
  }
  EXPECT_EQ(got, std::vector<std::string>{std::string(kMax, 'x')});

  LineReader endless;  // 1 MiB
  const std::string chunk = [] {
    std::string c;
    while (c.size() < 4096) c += "x\r\r\r";
    return c;
  }();
  for (int i = 0; i < 4096; ++i) {  // 4 MiB of x
    endless.Feed(chunk);
    ASSERT_FALSE(endless.Next());
    ASSERT_LE(endless.Pending(), LineReader::kDefaultMaxLine);
  }
  endless.Feed("\r\nok\r\n");
  EXPECT_EQ(endless.Next(), std::optional<std::string_view>("ok"));
  EXPECT_FALSE(endless.Next());
}

}  // namespace
}  // namespace irc::internal
