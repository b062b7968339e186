// The event's JSON documents against a writer kept here, built the plain
// way: a byte at a time, from the rules of the format alone. A table of
// awkward events and a stream of random ones must come out of both alike,
// and the random stream as it did when these documents were first recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/event_access.hpp"
#include "irc/error.hpp"
#include "irc/event.hpp"
#include "support/fake_target.hpp"

namespace irc {
namespace {

using testing::FakeTarget;

// The length of the valid UTF-8 sequence at s[i] (a lead byte of 0x80 or
// more), 0 when there is none: no overlong forms, no surrogates, nothing
// past U+10FFFF.
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which is no lead byte and no continuation byte, so a cut-off
  // sequence needs no separate check.
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned b = at(0);
  // The bounds default to the ordinary continuation range. The callers narrow them for the second
  // byte only, where certain lead bytes allow less.
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below 0xA0 would spell a character that fits in two bytes.
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  // The limit 0x9F keeps out surrogates: ED A0 80 would be U+D800. This test must come before the
  // next one, whose range also covers 0xED.
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would be U+110000 and is refused.
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

std::string Literal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = ValidSequence(s, i);
      if (n == 0) {
        out += "\\ufffd";
        // Only the one bad byte is skipped, so a valid character right after it is still found.
        // The truncated "\xE2\x82" therefore gives two replacements, not one.
        ++i;
      } else if (s.substr(i, n) == "\xE2\x80\xA8") {
        out += "\\u2028";
        i += n;
      } else if (s.substr(i, n) == "\xE2\x80\xA9") {
        out += "\\u2029";
        i += n;
      } else {
        out += s.substr(i, n);
        i += n;
      }
      // The branches above have already moved i by the length of the sequence; falling through
      // would skip a byte more.
      continue;
    }
    ++i;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

constexpr std::int64_t kSec = 1000000000;

// RFC 3339 in the event's own zone, or nothing when the year has more than
// four digits or is negative.
bool TimeText(const Timestamp& t, std::string& out) {
  using std::chrono::floor;
  using std::chrono::seconds;
  // In integers: the seconds of the earliest stamps do not fit back in
  // nanoseconds.
  const std::int64_t ns = t.utc.time_since_epoch().count();
  // Division truncates toward zero, so stamps before 1970 need a borrow. For ns = -500000000 the
  // remainder is negative, whole becomes -1 and nanos 500000000, which is half a second before the
  // epoch.
  std::int64_t nanos = ns % kSec;
  const std::int64_t whole = ns / kSec - (nanos < 0 ? 1 : 0);
  if (nanos < 0) nanos += kSec;
  // The offset is added before the date is split off, so day, month and year are those of the
  // event's zone. The sys_seconds type only carries the shifted count here.
  const std::chrono::sys_seconds local{seconds{whole + t.offsetSeconds}};
  const auto day = floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  // floor rounds down for negative times too, so this stays within 0 to 86399. A value of 36000
  // prints as 10:00:00.
  const long sod = static_cast<long>((local - day).count());
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return false;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", year,
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), sod / 3600, sod / 60 % 60,
                sod % 60);
  out = buf;
  // A whole second gets no fraction at all. Otherwise trailing zeros go: 120000000 is printed as
  // .120000000 and cut to .12. The loop stops because a nonzero nanos has a nonzero digit.
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  // Only an offset of exactly zero gives Z. An offset of 30 seconds shifts the clock but is shown
  // as +00:00, since the seconds are dropped; -19800 gives -330 minutes and so -05:30.
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int minutes = t.offsetSeconds / 60;
    const int m = minutes < 0 ? -minutes : minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+',
                  m / 60, m % 60);
    out += buf;
  }
  return true;
}

