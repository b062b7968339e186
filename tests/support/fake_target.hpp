// A channel target that handles nothing, for tests that attach targets to
// events by hand.
#pragma once

#include <string>

#include "irc/event.hpp"

namespace irc::testing {

class FakeTarget : public Target {
 public:
  void Handle(Event&, Client&) override {}
  std::string Kind() const override { return "channel"; }
  std::string Name() const override { return "#c"; }
};

}  // namespace irc::testing
