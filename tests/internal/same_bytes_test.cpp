#include "internal/same_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace irc::internal {
namespace {

// Every length up to past the longest compared in words, equal and with one
// byte changed at each place (at an odd offset, so that no word is aligned).
TEST(SameBytesTest, FindsEveryDifferenceAtEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n + 1, 'x');
    std::string b(n + 1, 'y');
    for (std::size_t i = 0; i < n; ++i) {
      a[i + 1] = static_cast<char>('a' + i % 26);
      b[i + 1] = a[i + 1];
    }
    const std::string_view va(a.data() + 1, n);
    const std::string_view vb(b.data() + 1, n);
    EXPECT_TRUE(SameBytes(va, vb)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      b[i + 1] = static_cast<char>(a[i + 1] ^ 0x80);
      EXPECT_FALSE(SameBytes(va, vb)) << n << " at " << i;
      EXPECT_FALSE(SameBytes(vb, va)) << n << " at " << i;
      b[i + 1] = a[i + 1];
    }
    if (n > 0) {
      EXPECT_FALSE(SameBytes(va, vb.substr(0, n - 1))) << n;
    }
  }
  EXPECT_TRUE(SameBytes("", std::string_view()));
}

}  // namespace
}  // namespace irc::internal