// The document, one member after the other. indent 0 is the compact form.
bool ReferenceJson(const Event& e, int indent, std::string& out) {
  // The time is checked first, so a refused one returns before out is touched.
  std::string time;
  if (!TimeText(e.Time, time)) return false;
  // The widths are fixed at four and eight spaces; indent only decides between the two layouts.
  const std::string in1 = indent > 0 ? "\n    " : "";
  const std::string in2 = indent > 0 ? "\n        " : "";
  const std::string colon = indent > 0 ? ": " : ":";
  bool first = true;
  // Opens the object before the first member and writes a comma before the later ones, so the
  // calls below fix the order of the members.
  const auto key = [&](std::string_view k) {
    out += first ? "{" : ",";
    first = false;
    out += in1 + Literal(k) + colon;
  };
  // An empty list is "[]" in both layouts, with no line break inside; map does the same with "{}".
  const auto list = [&](const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += (i > 0 ? "," : "") + in2 + Literal(items[i]);
    }
    out += items.empty() ? "]" : in1 + "]";
  };
  const auto map = [&](const StringMap& m) {
    out += '{';
    bool firstItem = true;
    for (const auto& [k, v] : m) {
      out += (firstItem ? "" : ",") + in2 + Literal(k) + colon + Literal(v);
      firstItem = false;
    }
    out += m.empty() ? "}" : in1 + "}";
  };
  out.clear();
  key("name");
  out += Literal(e.Name());
  key("kind");
  out += Literal(e.Kind());
  key("verb");
  out += Literal(e.Verb());
  key("time");
  out += '"' + time + '"';
  key("nick");
  out += Literal(e.Nick);
  key("user");
  out += Literal(e.User);
  key("host");
  out += Literal(e.Host);
  key("args");
  list(e.Args);
  key("text");
  out += Literal(e.Text);
  key("tags");
  map(e.Tags);
  key("targets");
  // A null target still takes its place in the list, as an empty string, so the ids line up with
  // the targets.
  std::vector<std::string> ids;
  for (const TargetPtr& t : e.Targets()) {
    ids.push_back(t == nullptr ? "" : e.TargetID(*t));
  }
  list(ids);
  key("renderTags");
  map(e.RenderTags);
  out += indent > 0 ? "\n}" : "}";
  return true;
}

// Where two documents first differ, with some context, for a failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // When one document is the beginning of the other, i ends at the shorter length, which is still
  // a valid start for substr.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // The test on i keeps the unsigned subtraction from wrapping near the start. The excerpt then
  // holds up to 40 bytes before the difference and 40 from it on.
  const std::size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + ": got ..." +
         nlohmann::json(std::string(got.substr(from, 80)))
             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
         ", want ..." +
         nlohmann::json(std::string(want.substr(from, 80)))
             .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Both layouts of e appended after a prefix, against the reference; the
// documents (or "!" for a refused time) go to *record when given.
void ExpectLikeReference(const Event& e, const std::string& label,
                         std::string* record = nullptr) {
  for (const int indent : {0, 4}) {
    std::string want;
    const bool written = ReferenceJson(e, indent, want);
    // Text already in the string shows that the writers append: it must still be there afterwards,
    // and alone when the time is refused. The 6 below is its length.
    std::string out = "prefix";
    const std::error_code ec =
        indent > 0 ? e.MarshalIndentedJSON(out) : e.MarshalJSON(out);
    if (!written) {
      EXPECT_EQ(ec, make_error_code(Errc::kTimeOutOfRange)) << label;
      EXPECT_EQ(out, "prefix") << label;
      if (record != nullptr) *record += "!\n";
      continue;
    }
    ASSERT_FALSE(ec) << label;
    const std::string got = out.substr(6);
    ASSERT_EQ(out.substr(0, 6), "prefix") << label;
    // Compares with == so that a failure prints the short excerpt instead of two whole documents.
    ASSERT_TRUE(got == want)
        << label << ", indent " << indent << ": " << FirstDifference(got, want);
    if (record != nullptr) *record += got + '\n';
  }
}

