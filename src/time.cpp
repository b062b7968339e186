#include "irc/time.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "irc/error.hpp"

namespace irc {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct LocalParts {
  std::chrono::year_month_day date;
  std::int64_t secondOfDay;
  std::int64_t nanos;
};

// Works in whole seconds so that adding the offset cannot overflow the
// nanosecond count near the ends of its range.
LocalParts Split(const Timestamp& t) {
  const auto secs = std::chrono::floor<seconds>(t.utc);
  const std::int64_t nanos = (t.utc - secs).count();
  const std::int64_t local = secs.time_since_epoch().count() + t.offsetSeconds;
  std::int64_t day = local / 86400;
  std::int64_t sod = local % 86400;
  if (sod < 0) {
    sod += 86400;
    --day;
  }
  const std::chrono::sys_days d{days{day}};
  return {std::chrono::year_month_day{d}, sod, nanos};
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

std::error_code FormatRFC3339(const Timestamp& t, std::string& out) {
  // At least width digits, more when v needs them.
  const auto digits = [](char*& w, std::int64_t v, int width) {
    int n = 1;
    for (std::int64_t rest = v / 10; rest > 0; rest /= 10) ++n;
    n = std::max(n, width);
    for (int i = n - 1; i >= 0; --i) {
      w[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    w += n;
  };
  // This runs for every event printed, and events come in runs within the
  // same second: each thread keeps the date, time of day and zone of the
  // last two seconds it wrote (the server's clock and the local one, when
  // only some lines carry the server's time).
  struct Second {
    std::int64_t utc = std::numeric_limits<std::int64_t>::min();
    std::int32_t offset = 0;
    bool inRange = false;
    std::size_t dateLen = 0;
    char date[32] = {};
    std::size_t zoneLen = 0;
    char zone[8] = {};
  };
  thread_local Second recent[2];
  thread_local std::size_t older = 0;
  const std::int64_t utc =
      std::chrono::floor<seconds>(t.utc).time_since_epoch().count();
  std::size_t slot = 0;
  while (slot < 2 &&
         (recent[slot].utc != utc || recent[slot].offset != t.offsetSeconds)) {
    ++slot;
  }
  if (slot == 2) {
    slot = older;
    older = 1 - older;
    const LocalParts p = Split(t);
    const int year = static_cast<int>(p.date.year());
    Second now;
    now.utc = utc;
    now.offset = t.offsetSeconds;
    now.inRange = year >= 0 && year <= 9999;
    if (now.inRange) {
      char* w = now.date;
      digits(w, year, 4);
      *w++ = '-';
      digits(w, static_cast<unsigned>(p.date.month()), 2);
      *w++ = '-';
      digits(w, static_cast<unsigned>(p.date.day()), 2);
      *w++ = 'T';
      digits(w, p.secondOfDay / 3600, 2);
      *w++ = ':';
      digits(w, p.secondOfDay / 60 % 60, 2);
      *w++ = ':';
      digits(w, p.secondOfDay % 60, 2);
      now.dateLen = static_cast<std::size_t>(w - now.date);
      w = now.zone;
      if (t.offsetSeconds == 0) {
        *w++ = 'Z';
      } else {
        // Seconds of an offset are not representable and are dropped.
        std::int64_t minutes = t.offsetSeconds / 60;
        *w++ = minutes < 0 ? '-' : '+';
        if (minutes < 0) minutes = -minutes;
        digits(w, minutes / 60, 2);
        *w++ = ':';
        digits(w, minutes % 60, 2);
      }
      now.zoneLen = static_cast<std::size_t>(w - now.zone);
    }
    recent[slot] = now;
  }
  const Second& last = recent[slot];
  if (!last.inRange) return make_error_code(Errc::kTimeOutOfRange);
  // Built in place and appended once.
  char buf[64];
  std::memcpy(buf, last.date, last.dateLen);
  char* w = buf + last.dateLen;
  const auto nanos = static_cast<std::uint32_t>(
      (t.utc - std::chrono::floor<seconds>(t.utc)).count());
  if (nanos != 0) {
    // All nine digits, then the trailing zeros off.
    *w++ = '.';
    std::uint32_t v = nanos;
    for (int i = 8; i >= 0; --i) {
      w[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (w[len - 1] == '0') --len;
    w += len;
  }
  std::memcpy(w, last.zone, last.zoneLen);
  w += last.zoneLen;
  out.append(buf, static_cast<std::size_t>(w - buf));
  return {};
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM: comes again and again: a server stamps its lines as it
  // sends them, so each thread keeps the last one and the seconds it counts.
  constexpr std::size_t kMinuteLength = 17;
  struct Minute {
    char text[kMinuteLength] = {};
    std::int64_t secs = 0;
    bool valid = false;
  };
  thread_local Minute last;
  if (s.size() < 20) return std::nullopt;
  std::int64_t minuteSecs = 0;
  if (last.valid && std::memcmp(s.data(), last.text, kMinuteLength) == 0) {
    minuteSecs = last.secs;
  } else {
    int year, month, day, hour, minute;
    if (!Digits(s, 0, 4, year) || s[4] != '-' || !Digits(s, 5, 2, month) ||
        s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' ||
        !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
        s[16] != ':') {
      return std::nullopt;
    }
    const std::chrono::year_month_day date{
        std::chrono::year{year},
        std::chrono::month{static_cast<unsigned>(month)},
        std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59) return std::nullopt;
    minuteSecs =
        std::chrono::sys_days{date}.time_since_epoch().count() * 86400 +
        std::int64_t{hour} * 3600 + std::int64_t{minute} * 60;
    std::memcpy(last.text, s.data(), kMinuteLength);
    last.secs = minuteSecs;
    last.valid = true;
  }
  int second;
  if (!Digits(s, 17, 2, second) || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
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

  const std::int64_t secs = minuteSecs + second - offset;
  // The nanosecond count covers roughly the years 1678 to 2261.
  std::int64_t total;
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return Timestamp{Timestamp::Point{nanoseconds{total}}, offset};
}

}  // namespace irc
