/*
 * Checks the conversion of timestamps to and from RFC 3339 text, the year of a stamp in its own
 * zone, and the reading of the current time. Most tests are tables that pair a nanosecond count
 * since the Unix epoch and an offset in seconds with the expected text, and run the formatter or
 * the parser over each row. Further tests repeat calls in varied order on one thread, since a
 * result must not depend on the call before it. The expected values are written out or worked out
 * by separate arithmetic, so formatter and parser are not merely checked against each other.
 */
#include "irc/time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "irc/error.hpp"
#include "support/env.hpp"

namespace irc {
namespace {

using std::chrono::nanoseconds;

// The count is UTC and the offset is not added to it; the offset only changes how the instant is
// written. At(0, 3600) is still the epoch, shown as 01:00:00+01:00.
Timestamp At(std::int64_t ns, std::int32_t offset) {
  return Timestamp{Timestamp::Point{nanoseconds{ns}}, offset};
}

// Nanoseconds in a second. It is 64 bits wide because products such as kDec20 * kSec, about
// 1.8e18, must fit; the limit is about 9.2e18.
constexpr std::int64_t kSec = 1000000000;
// 2026-12-20T10:00:00Z
constexpr std::int64_t kDec20 = 1797760800;

// The offset is in seconds, positive east of UTC: 20700 is +05:45 and -19800 is -05:30.
struct FormatRow {
  std::int64_t ns;
  std::int32_t offset;
  std::string text;
};

TEST(TimeTest, FormatsFractionsAndOffsets) {
  // Negative counts round down to the second before: -kSec / 2 is half a second before the epoch,
  // so it reads 23:59:59.5 of the previous day and not a negative fraction.
  const FormatRow rows[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {61 * kSec + kSec / 2, 0, "1970-01-01T00:01:01.5Z"},
      {1, 0, "1970-01-01T00:00:00.000000001Z"},
      {123456789, 0, "1970-01-01T00:00:00.123456789Z"},
      {120000000, 0, "1970-01-01T00:00:00.12Z"},
      {-kSec / 2, 0, "1969-12-31T23:59:59.5Z"},
      {0, 3600, "1970-01-01T01:00:00+01:00"},
      {0, -(5 * 3600 + 30 * 60), "1969-12-31T18:30:00-05:30"},
      {kDec20 * kSec, 20700, "2026-12-20T15:45:00+05:45"},
      {kDec20 * kSec + 7000, 0, "2026-12-20T10:00:00.000007Z"},
      // Leap day.
      {(kDec20 - std::int64_t{295} * 86400) * kSec, 0, "2026-02-28T10:00:00Z"},
      {951782400 * kSec, 0, "2000-02-29T00:00:00Z"},
      // An offset below a minute is not zero, so it is not written as Z.
      {0, 30, "1970-01-01T00:00:30+00:00"},
  };
  for (const auto& r : rows) {
    // The text already in the string must survive, which shows that the formatter appends instead
    // of replacing.
    std::string out = ">";
    // The returned value tests false on success.
    EXPECT_FALSE(FormatRFC3339(At(r.ns, r.offset), out));
    EXPECT_EQ(out, ">" + r.text);
  }
}

// The same seconds again and again, interleaved, with other fractions and
// offsets: what is remembered of a second never leaks into another.
TEST(TimeTest, FormatsInterleavedSecondsAlike) {
  // Rows share a second but differ in fraction or offset, such as the three at kDec20, and are
  // kept apart by rows of other seconds.
  const FormatRow rows[] = {
      {kDec20 * kSec + 5, 0, "2026-12-20T10:00:00.000000005Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {kDec20 * kSec, 3600, "2026-12-20T11:00:00+01:00"},
      {kDec20 * kSec + kSec / 4, 0, "2026-12-20T10:00:00.25Z"},
      {kSec / 2, 0, "1970-01-01T00:00:00.5Z"},
      {kDec20 * kSec + kSec, 0, "2026-12-20T10:00:01Z"},
      {kDec20 * kSec, 0, "2026-12-20T10:00:00Z"},
      {0, -60, "1969-12-31T23:59:00-00:01"},
  };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      // Odd rounds run backwards, so a row is also formatted after the one that follows it in the
      // table. At each turn the same row comes up twice in a row.
      const FormatRow& r = rows[round % 2 == 0 ? i : std::size(rows) - 1 - i];
      std::string out;
      EXPECT_FALSE(FormatRFC3339(At(r.ns, r.offset), out));
      EXPECT_EQ(out, r.text) << "round " << round;
    }
  }
}

struct ParseRow {
  std::string text;
  std::int64_t ns;
  std::int32_t offset;
};

// Every place of the last digit kept, each digit at each place, and the
// ends of the range: the fraction is the nine digits of the nanoseconds
// without their trailing zeros.
TEST(TimeTest, FormatsEveryFraction) {
  // These have zeros inside, in front or at the end: 10203040 must give .01020304, losing only the
  // last zero.
  std::vector<std::int64_t> fractions = {1,         999999999, 100000001,
                                         123456780, 900000000, 10203040};
  // Place runs from 1 to 100000000. For place 100 and digit 3 this adds 300, 999999700 and 301, so
  // there are runs of zeros, runs of nines and a last digit far from the others. All values stay
  // between 1 and 999999999.
  for (std::int64_t place = 1; place < kSec; place *= 10) {
    for (std::int64_t digit = 1; digit <= 9; ++digit) {
      fractions.push_back(digit * place);
      fractions.push_back(kSec - digit * place);
      fractions.push_back(digit * place + 1);
    }
  }
  // A xorshift generator with a fixed, nonzero start: the values are the same in every run, so a
  // failure can be repeated.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    fractions.push_back(static_cast<std::int64_t>(x % kSec));
  }
  for (const std::int64_t nanos : fractions) {
    std::string want = "2026-12-20T10:00:00";
    // A zero fraction has neither point nor digits. Otherwise at least one digit is not zero, so
    // the trimming below stops before it reaches the point.
    if (nanos != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
      want += buf;
      while (want.back() == '0') want.pop_back();
    }
    std::string out;
    EXPECT_FALSE(FormatRFC3339(At(kDec20 * kSec + nanos, 0), out));
    ASSERT_EQ(out, want + "Z") << nanos;
    // Before the epoch the fraction counts up from the second before.
    out.clear();
    EXPECT_FALSE(FormatRFC3339(At(-kSec + nanos, 0), out));
    // The first 19 characters are the date and time, so substr(19) is the fraction with its point,
    // or empty when there is none. For 500000000 the count is -500000000 and the text ends in
    // 23:59:59.5Z.
    ASSERT_EQ(out, "1969-12-31T23:59:59" + want.substr(19) + "Z") << nanos;
  }
}

