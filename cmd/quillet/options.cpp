/*
 * Turns command-line arguments into an Options value, and that value into the client's
 * configuration. One flag table drives both the parser and the usage text: an entry gives a flag's
 * name, its kind and the Options field it sets. ParseOptions looks each name up, converts the
 * value by kind and writes it through the entry's member pointer, giving up at the first error.
 * ParseDuration and FormatDuration translate between text such as "1m30s" and nanoseconds, the
 * first for parsing and the second for the defaults shown in the usage.
 */
#include "options.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace quillet {
namespace {

enum class Kind { kString, kBool, kDuration };

// Each entry sets just the member pointer that matches its kind. The parser and the usage text
// dereference that pointer without a null check, so a new entry must keep the two in step.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  std::chrono::nanoseconds Options::*duration = nullptr;
};

// Alphabetical, as the usage lists them.
constexpr std::array kFlags{
    Flag{"alts", Kind::kString, "Alternative nicks to use", &Options::alts},
    Flag{"cafile", Kind::kString,
         "PEM file of the authorities trusted instead of the system's",
         &Options::cafile},
    Flag{"cert", Kind::kString,
         "PEM client certificate presented on TLS connections (CertFP)",
         &Options::cert},
    Flag{"compact", Kind::kBool,
         "Print each event as one compact JSON document per line", nullptr,
         &Options::compact},
    Flag{"ctcp-replies", Kind::kBool,
         "Whether to answer CTCP VERSION, PING, TIME and CLIENTINFO", nullptr,
         &Options::ctcpReplies},
    Flag{"dial-timeout", Kind::kDuration,
         "How long connecting to the server may take", nullptr, nullptr,
         &Options::dialTimeout},
    Flag{"key", Kind::kString,
         "PEM private key of -cert, when it is not in the -cert file",
         &Options::key},
    Flag{"nick", Kind::kString, "The client nick", &Options::nick},
    Flag{"pass", Kind::kString, "The server password", &Options::pass},
    Flag{"ping-timeout", Kind::kDuration,
         "Close the connection when nothing arrives for this long, pinging "
         "the server at half of it (0: never)",
         nullptr, nullptr, &Options::pingTimeout},
    Flag{"reconnect", Kind::kBool, "Reconnect after a lost connection", nullptr,
         &Options::reconnect},
    Flag{"sasl-external", Kind::kBool,
         "Authenticate with SASL EXTERNAL (the client certificate)", nullptr,
         &Options::saslExternal},
    Flag{"sasl-pass", Kind::kString, "The SASL PLAIN password",
         &Options::saslPass},
    Flag{"sasl-user", Kind::kString,
         "Authenticate with SASL PLAIN as this user", &Options::saslUser},
    Flag{"server", Kind::kString, "The server to connect to", &Options::server},
    Flag{"skip-verify", Kind::kBool, "Accept any server certificate", nullptr,
         &Options::skipVerify},
    Flag{"ssl", Kind::kBool, "Wether to connect securely", nullptr,
         &Options::ssl},
    Flag{"user", Kind::kString, "The client user/ident", &Options::user},
};

const Flag* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Other spellings, "yes" and the empty value of "-ssl=" among them, give nullopt, which the parser
// reports as an error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" ||
      v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
      v == "False") {
    return false;
  }
  return std::nullopt;
}

