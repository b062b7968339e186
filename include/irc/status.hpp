// Status: the target that takes every event no other conversation claims.
// Each client has exactly one, created and registered by Client::New and
// never removed. It keeps no state, so any thread may use it.
#pragma once

#include <string>

#include "irc/export.hpp"
#include "irc/target.hpp"

namespace irc {

class IRC_EXPORT Status final : public Target {
 public:
  void Handle(Event& event, Client& client) override;
  [[nodiscard]] std::string Kind() const override { return "status"; }
  [[nodiscard]] std::string Name() const override { return "Status"; }
};

}  // namespace irc
