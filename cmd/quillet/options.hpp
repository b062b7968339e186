// Command-line options of quillet and the client settings made from them.
//
// The parser follows the usual single-dash convention: "-name value",
// "-name=value", one or two dashes, the booleans (ssl, ctcp-replies,
// reconnect, sasl-external, skip-verify) by their name alone or with
// "=true"/"=false". A duration is decimal numbers, each with an optional
// fraction and a unit (ns, us or µs, ms, s, m, h), as in "30s", "1.5s",
// "500ms" or "2m30s", or a bare "0"; it cannot be negative. Parsing stops at
// the first argument that is not an option and after "--". Everything here is
// a pure function on values; safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "irc/config.hpp"

namespace quillet {

struct Options {
  std::string nick = "Test";
  std::string alts = "Test2,Test3,Test4,Test5";
  std::string user = "test";
  std::string pass;
  std::string server = "localhost:6667";
  bool ssl = false;
  // Zero leaves the library's default.
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(30);
  // Answer CTCP VERSION, PING, TIME and CLIENTINFO (Config::CTCPReplies).
  bool ctcpReplies = false;
  // SASL and TLS files, as Config's SASL* and TLS* settings.
  std::string saslUser;
  std::string saslPass;
  bool saslExternal = false;
  std::string cert;
  std::string key;
  std::string cafile;
  bool skipVerify = false;
  bool reconnect = false;
  // Zero: no ping timeout.
  std::chrono::nanoseconds pingTimeout{0};
  // One compact JSON document per line instead of the indented form.
  bool compact = false;
};

struct ParseResult {
  enum class Status {
    kOk,
    // -h or -help: print the usage alone.
    kHelp,
    // error holds the line to print before the usage.
    kError,
  };
  Status status = Status::kOk;
  Options options;
  std::string error;
  // The arguments from the first non-option on; the program ignores them.
  std::vector<std::string> rest;
};

// args are the command-line arguments without the program name.
[[nodiscard]] ParseResult ParseOptions(std::span<const std::string> args);

// "Usage of quillet:" and every option, in alphabetical order, with its help
// text and its default when that is not empty.
[[nodiscard]] std::string Usage();

// Splits at every ","; pieces are kept as they are, empty ones included.
[[nodiscard]] std::vector<std::string> SplitAlternatives(std::string_view alts);

// A duration as the options take it; nothing when text is not one.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(
    std::string_view text);
// The usual short form: "30s", "1m30s", "1.5s", "500ms", "0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

// Nick, User, Alternatives, Password, DialTimeout, CTCPReplies, the SASL
// settings, the TLS files, SkipSSLVerification, Reconnect and PingTimeout
// from the options;
// everything else stays unset so the library's defaults apply.
[[nodiscard]] irc::Config MakeConfig(const Options& options);

}  // namespace quillet