// Starts from a fresh result, so options parsed before the error are not returned with it.
ParseResult fail(std::string message) {
  ParseResult r;
  r.status = ParseResult::Status::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

// A flag given twice keeps its last value. Parsing ends at the first argument that is not a flag,
// and everything from there on goes into rest unparsed.
ParseResult ParseOptions(std::span<const std::string> args) {
  ParseResult result;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument also ends the flags and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      // A bare "--" ends the flags too, but is skipped, so rest begins after it.
      if (name.empty()) {
        ++i;
        break;
      }
    }
    // The name has at least one character here, so indexing it is valid. This rejects "---x" and
    // "-=x".
    if (name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // Moves past the flag first, so that args[i] below is the argument after it.
    ++i;
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-pass=a=b" has the value "a=b". "-nick=" has an empty value,
    // which is not the same as having none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      // Reached only when the table has no such flag, so an entry named "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        ParseResult help;
        help.status = ParseResult::Status::kHelp;
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::kBool) {
      // A boolean never takes the next argument: "-ssl false" turns ssl on and leaves "false" to
      // end the flags. Turning one off needs "-ssl=false".
      if (!value) {
        result.options.*(flag->flag) = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) {
        return fail("invalid boolean value \"" + std::string(*value) +
                    "\" for -" + std::string(name) + ": parse error");
      }
      result.options.*(flag->flag) = *b;
      continue;
    }
    if (!value) {
      if (i == args.size()) {
        return fail("flag needs an argument: -" + std::string(name));
      }
      // Takes the next argument whatever it looks like: "-nick -ssl" sets the nick to "-ssl".
      value = args[i++];
    }
    if (flag->kind == Kind::kDuration) {
      auto d = ParseDuration(*value);
      if (!d) {
        return fail("invalid value \"" + std::string(*value) + "\" for flag -" +
                    std::string(name) + ": parse error");
      }
      result.options.*(flag->duration) = *d;
      continue;
    }
    result.options.*(flag->text) = std::string(*value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

// Defaults are read from a default-constructed Options. Empty strings, zero durations and booleans
// are listed without one.
std::string Usage() {
  const Options defaults;
  std::string out = "Usage of quillet:\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kDuration) out += " duration";
    out += "\n    \t";
    out += f.help;
    if (f.kind == Kind::kString && !(defaults.*(f.text)).empty()) {
      out += " (default \"" + defaults.*(f.text) + "\")";
    }
    if (f.kind == Kind::kDuration &&
        defaults.*(f.duration) != std::chrono::nanoseconds::zero()) {
      out += " (default " + FormatDuration(defaults.*(f.duration)) + ")";
    }
    out += "\n";
  }
  return out;
}

// Returns at least one piece and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty string.
std::vector<std::string> SplitAlternatives(std::string_view alts) {
  std::vector<std::string> pieces;
  for (;;) {
    auto comma = alts.find(',');
    pieces.emplace_back(alts.substr(0, comma));
    if (comma == std::string_view::npos) break;
    alts.remove_prefix(comma + 1);
  }
  return pieces;
}

// Adds up number and unit pairs: "1h30m" is 3,600 s plus 1,800 s. Only "0" may lack a unit, and a
// minus sign fails because a digit or a point must come first.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using Ns = std::int64_t;
  struct Unit {
    std::string_view name;
    Ns ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\u00b5s", 1'000},  // micro sign
      {"\u03bcs", 1'000},  // Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  constexpr Ns kMax = std::numeric_limits<Ns>::max();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text == "0") return std::chrono::nanoseconds::zero();
  if (text.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  Ns total = 0;
  while (!text.empty()) {
    Ns whole = 0;
    bool digits = false;
    while (!text.empty() && isDigit(text.front())) {
      const Ns d = text.front() - '0';
      // Tested before multiplying, since signed overflow is undefined.
      if (whole > (kMax - d) / 10) return std::nullopt;
      whole = whole * 10 + d;
      digits = true;
      text.remove_prefix(1);
    }
    // The fraction, as far as it can matter.
    Ns fraction = 0;
    // The fraction is kept as fraction / scale: "1.5s" gives 5 / 10, which adds half a second to
    // the whole one.
    Ns scale = 1;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && isDigit(text.front())) {
        // Takes up to 17 digits, which keeps both numbers within 64 bits; later digits are
        // consumed but ignored.
        if (scale <= kMax / 10 / 10) {
          fraction = fraction * 10 + (text.front() - '0');
          scale *= 10;
        }
        digits = true;
        text.remove_prefix(1);
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
    if (!digits) return std::nullopt;
    std::size_t unitEnd = 0;
    while (unitEnd < text.size() && !isDigit(text[unitEnd]) &&
           text[unitEnd] != '.') {
      ++unitEnd;
    }
    const std::string_view name = text.substr(0, unitEnd);
    text.remove_prefix(unitEnd);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    if (whole > kMax / unit->ns) return std::nullopt;
    Ns part = whole * unit->ns;
    part += static_cast<Ns>(static_cast<long double>(fraction) *
                            static_cast<long double>(unit->ns) /
                            static_cast<long double>(scale));
    if (part < 0 || total > kMax - part) return std::nullopt;
    total += part;
  }
  return std::chrono::nanoseconds(total);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  auto fixed = [](std::int64_t value, std::int64_t unit) {
    std::string out = std::to_string(value / unit);
    // Adding the unit, a power of ten, keeps leading zeros: 1,050 ns in microseconds leaves 50,
    // then 1,050, then "050" without its first digit, and finally "1.05".
    std::string fraction = std::to_string(value % unit + unit).substr(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out;
  };
  std::int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns == 0) return "0s";
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + fixed(ns, 1'000) + "\u00b5s";
  if (ns < 1'000'000'000) return sign + fixed(ns, 1'000'000) + "ms";
  std::string out = sign;
  const std::int64_t hours = ns / 3'600'000'000'000;
  ns %= 3'600'000'000'000;
  const std::int64_t minutes = ns / 60'000'000'000;
  ns %= 60'000'000'000;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Zero minutes are printed once there are hours, and seconds are printed in any case: 3,605 s
  // becomes "1h0m5s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fixed(ns, 1'000'000'000) + "s";
}

// The server, ssl and compact options are not carried over; main reads those from the options
// itself.
irc::Config MakeConfig(const Options& options) {
  irc::Config config;
  config.Nick = options.nick;
  config.User = options.user;
  config.Alternatives = SplitAlternatives(options.alts);
  config.Password = options.pass;
  config.DialTimeout = options.dialTimeout;
  config.CTCPReplies = options.ctcpReplies;
  config.SASLUser = options.saslUser;
  config.SASLPassword = options.saslPass;
  config.SASLExternal = options.saslExternal;
  config.TLSCertFile = options.cert;
  config.TLSKeyFile = options.key;
  config.TLSCAFile = options.cafile;
  config.SkipSSLVerification = options.skipVerify;
  config.Reconnect = options.reconnect;
  config.PingTimeout = options.pingTimeout;
  return config;
}

}  // namespace quillet