Timestamp At(std::int64_t ns, std::int32_t offset) {
  return Timestamp{Timestamp::Point{std::chrono::nanoseconds{ns}}, offset};
}

// 2026-12-20T10:00:00Z
constexpr std::int64_t kDec20 = 1797760800;

TEST(EventJsonTest, AwkwardEventsMatchTheReference) {
  // In ascending order no byte from 0x80 up is followed by a continuation byte that fits it, so
  // all 128 of them count as invalid.
  const std::string every = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  struct Row {
    std::string name;
    std::string text;
    Timestamp time;
  };
  // The times vary along with the texts: one nanosecond, fractions with trailing zeros, offsets on
  // both sides of zero and with odd seconds, and both ends of the 64-bit range.
  const Row rows[] = {
      {"empty", "", At(0, 0)},
      {"every byte", every, At(kDec20 * kSec + 1, 0)},
      {"escapes", "\"\\/<>&\n\r\t\b\f\x01\x1f\x7f", At(-kSec / 2, 3600)},
      {"invalid", "\xFF\xFE\xC0\x80\xC1\xBF\xE0\x80\x80\xED\xA0\x80\xF4\x90",
       At(kDec20 * kSec + 999999999, -19800)},
      {"truncated", "abc\xE2\x82", At(kDec20 * kSec + 120000000, 30)},
      {"separators", "\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAA",
       At(kDec20 * kSec + 7000, -60)},
      {"valid", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       At(kDec20 * kSec, 20700)},
      {"15 plain", std::string(15, 'p'), At(kDec20 * kSec + 100, 0)},
      {"16 plain", std::string(16, 'p'), At(kDec20 * kSec + 10, 0)},
      {"17 plain", std::string(17, 'p'), At(kDec20 * kSec + 1000, 0)},
      {"long", std::string(5000, 'l') + "<" + std::string(3000, 'm'),
       At(kDec20 * kSec + 500000000, 50400)},
      {"long escapes", std::string(4000, '\x01'), At(kDec20 * kSec, -43200)},
      {"latest", "x", At(std::numeric_limits<std::int64_t>::max(), 50400)},
      {"earliest", "x", At(std::numeric_limits<std::int64_t>::min(), -43200)},
  };
  for (const Row& row : rows) {
    Event e = NewEvent(row.text.substr(0, 20), row.text.substr(0, 3));
    e.Time = row.time;
    e.Nick = row.text.substr(0, 1);
    e.User = row.text;
    e.Host = row.text.substr(row.text.size() / 2);
    // substr(1) on an empty string would throw, hence the start at 0 for the empty row.
    e.Args = {row.text, "", row.text.substr(row.text.empty() ? 0 : 1)};
    e.Text = row.text;
    e.Tags[row.text] = row.text;
    e.Tags[""] = "";
    e.RenderTags["prefixedNick"] = row.text.substr(0, 7);
    // The targets cover an attached id, a target added without one, a null pointer and an empty
    // id, in that order.
    internal::EventAccess::Attach(e, std::make_shared<FakeTarget>(), row.text);
    internal::EventAccess::Targets(e).push_back(std::make_shared<FakeTarget>());
    internal::EventAccess::Targets(e).push_back(nullptr);
    internal::EventAccess::Attach(e, std::make_shared<FakeTarget>(), "");
    ExpectLikeReference(e, row.name);
    // And each field on its own, the others empty.
    Event alone = NewEvent("", "");
    alone.Time = row.time;
    ExpectLikeReference(alone, row.name + ", nothing");
    alone.Text = row.text;
    ExpectLikeReference(alone, row.name + ", text alone");
  }
}

