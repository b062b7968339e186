/*
 * Checks how a User reports its highest mode and how ToJson renders it. Whole JSON strings are
 * compared, so key order and escaping count as much as the values.
 */
#include "irc/list/user.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace irc::list {
namespace {

TEST(User, HighestModeIsFirstMode) {
  User u;
  EXPECT_EQ(u.HighestMode(), 0u);
  u.Modes = "ov";
  EXPECT_EQ(u.HighestMode(), U'o');
}

TEST(User, JsonOmitsEmptyOptionalFields) {
  User u;
  u.Nick = "alice";
  u.Modes = "o";
  u.Prefixes = "@";
  u.PrefixedNick = "@alice";
  EXPECT_EQ(
      ToJson(u),
      R"({"nick":"alice","modes":"o","prefixes":"@","prefixedNick":"@alice"})");

  // Only user, host, account and away drop out when empty; these four keys stay, even on a default
  // User.
  User empty;
  EXPECT_EQ(ToJson(empty),
            R"({"nick":"","modes":"","prefixes":"","prefixedNick":""})");
}

TEST(User, JsonKeepsKeyOrderAndEscapes) {
  User u;
  u.Nick = "bob";
  u.User = "b";
  u.Host = "h<1>";
  u.Account = "acct";
  u.Away = "gone \"out\"";
  u.PrefixedNick = "bob";
  const std::string json = ToJson(u);
  EXPECT_EQ(
      json,
      R"({"nick":"bob","user":"b","host":"h\u003c1\u003e","account":"acct",)"
      R"("away":"gone \"out\"","modes":"","prefixes":"","prefixedNick":"bob"})");
  auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["host"], "h<1>");
  EXPECT_EQ(parsed["away"], "gone \"out\"");
  EXPECT_EQ(parsed.size(), 8u);
}

}  // namespace
}  // namespace irc::list
