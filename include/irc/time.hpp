// Timestamp: an instant with the UTC offset of the zone it was observed in,
// and its strict RFC 3339 text form.
//
// Events are stamped with the machine's local time and zone offset; a server
// time tag replaces the stamp with the instant and offset as written by the
// server. Values are plain copies; the functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "irc/export.hpp"

namespace irc {

struct IRC_EXPORT Timestamp {
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The instant, on the UTC time line. The zero value is the Unix epoch.
  Point utc{};
  // Offset of the zone east of UTC, in seconds (+02:00 is 7200).
  std::int32_t offsetSeconds = 0;

  // The local clock, with the local zone's current offset.
  [[nodiscard]] static Timestamp Now();

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Appends t to out as RFC 3339: up to nine fraction digits with trailing
// zeros (and a bare decimal point) dropped, "Z" for a zero offset, otherwise
// +hh:mm or -hh:mm. Fails with Errc::kTimeOutOfRange, appending nothing, when
// the local year is before 0 or after 9999.
[[nodiscard]] IRC_EXPORT std::error_code FormatRFC3339(const Timestamp& t,
                                                       std::string& out);

// Parses a strict RFC 3339 date-time ("2026-12-20T10:00:00.5+01:00"):
// upper-case T, one to nine fraction digits when a point is present, Z or
// +hh:mm/-hh:mm, every field range-checked (the day against its month and
// year; second 60 is refused). The offset is kept as written. Returns nothing
// for anything else.
[[nodiscard]] IRC_EXPORT std::optional<Timestamp> ParseRFC3339(
    std::string_view s);

// The calendar year of t in its own zone (t.utc shifted by the offset).
[[nodiscard]] IRC_EXPORT std::int64_t LocalYear(const Timestamp& t);

}  // namespace irc