// Short strings that held something else before, inline or on the heap:
// whatever is left past their end never shows.
TEST(EventJsonTest, ShortStringsShowNothingPastTheirEnd) {
  // In libstdc++ 15 characters still fit inside the string object, while 16 and 40 need the heap.
  for (const std::size_t before : {15, 16, 40}) {
    for (const char left : {'<', '"', '\x01', '\xFF', 'a'}) {
      for (std::size_t n = 0; n < 16; ++n) {
        Event e = NewEvent("packet", "PRIVMSG");
        e.Time = At(kDec20 * kSec, 0);
        std::string* fields[] = {&e.Nick, &e.User, &e.Host, &e.Text};
        for (std::string* f : fields) {
          // The first assign fills the buffer and the second shortens the string. Old bytes may
          // stay behind the new end, and most of the values of left would change the output if
          // they were read.
          f->assign(before, left);
          f->assign(n, 'x');
        }
        e.Args.emplace_back(before, left);
        e.Args.back().assign(n, 'y');
        std::string value(before, left);
        value.assign(n, 'v');
        e.Tags[std::string(n, 'k')] = value;
        e.RenderTags["prefixedNick"] = value;
        ExpectLikeReference(e, std::to_string(n) + " after " +
                                   std::to_string(before) + " of " +
                                   std::to_string(static_cast<int>(left)));
      }
    }
  }
}

// Strings drawn from pieces that exercise the writer: plain runs of every
// length, each byte that needs escaping, valid and broken UTF-8.
class RandomText {
 public:
  explicit RandomText(std::uint64_t seed) : gen(seed) {}

  // A plain remainder is used because the results of the standard distributions differ between
  // libraries, while mt19937_64 gives the same numbers everywhere. n must not be 0.
  std::uint64_t Below(std::uint64_t n) { return gen() % n; }

  std::string String(std::size_t maxPieces) {
    // Neighbouring pieces can join: "\xE2\x82" followed by "\x80" makes a valid character. The
    // last entry has length zero as a string_view, because its only byte is the terminator; the
    // append below turns it into a real NUL.
    static const std::string_view kPieces[] = {"\"",
                                               "\\",
                                               "<",
                                               ">",
                                               "&",
                                               "\n",
                                               "\r",
                                               "\t",
                                               "\x01",
                                               "\x1f",
                                               "\x7f",
                                               " ",
                                               "/",
                                               "\xC3\xA4",
                                               "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80",
                                               "\xE2\x80\xA8",
                                               "\xE2\x80\xA9",
                                               "\xFF",
                                               "\xC0\xAF",
                                               "\xE2\x82",
                                               "\xED\xA0\x80",
                                               "\xF4\x90\x80\x80",
                                               "\x80",
                                               "\xDF",
                                               "\xEF\xBB\xBF",
                                               "\x00"};
    std::string s;
    const std::size_t pieces = Below(maxPieces + 1);
    for (std::size_t i = 0; i < pieces; ++i) {
      if (Below(3) != 0) {
        // Mostly plain, of lengths around the scanner's blocks.
        const std::size_t n = Below(4) == 0 ? Below(70) : Below(18);
        for (std::size_t k = 0; k < n; ++k) {
          // The 94 values run from '!' to '~'. Those that need escaping become 'q', so the run
          // stays plain.
          s += static_cast<char>('!' + Below(94));
          if (s.back() == '"' || s.back() == '\\' || s.back() == '<' ||
              s.back() == '>' || s.back() == '&') {
            s.back() = 'q';
          }
        }
      } else {
        const std::string_view p = kPieces[Below(std::size(kPieces))];
        s.append(p.empty() ? std::string_view("\0", 1) : p);
      }
    }
    return s;
  }

