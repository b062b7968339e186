/*
 * Checks that a read-only view gives the same answers as the list it was made from, also after
 * that list changes, and that a view made without a list behaves like an empty one.
 */
#include "irc/list/immutable.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace irc::list {
namespace {

TEST(Immutable, ReadsThroughToTheList) {
  isupport::ISupport s;
  s.Set("PREFIX", "(ov)@+");
  auto l = New(&s);
  ASSERT_TRUE(l->InsertFromNamesToken("@alice"));
  Immutable view(l);
  auto [u, ok] = view.User("ALICE");
  EXPECT_TRUE(ok);
  EXPECT_EQ(u.PrefixedNick, "@alice");
  EXPECT_EQ(view.Len(), 1u);
  EXPECT_TRUE(view.Has("Alice"));
  EXPECT_FALSE(view.Has("bob"));
  // The view sees later changes of the list.
  ASSERT_TRUE(l->InsertFromNamesToken("bob"));
  EXPECT_EQ(view.Users().size(), 2u);
  // Three records for two members, so UsersInto also has to shrink the vector.
  std::vector<User> out(3);
  view.UsersInto(out);
  EXPECT_EQ(out, view.Users());
  EXPECT_FALSE(view.User("carol").ok);
  User one;
  EXPECT_TRUE(view.UserInto("BOB", one));
  EXPECT_EQ(one, view.User("bob").u);
}

TEST(Immutable, EmptyViewAnswersEmpty) {
  Immutable view;
  EXPECT_FALSE(view.User("x").ok);
  EXPECT_EQ(view.Len(), 0u);
  EXPECT_TRUE(view.Users().empty());
  std::vector<User> out(2);
  view.UsersInto(out);
  EXPECT_TRUE(out.empty());
  User one;
  one.Nick = "unchanged";
  // A failed lookup leaves the caller's record alone, whereas UsersInto above empties its vector.
  EXPECT_FALSE(view.UserInto("x", one));
  EXPECT_EQ(one.Nick, "unchanged");
}

}  // namespace
}  // namespace irc::list