// The first and last instants a stamp can hold, in and out of a zone.
TEST(TimeTest, FormatsTheEndsOfTheRange) {
  // In the rows with an offset, local time lies beyond what 64-bit nanoseconds can hold, so adding
  // the offset to the count itself would overflow.
  const FormatRow rows[] = {
      {std::numeric_limits<std::int64_t>::min(), 0,
       "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<std::int64_t>::min(), -3600,
       "1677-09-20T23:12:43.145224192-01:00"},
      {std::numeric_limits<std::int64_t>::max(), 0,
       "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<std::int64_t>::max(), 3600,
       "2262-04-12T00:47:16.854775807+01:00"},
  };
  for (const auto& r : rows) {
    std::string out;
    EXPECT_FALSE(FormatRFC3339(At(r.ns, r.offset), out));
    EXPECT_EQ(out, r.text);
    EXPECT_EQ(LocalYear(At(r.ns, r.offset)),
              r.text.substr(0, 4) == "1677" ? 1677 : 2262);
  }
}

TEST(TimeTest, ParsesValidStampsKeepingTheOffset) {
  // Local time minus the offset gives UTC: 11:30 at +01:30 is 10:00Z with offset 5400. Trailing
  // zeros in a fraction are accepted, and +00:00 yields the same offset as Z.
  const ParseRow rows[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-20T10:00:00.000Z", kDec20 * kSec, 0},
      {"2026-12-20T10:00:00.5Z", kDec20 * kSec + kSec / 2, 0},
      {"2026-12-20T10:00:00.123456789Z", kDec20 * kSec + 123456789, 0},
      {"2026-12-20T11:30:00+01:30", kDec20 * kSec, 5400},
      {"2026-12-20T00:00:00-10:00", kDec20 * kSec, -36000},
      {"2026-12-20T10:00:00+00:00", kDec20 * kSec, 0},
      {"2000-02-29T00:00:00Z", 951782400 * kSec, 0},
      {"2024-02-29T23:59:59Z", 1709251199 * kSec, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"2026-12-20T10:00:00+23:59", (kDec20 - (23 * 3600 + 59 * 60)) * kSec,
       23 * 3600 + 59 * 60},
  };
  for (const auto& r : rows) {
    const auto t = ParseRFC3339(r.text);
    ASSERT_TRUE(t.has_value()) << r.text;
    EXPECT_EQ(t->utc.time_since_epoch().count(), r.ns) << r.text;
    EXPECT_EQ(t->offsetSeconds, r.offset) << r.text;
  }
}

