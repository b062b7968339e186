#include "irc/time.hpp"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/rfc3339.hpp"
#include "irc/error.hpp"

namespace irc {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1000000000;

// The whole seconds of t and the nanoseconds past them (0 to 10^9 - 1), in
// integers: converting the seconds back to nanoseconds overflows at the
// start of the range.
struct Seconds {
  std::int64_t secs;
  std::int64_t nanos;
};

Seconds SplitSeconds(const Timestamp& t) {
  const std::int64_t ns = t.utc.time_since_epoch().count();
  Seconds s{ns / kNanosPerSecond, ns % kNanosPerSecond};
  if (s.nanos < 0) {
    s.nanos += kNanosPerSecond;
    --s.secs;
  }
  return s;
}

struct LocalParts {
  std::chrono::year_month_day date;
  std::int64_t secondOfDay;
};

// Works in whole seconds so that adding the offset cannot overflow the
// nanosecond count near the ends of its range.
LocalParts Split(const Timestamp& t) {
  const std::int64_t local = SplitSeconds(t).secs + t.offsetSeconds;
  std::int64_t day = local / 86400;
  std::int64_t sod = local % 86400;
  if (sod < 0) {
    sod += 86400;
    --day;
  }
  const std::chrono::sys_days d{days{day}};
  return {std::chrono::year_month_day{d}, sod};
}

// Reads exactly n decimal digits at s[pos].
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::Now() {
  const auto now = Clock::now();
  const time_t secs = Clock::to_time_t(now);
  // localtime_r takes a process-wide lock and walks the zone's rules, which
  // costs more than the rest of parsing a line. The offset only changes at a
  // whole second, or when the program switches zones with tzset (which
  // changes these globals), so each thread keeps the last answer.
  struct Cached {
    time_t secs = -1;
    long zone = 0;
    const char* names[2] = {nullptr, nullptr};
    std::int32_t offset = 0;
  };
  thread_local Cached cached;
  if (secs != cached.secs || ::timezone != cached.zone ||
      ::tzname[0] != cached.names[0] || ::tzname[1] != cached.names[1]) {
    struct tm local {};
    std::int32_t offset = 0;
    if (localtime_r(&secs, &local) != nullptr) {
      offset = static_cast<std::int32_t>(local.tm_gmtoff);
    }
    cached = {secs, ::timezone, {::tzname[0], ::tzname[1]}, offset};
  }
  return {std::chrono::time_point_cast<nanoseconds>(now), cached.offset};
}

std::int64_t LocalYear(const Timestamp& t) {
  return static_cast<int>(Split(t).date.year());
}

namespace {

// At least width digits, more when v needs them.
void PutDigits(char*& w, std::int64_t v, int width) {
  int n = 1;
  for (std::int64_t rest = v / 10; rest > 0; rest /= 10) ++n;
  n = std::max(n, width);
  for (int i = n - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  w += n;
}

// What each thread remembers of a second it wrote: events come in runs
// within the same second, so the date, time of day and zone are written
// once per second, and only the fraction for each event.
struct Second {
  std::int64_t utc = std::numeric_limits<std::int64_t>::min();
  std::int32_t offset = 0;
  bool inRange = false;
  std::uint8_t zoneLen = 0;
  // YYYY-MM-DDTHH:MM:SS, always of this length within the years 0..9999.
  static constexpr std::size_t kDateLen = 19;
  char date[kDateLen] = {};
  char zone[8] = {};
};

void Fill(Second& s, const Timestamp& t, std::int64_t utc) {
  const LocalParts p = Split(t);
  const int year = static_cast<int>(p.date.year());
  s.utc = utc;
  s.offset = t.offsetSeconds;
  s.inRange = year >= 0 && year <= 9999;
  if (!s.inRange) return;
  char* w = s.date;
  PutDigits(w, year, 4);
  *w++ = '-';
  PutDigits(w, static_cast<unsigned>(p.date.month()), 2);
  *w++ = '-';
  PutDigits(w, static_cast<unsigned>(p.date.day()), 2);
  *w++ = 'T';
  PutDigits(w, p.secondOfDay / 3600, 2);
  *w++ = ':';
  PutDigits(w, p.secondOfDay / 60 % 60, 2);
  *w++ = ':';
  PutDigits(w, p.secondOfDay % 60, 2);
  w = s.zone;
  if (t.offsetSeconds == 0) {
    *w++ = 'Z';
  } else {
    // Seconds of an offset are not representable and are dropped.
    std::int64_t minutes = t.offsetSeconds / 60;
    *w++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    PutDigits(w, minutes / 60, 2);
    *w++ = ':';
    PutDigits(w, minutes % 60, 2);
  }
  s.zoneLen = static_cast<std::uint8_t>(w - s.zone);
}

// The eight decimal digits of v (below 10^8) as byte values 0 to 9, the
// first digit in the lowest byte: each step splits every lane of the word
// in two with a multiplication by a reciprocal, exact for these ranges.
std::uint64_t EightDigits(std::uint32_t v) {
  const std::uint64_t halves = v / 10000 | std::uint64_t{v % 10000} << 32;
  const std::uint64_t hundreds = (halves * 10486 >> 20) & 0x0000007F0000007FULL;
  const std::uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
  const std::uint64_t tens = (pairs * 103 >> 10) & 0x000F000F000F000FULL;
  return tens | (pairs - tens * 10) << 8;
}

// The point and up to nine digits of nanos (1 to 10^9 - 1), without the
// trailing zeros. Writes 10 bytes whatever the length.
char* PutFraction(char* w, std::uint32_t nanos) {
  w[0] = '.';
  w[1] = static_cast<char>('0' + nanos / 100000000);
  const std::uint64_t rest = EightDigits(nanos % 100000000);
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t text = rest | 0x3030303030303030ULL;
    std::memcpy(w + 2, &text, sizeof text);
    if (rest == 0) return w + 2;
    // The highest non-zero byte is the last digit kept.
    return w + 3 + (63 - __builtin_clzll(rest)) / 8;
  } else {
    char* end = w + 2;
    for (int i = 0; i < 8; ++i) {
      const auto d = static_cast<unsigned>(rest >> (8 * i) & 0xFF);
      w[2 + i] = static_cast<char>('0' + d);
      if (d != 0) end = w + 3 + i;
    }
    return end;
  }
}

// The last two seconds written: the server's clock and the local one,
// when only some lines carry the server's time.
struct RecentSeconds {
  Second seconds[2];
  std::size_t older = 0;
};

// Written out of line, so that the common case (a second already written)
// needs no registers saved.
[[gnu::noinline]] const Second& Remember(RecentSeconds& recent,
                                         const Timestamp& t, std::int64_t utc) {
  Second& s = recent.seconds[recent.older];
  recent.older = 1 - recent.older;
  Fill(s, t, utc);
  return s;
}

}  // namespace

namespace internal {

char* PutRFC3339(char* p, const Timestamp& t) {
  thread_local RecentSeconds recent;
  RecentSeconds& r = recent;
  const auto [utc, nanos] = SplitSeconds(t);
  const Second* last = &r.seconds[0];
  if (last->utc != utc || last->offset != t.offsetSeconds) {
    last = &r.seconds[1];
    if (last->utc != utc || last->offset != t.offsetSeconds) {
      last = &Remember(r, t, utc);
    }
  }
  if (!last->inRange) return nullptr;
  std::memcpy(p, last->date, Second::kDateLen);
  p += Second::kDateLen;
  if (nanos != 0) p = PutFraction(p, static_cast<std::uint32_t>(nanos));
  std::memcpy(p, last->zone, sizeof last->zone);
  return p + last->zoneLen;
}

}  // namespace internal

std::error_code FormatRFC3339(const Timestamp& t, std::string& out) {
  char buf[internal::kRFC3339Room];
  const char* end = internal::PutRFC3339(buf, t);
  if (end == nullptr) return make_error_code(Errc::kTimeOutOfRange);
  out.append(buf, static_cast<std::size_t>(end - buf));
  return {};
}

namespace {

template <typename Word>
Word LoadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The 19 bytes of a and b are equal; inline, as three words that overlap.
bool SameSecond(const char* a, const char* b) {
  using W = std::uint64_t;
  return ((LoadWord<W>(a) ^ LoadWord<W>(b)) |
          (LoadWord<W>(a + 8) ^ LoadWord<W>(b + 8)) |
          (LoadWord<W>(a + 11) ^ LoadWord<W>(b + 11))) == 0;
}

// The digits that begin the 8 bytes of w (the first byte lowest), at most 8,
// and their value. Bytes after the first that is not a digit do not matter.
struct LeadingDigits {
  int count;
  std::uint32_t value;
};

LeadingDigits ReadLeadingDigits(std::uint64_t w) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
  // A byte is a digit when its high half is 3 both as it is and with 6
  // added; a carry out of a byte that is no digit only reaches later bytes.
  const std::uint64_t other =
      ((w & kHigh) ^ kZeros) | (((w + 0x0606060606060606ULL) & kHigh) ^ kZeros);
  const int count = other == 0 ? 8 : __builtin_ctzll(other) / 8;
  if (count == 0) return {0, 0};
  // The digits moved to the end of an 8-digit number, zeros before them.
  std::uint64_t v = (w - kZeros) << (8 * (8 - count));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return {count, static_cast<std::uint32_t>(v)};
}

// YYYY-MM-DDTHH:MM:SS comes again and again: a server stamps its lines as
// it sends them, so each thread keeps the last one and the seconds it
// counts.
struct SecondText {
  static constexpr std::size_t kLength = 19;
  char text[kLength] = {};
  std::int64_t secs = 0;
  bool valid = false;
};

// The seconds of the first 19 bytes of s (at least 20), remembered in last;
// false when they are no date and time.
[[gnu::noinline]] bool ReadSecond(std::string_view s, SecondText& last) {
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, second)) {
    return false;
  }
  const std::chrono::year_month_day date{
      std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
      std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  last.secs = std::chrono::sys_days{date}.time_since_epoch().count() * 86400 +
              std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  std::memcpy(last.text, s.data(), SecondText::kLength);
  last.valid = true;
  return true;
}

}  // namespace

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  thread_local SecondText last;
  SecondText& known = last;
  if (s.size() < 20) return std::nullopt;
  if (!(known.valid && SameSecond(s.data(), known.text)) &&
      !ReadSecond(s, known)) {
    return std::nullopt;
  }
  const std::int64_t wholeSecs = known.secs;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Up to 8 digits at once, from the 8 bytes after the point or, on a
      // shorter stamp, from its last 8 bytes moved down.
      const std::size_t left = s.size() - pos;
      if (left == 0) return std::nullopt;
      const std::uint64_t w =
          left >= 8 ? LoadWord<std::uint64_t>(s.data() + pos)
                    : LoadWord<std::uint64_t>(s.data() + s.size() - 8) >>
                          (8 * (8 - left));
      const LeadingDigits lead = ReadLeadingDigits(w);
      digits = lead.count;
      nanos = lead.value;
      pos += static_cast<std::size_t>(digits);
    }
    if (std::endian::native != std::endian::little || digits == 8) {
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (++digits > 9) return std::nullopt;
        nanos = nanos * 10 + (s[pos] - '0');
        ++pos;
      }
    }
    if (digits == 0) return std::nullopt;
    static constexpr std::int64_t kScale[10] = {
        1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    nanos *= kScale[digits];
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t secs = wholeSecs - offset;
  // The nanosecond count covers roughly the years 1678 to 2261.
  std::int64_t total;
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return Timestamp{Timestamp::Point{nanoseconds{total}}, offset};
}

}  // namespace irc
