/*
 * Checks that WithDefaults turns zero or negative dial and write limits into 30 and 60 seconds and
 * keeps positive ones, and that setting either limit leaves the JSON unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "irc/config.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

TEST(ConfigTimeouts, UnsetLimitsGetTheirDefaults) {
  struct Case {
    std::chrono::nanoseconds set;
    std::chrono::nanoseconds dial;
    std::chrono::nanoseconds write;
  };
  // Zero and -1s count as unset, while 1ns, the smallest positive value, must come through as it
  // is.
  const Case cases[] = {
      {0ns, 30s, 60s},       {-1s, 30s, 60s},    {1ns, 1ns, 1ns},
      {500ms, 500ms, 500ms}, {2min, 2min, 2min},
  };
  for (const auto& c : cases) {
    Config in;
    in.DialTimeout = c.set;
    in.WriteTimeout = c.set;
    const Config out = in.WithDefaults();
    EXPECT_EQ(out.DialTimeout, c.dial) << c.set.count();
    EXPECT_EQ(out.WriteTimeout, c.write) << c.set.count();
    // The caller's record is not changed.
    EXPECT_EQ(in.DialTimeout, c.set);
  }
}

TEST(ConfigTimeouts, LimitsHaveNoJsonKey) {
  Config c;
  c.DialTimeout = 5s;
  c.WriteTimeout = 7s;
  EXPECT_EQ(c.MarshalJSON(), Config{}.MarshalJSON());
}

}  // namespace
}  // namespace irc
