// An environment variable set for a test, with its previous value (or its
// absence) put back on destruction.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace irc::test {

class ScopedEnv {
 public:
  // Keeps the current value, to be restored, and leaves it as it is.
  explicit ScopedEnv(std::string variable) : name(std::move(variable)) {
    if (const char* old = ::getenv(name.c_str())) saved = old;
  }
  ScopedEnv(std::string variable, const std::string& value)
      : ScopedEnv(std::move(variable)) {
    Set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  void Set(const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::string name;
  std::optional<std::string> saved;
};

}  // namespace irc::test