  Timestamp Time() {
    static constexpr std::int32_t kOffsets[] = {
        0, 0, 0, 3600, -19800, 20700, 30, -60, 50400, -43200, 86399};
    // A few seconds again and again, as events come, and now and then a
    // time far away.
    std::int64_t secs = kDec20 + static_cast<std::int64_t>(Below(4));
    if (Below(20) == 0) {
      // The range of nine billion seconds either way keeps secs * kSec within 64 bits: 9e18 is
      // below the limit of about 9.22e18.
      secs = static_cast<std::int64_t>(Below(18000000000)) - 9000000000;
    }
    std::int64_t nanos = static_cast<std::int64_t>(Below(kSec));
    // Whole seconds, milliseconds and microseconds each come up in one case of five, full
    // nanoseconds in the other two. For milliseconds 123456789 loses 456789 and becomes 123000000.
    switch (Below(5)) {
      case 0:
        nanos = 0;
        break;
      case 1:
        nanos -= nanos % 1000000;
        break;
      case 2:
        nanos -= nanos % 1000;
        break;
      default:
        break;
    }
    return At(secs * kSec + nanos, kOffsets[Below(std::size(kOffsets))]);
  }

 private:
  std::mt19937_64 gen;
};

// 64-bit FNV-1a.
std::uint64_t Hash(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : s) {
    // The cast matters where char is signed: a byte such as 0xFF would otherwise be sign-extended
    // and flip the upper bits of h. The multiplication wraps modulo 2^64.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// One event object reused for every document, as the client's pooled
// events are: its strings keep whatever room earlier ones needed. Every
// draw is a statement of its own, so that the stream is the same whatever
// order a compiler evaluates arguments in.
TEST(EventJsonTest, RandomEventsMatchTheReferenceAndTheRecord) {
  // The seed and the order and number of draws determine the record, so adding, removing or moving
  // a single draw below changes the size and hash expected at the end.
  RandomText r(20261220);
  Event e;
  std::string record;
  std::vector<std::shared_ptr<FakeTarget>> targets;
  targets.reserve(4);
  for (int i = 0; i < 4; ++i) targets.push_back(std::make_shared<FakeTarget>());
  for (int n = 0; n < 20000; ++n) {
    // The loop clears arguments and tags itself but not the targets; those are left to this call.
    internal::EventAccess::Scrub(e);
    internal::EventAccess::Kind(e).assign(r.String(2));
    internal::EventAccess::Verb(e).assign(r.String(2));
    // Has to follow the two assignments above, since the name is built from the new kind and verb.
    internal::EventAccess::Name(e).assign(e.Kind() + "." + e.Verb());
    e.Time = r.Time();
    e.Nick = r.String(2);
    e.User = r.String(2);
    e.Host = r.String(3);
    e.Args.clear();
    for (std::uint64_t a = r.Below(4); a > 0; --a)
      e.Args.push_back(r.String(3));
    e.Text = r.String(r.Below(8) == 0 ? 40 : 6);
    e.Tags.clear();
    for (std::uint64_t t = r.Below(5); t > 0; --t) {
      // A repeated key overwrites the earlier value, so an event may end up with fewer tags than t
      // counted.
      std::string key = r.String(2);
      e.Tags[key] = r.String(3);
    }
    e.RenderTags.clear();
    for (std::uint64_t t = r.Below(3); t > 0; --t) {
      std::string key = r.String(1);
      e.RenderTags[key] = r.String(2);
    }
    for (std::uint64_t t = r.Below(4); t > 0; --t) {
      if (r.Below(4) == 0) {
        internal::EventAccess::Targets(e).push_back(targets[r.Below(4)]);
      } else {
        const auto& target = targets[r.Below(4)];
        internal::EventAccess::Attach(e, target, r.String(2));
      }
    }
    ExpectLikeReference(e, "event " + std::to_string(n), &record);
    // An ASSERT inside the helper leaves only the helper. Without this check the loop would go on
    // and report thousands of follow-up failures.
    if (HasFatalFailure()) return;
  }
  // The documents these events gave when this test was written.
  EXPECT_EQ(record.size(), 20769000u);
  // Fixed numbers also catch a change made alike to the library's writer and to the reference,
  // which the comparison above cannot see.
  EXPECT_EQ(Hash(record), 14041018983208289887ULL);
}

}  // namespace
}  // namespace irc