// A fraction of every length from one digit to nine counts as that many
// tenths, hundredths, ... of a second.
TEST(TimeTest, ParsesFractionsOfEveryLength) {
  // The value of the last digit in nanoseconds: one digit, .7, is 700000000, and nine digits,
  // .000000007, is 7.
  std::int64_t scale = 100000000;
  for (int digits = 1; digits <= 9; ++digits, scale /= 10) {
    const std::string text =
        "2026-12-20T10:00:00." + std::string(digits - 1, '0') + "7Z";
    const auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->utc.time_since_epoch().count(), kDec20 * kSec + 7 * scale)
        << text;
  }
}

// Fractions of every length, of every digit, ended by what may follow them,
// with the same second parsed just before and with another.
TEST(TimeTest, FractionsWhateverFollowsThem) {
  // Ten digits each, one more than a fraction may have, so the longest prefix must be refused.
  const std::string digitRuns[] = {"1234567890", "9876543210", "0000000009"};
  // The characters / and : sit right before and after the digits in ASCII, which catches a range
  // check that is off by one; \xff is negative where char is signed.
  const std::string junk[] = {"", "/", ":", "a", "\xff", " ", "."};
  struct Zone {
    std::string text;
    bool valid;
    std::int32_t offset;
  };
  const Zone zones[] = {{"Z", true, 0},        {"+01:30", true, 5400},
                        {"-00:01", true, -60}, {"", false, 0},
                        {"+0130", false, 0},   {"Z0", false, 0}};
  for (const std::string& run : digitRuns) {
    for (std::size_t n = 0; n <= run.size(); ++n) {
      const std::string fraction = run.substr(0, n);
      std::int64_t nanos = fraction.empty() ? 0 : std::stoll(fraction);
      // Pads on the right to nine digits: "123" becomes 123000000.
      for (std::size_t i = n; i < 9; ++i) nanos *= 10;
      for (const std::string& j : junk) {
        for (const Zone& z : zones) {
          // The first stamp shares its second with the one under test, the second does not.
          for (const char* before :
               {"2026-12-20T10:00:00Z", "2026-12-20T10:00:01Z"}) {
            const std::string text =
                "2026-12-20T10:00:00." + fraction + j + z.text;
            (void)ParseRFC3339(before);
            const auto t = ParseRFC3339(text);
            // A bare point, a tenth digit, anything between fraction and zone, or a missing or
            // malformed zone makes the stamp invalid.
            const bool valid = n >= 1 && n <= 9 && j.empty() && z.valid;
            ASSERT_EQ(t.has_value(), valid) << before << " then " << text;
            if (!valid) continue;
            EXPECT_EQ(t->utc.time_since_epoch().count(),
                      (kDec20 - z.offset) * kSec + nanos)
                << text;
            EXPECT_EQ(t->offsetSeconds, z.offset) << text;
          }
        }
      }
    }
  }
}

TEST(TimeTest, RejectsMalformedStamps) {
  // Most rows break one rule of an otherwise good stamp. 1900 is no leap year, being divisible by
  // 100 but not by 400; second 60 is refused; "+026" has the right width but a sign in place of a
  // digit. The last two are well formed, but 64-bit nanoseconds only reach from 1677 to 2262.
  const std::string rows[] = {
      "",
      "2026-12-20",
      "2026-12-20T10:00:00",
      "2026-12-20t10:00:00Z",
      "2026-12-20 10:00:00Z",
      "2026-12-20T10:00:00z",
      "2026-12-20T10:00:00.Z",
      "2026-12-20T10:00:00.1234567891Z",
      "2026-12-20T10:00:00+0100",
      "2026-12-20T10:00:00+01",
      "2026-12-20T10:00:00+24:00",
      "2026-12-20T10:00:00+01:60",
      "2026-12-20T10:00:00ZZ",
      "2026-12-20T10:00:00Z ",
      "2026-13-20T10:00:00Z",
      "2026-00-20T10:00:00Z",
      "2026-12-00T10:00:00Z",
      "2026-12-32T10:00:00Z",
      "2026-04-31T10:00:00Z",
      "2026-02-29T10:00:00Z",
      "1900-02-29T10:00:00Z",
      "2026-12-20T24:00:00Z",
      "2026-12-20T10:60:00Z",
      "2026-12-20T10:00:60Z",
      "26-12-20T10:00:00Z",
      "2026-1-20T10:00:00Z",
      "2026-12-20T1:00:00Z",
      "+026-12-20T10:00:00Z",
      "2026-12-20T10:00:0aZ",
      // Outside the nanosecond time line.
      "1500-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const auto& r : rows) {
    EXPECT_FALSE(ParseRFC3339(r).has_value()) << r;
  }
}

