#include "options.hpp"

#include <array>
#include <optional>

namespace quillet {
namespace {

enum class Kind { kString, kBool };

struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
};

// Alphabetical, as the usage lists them.
constexpr std::array kFlags{
    Flag{"alts", Kind::kString, "Alternative nicks to use", &Options::alts},
    Flag{"nick", Kind::kString, "The client nick", &Options::nick},
    Flag{"pass", Kind::kString, "The server password", &Options::pass},
    Flag{"server", Kind::kString, "The server to connect to", &Options::server},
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

ParseResult fail(std::string message) {
  ParseResult r;
  r.status = ParseResult::Status::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

ParseResult ParseOptions(std::span<const std::string> args) {
  ParseResult result;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name(arg);
    name.remove_prefix(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {
        ++i;
        break;
      }
    }
    if (name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        ParseResult help;
        help.status = ParseResult::Status::kHelp;
        return help;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::kBool) {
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
      value = args[i++];
    }
    result.options.*(flag->text) = std::string(*value);
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string Usage() {
  const Options defaults;
  std::string out = "Usage of quillet:\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kString) out += " string";
    out += "\n    \t";
    out += f.help;
    if (f.kind == Kind::kString && !(defaults.*(f.text)).empty()) {
      out += " (default \"" + defaults.*(f.text) + "\")";
    }
    out += "\n";
  }
  return out;
}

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

irc::Config MakeConfig(const Options& options) {
  irc::Config config;
  config.Nick = options.nick;
  config.User = options.user;
  config.Alternatives = SplitAlternatives(options.alts);
  config.Password = options.pass;
  return config;
}

}  // namespace quillet