// A stamp parses alike whatever stamp the thread parsed before it, above
// all one of the same minute.
TEST(TimeTest, ParsesAStampAlikeAfterAnyOther) {
  // Some of these are malformed themselves, several only after a good date and minute, so a failed
  // parse must leave nothing behind either.
  const std::string before[] = {
      "2026-12-20T10:00:00Z",     "2026-12-20T10:00:59.5Z",
      "2026-12-20T10:00:60Z",     "2026-12-20T10:00:0aZ",
      "2026-12-20T10:00:",        "2026-12-20T11:30:00+01:30",
      "2026-02-29T10:00:00Z",     "2026-12-20T10:01:00Z",
      "1969-12-31T23:59:59.999Z", "2026-12-20T10:00:00+24:00",
  };
  // The offset can move UTC into another minute than the text shows: 10:00:59+00:01 is one second
  // before kDec20, and 10:01:00-00:01 is 120 seconds after it.
  const ParseRow valid[] = {
      {"2026-12-20T10:00:00Z", kDec20 * kSec, 0},
      {"2026-12-20T10:00:01.25Z", kDec20 * kSec + kSec + kSec / 4, 0},
      {"2026-12-20T10:00:59+00:01", (kDec20 + 59 - 60) * kSec, 60},
      {"2026-12-20T11:30:00+01:30", kDec20 * kSec, 5400},
      {"2026-12-20T10:01:00-00:01", (kDec20 + 120) * kSec, -60},
  };
  // Many share their minute with good stamps above, and must be refused even right after one of
  // those was accepted.
  const std::string malformed[] = {
      "2026-12-20T10:00:60Z",      "2026-12-20T10:00:0aZ",
      "2026-12-20T10:00:00",       "2026-12-20T10:00:00z",
      "2026-12-20T10:00:00+24:00", "2026-02-29T10:00:00Z",
      "2026-12-20T10:00:00Z ",
  };
  for (const auto& b : before) {
    for (const auto& r : valid) {
      (void)ParseRFC3339(b);
      const auto t = ParseRFC3339(r.text);
      ASSERT_TRUE(t.has_value()) << b << " then " << r.text;
      EXPECT_EQ(t->utc.time_since_epoch().count(), r.ns)
          << b << " then " << r.text;
      EXPECT_EQ(t->offsetSeconds, r.offset) << b << " then " << r.text;
    }
    for (const auto& m : malformed) {
      (void)ParseRFC3339(b);
      EXPECT_FALSE(ParseRFC3339(m).has_value()) << b << " then " << m;
    }
  }
}

TEST(TimeTest, FormatOfParsedStampGivesItBack) {
  // Only stamps already in the formatter's own form come back unchanged: a fraction without
  // trailing zeros, and Z for a zero offset. "+00:00" would return as Z.
  for (const char* s : {"2026-12-20T11:30:00.25+01:30", "2026-12-20T10:00:00Z",
                        "2001-01-01T00:00:00.000000001-00:01"}) {
    const auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    std::string out;
    EXPECT_FALSE(FormatRFC3339(*t, out));
    EXPECT_EQ(out, s);
  }
}

TEST(TimeTest, LocalYearUsesTheOffset) {
  EXPECT_EQ(LocalYear(At(0, 0)), 1970);
  // One second west of UTC is enough to fall back into the previous year.
  EXPECT_EQ(LocalYear(At(0, -1)), 1969);
  // 2026-12-31T23:00:00Z is already 2027 one hour east.
  EXPECT_EQ(LocalYear(At(1798758000 * kSec, 0)), 2026);
  EXPECT_EQ(LocalYear(At(1798758000 * kSec, 3600)), 2027);
}

TEST(TimeTest, NowCarriesTheLocalZoneOffset) {
  std::chrono::system_clock::time_point before;
  std::chrono::system_clock::time_point after;
  Timestamp t;
  {
    // POSIX zone strings count west as positive, so XXX-2 is two hours east of UTC, or 7200
    // seconds.
    const test::ScopedEnv tz("TZ", "XXX-2");
    // Makes the C library take up the changed TZ before the time is read.
    tzset();
    before = std::chrono::system_clock::now();
    // Read between two readings of the system clock, which bound the instant without a guessed
    // tolerance.
    t = Timestamp::Now();
    after = std::chrono::system_clock::now();
  }
  // Reads TZ again once the block has ended, so that the zone set there does not linger in the C
  // library for later tests.
  tzset();
  EXPECT_EQ(t.offsetSeconds, 7200);
  EXPECT_GE(t.utc, before);
  EXPECT_LE(t.utc, after);
}

}  // namespace
}  // namespace irc
