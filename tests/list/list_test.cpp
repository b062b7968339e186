/*
 * Puts joins, parts, renames, mode changes and field patches into a member list and checks the
 * copied records, the lookups by nick and the display order that come out. Members are found by
 * their nick in lower case and shown by highest mode first, then by that key. The ranks come from
 * an ISupport store that the list holds by pointer, so tests change PREFIX while a list is in use.
 * Fixed examples come first, then random runs against simple models, and last threads that read
 * and write at once.
 */
#include "irc/list/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/unicode.hpp"
#include "irc/list/immutable.hpp"

namespace irc::list {
namespace {

// Gives the members in display order. It goes through Users, which carries out any sort the list
// has put off.
std::vector<std::string> Shown(const List& l) {
  std::vector<std::string> out;
  for (const auto& u : l.Users()) out.push_back(u.PrefixedNick);
  return out;
}

using Strings = std::vector<std::string>;

// In a patch an empty text means "leave as it is", so emptying the account or away text needs its
// flag; user and host have no such flag.
UserPatch MakePatch(std::string user, std::string host, std::string account,
                    bool clearAccount, std::string away, bool clearAway) {
  UserPatch p;
  p.User = std::move(user);
  p.Host = std::move(host);
  p.Account = std::move(account);
  p.ClearAccount = clearAccount;
  p.Away = std::move(away);
  p.ClearAway = clearAway;
  return p;
}

UserPatch AwayPatch(std::string away) {
  return MakePatch("", "", "", false, std::move(away), false);
}

class ListTest : public testing::Test {
 protected:
  void SetUp() override { s.Set("PREFIX", "(ov)@+"); }
  // PrefixedNick stays empty here because Insert works it out; a record read back therefore
  // differs from the one made.
  User Make(std::string nick, std::string modes = "",
            std::string prefixes = "") {
    User u;
    u.Nick = std::move(nick);
    u.Modes = std::move(modes);
    u.Prefixes = std::move(prefixes);
    return u;
  }
  // Must stay above l: members are initialised in this order, so the store exists when New takes
  // its address, and they are destroyed in reverse, so the list goes first. PREFIX is set in
  // SetUp, after the list was made, and still applies.
  isupport::ISupport s;
  std::shared_ptr<List> l = New(&s);
};

struct NamesCase {
  std::string token, nick, user, host, modes, prefixes, prefixedNick;
};

class NamesToken : public ListTest,
                   public testing::WithParamInterface<NamesCase> {};

TEST_P(NamesToken, BuildsMember) {
  const NamesCase& c = GetParam();
  ASSERT_TRUE(l->InsertFromNamesToken(c.token));
  auto [u, ok] = l->User(c.nick);
  ASSERT_TRUE(ok) << c.token;
  EXPECT_EQ(u.Nick, c.nick);
  EXPECT_EQ(u.User, c.user);
  EXPECT_EQ(u.Host, c.host);
  EXPECT_EQ(u.Modes, c.modes);
  EXPECT_EQ(u.Prefixes, c.prefixes);
  EXPECT_EQ(u.PrefixedNick, c.prefixedNick);
}

// Leading prefix characters become modes in rank order, so "+@bob" gives "ov", and just the
// highest prefix goes in front of the shown nick. User and host are filled only from a whole
// "nick!user@host"; a missing '@' or a second '!' or '@' leaves both empty but still cuts the nick
// at the first '!'.
INSTANTIATE_TEST_SUITE_P(
    Table, NamesToken,
    testing::Values(NamesCase{"@alice", "alice", "", "", "o", "@", "@alice"},
                    NamesCase{"+@bob", "bob", "", "", "ov", "@+", "@bob"},
                    NamesCase{"carol", "carol", "", "", "", "", "carol"},
                    NamesCase{"@dave!d@h", "dave", "d", "h", "o", "@", "@dave"},
                    NamesCase{"erin!e", "erin", "", "", "", "", "erin"},
                    NamesCase{"f!u@h!x", "f", "", "", "", "", "f"},
                    NamesCase{"g!u@h@x", "g", "", "", "", "", "g"},
                    // Only prefix characters: the whole token is the nick.
                    NamesCase{"@+", "@+", "", "", "ov", "@+", "@@+"},
                    NamesCase{"", "", "", "", "", "", ""}));

// The modes decide and the prefixes are worked out anew from them: "@" without a mode is dropped,
// "vo" becomes "ov", and an unranked 'x' disappears.
TEST_F(ListTest, InsertNormalisesModesAndPrefixes) {
  struct Case {
    std::string modes, prefixes, wantModes, wantPrefixes, wantShown;
  };
  const Case cases[] = {
      {"vo", "", "ov", "@+", "@n"}, {"", "@", "", "", "n"},
      {"ox", "", "o", "@", "@n"},   {"v", "+", "v", "+", "+n"},
      {"x", "@", "", "", "n"},      {"vo", "+@", "ov", "@+", "@n"},
  };
  for (const Case& c : cases) {
    // Every row uses the nick "n", which one shared list would refuse the second time.
    auto fresh = New(&s);
    ASSERT_TRUE(fresh->Insert(Make("n", c.modes, c.prefixes)));
    auto [u, ok] = fresh->User("n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(u.Modes, c.wantModes) << c.modes << "/" << c.prefixes;
    EXPECT_EQ(u.Prefixes, c.wantPrefixes) << c.modes << "/" << c.prefixes;
    EXPECT_EQ(u.PrefixedNick, c.wantShown) << c.modes << "/" << c.prefixes;
  }
}

TEST_F(ListTest, DuplicateKeyIsRefused) {
  ASSERT_TRUE(l->Insert(Make("alice")));
  // The refused record must leave no trace: neither its spelling nor its 'o' may reach the member
  // that is there.
  EXPECT_FALSE(l->Insert(Make("ALICE", "o")));
  auto [u, ok] = l->User("Alice");
  ASSERT_TRUE(ok);
  EXPECT_EQ(u.Nick, "alice");
  EXPECT_EQ(u.Modes, "");
  EXPECT_EQ(l->Len(), 1u);
}

// Lower case here is that of Unicode, without the IRC rule that pairs '[' with '{'. So "a[b]" and
// "a{b}" are two members, while "ÄRGER" and "ärger" are one.
TEST_F(ListTest, NickKeyHasNoIrcCaseMapping) {
  ASSERT_TRUE(l->Insert(Make("a[b]")));
  EXPECT_TRUE(l->Insert(Make("a{b}")));
  ASSERT_TRUE(l->Insert(Make("ÄRGER")));
  EXPECT_TRUE(l->User("ärger").ok);
  EXPECT_FALSE(l->Insert(Make("Ärger")));
}

TEST_F(ListTest, ReadsAreCopies) {
  ASSERT_TRUE(l->Insert(Make("alice", "o")));
  auto [u, ok] = l->User("alice");
  ASSERT_TRUE(ok);
  // Changes the copies from both kinds of read; the later read must still give the stored values.
  u.Nick = "mallory";
  u.Modes = "";
  auto users = l->Users();
  users[0].Away = "changed";
  auto again = l->User("alice");
  EXPECT_EQ(again.u.Nick, "alice");
  EXPECT_EQ(again.u.Modes, "o");
  EXPECT_EQ(again.u.Away, "");
}

TEST_F(ListTest, UsersIntoWritesOverWhatItHolds) {
  // Records longer than the members' own, and more of them, must all go.
  User stale = Make(std::string(40, 'z'), "ov", "@+");
  stale.Away = std::string(40, 'a');
  stale.PrefixedNick = "@zzz";
  std::vector<User> out(5, stale);
  l->UsersInto(out);
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(l->Insert(Make("bob")));
  ASSERT_TRUE(l->InsertFromNamesToken("@alice!a@host"));
  // The stale texts are longer than the new ones, so a tail left behind by overwriting in place
  // would make the comparison fail.
  out.assign(5, stale);
  l->UsersInto(out);
  EXPECT_EQ(out, l->Users());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].PrefixedNick, "@alice");
  EXPECT_EQ(out[1].Away, "");

  // Fewer members than out holds, then more.
  ASSERT_TRUE(l->Remove("alice"));
  l->UsersInto(out);
  EXPECT_EQ(out, l->Users());
  // Now new members are appended, and the vector has to grow from one record to three.
  l->SetAutoSort(false);
  ASSERT_TRUE(l->Insert(Make("carol", "v", "+")));
  ASSERT_TRUE(l->Insert(Make("dave")));
  l->UsersInto(out);
  EXPECT_EQ(out, l->Users());
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(ListTest, UserIntoWritesOverEveryField) {
  ASSERT_TRUE(l->InsertFromNamesToken("@alice!a@host"));
  ASSERT_TRUE(l->Insert(Make("b")));
  User stale = Make(std::string(40, 'z'), "ov", "@+");
  stale.User = stale.Host = stale.Account = stale.Away = std::string(40, 'a');
  stale.PrefixedNick = "@zzz";
  // "alice" has a user and host but no account or away text, and "b" has none of these, so a field
  // skipped because it is empty would still show the stale text.
  for (const char* nick : {"ALICE", "b"}) {
    User out = stale;
    ASSERT_TRUE(l->UserInto(nick, out)) << nick;
    EXPECT_EQ(out, l->User(nick).u) << nick;
  }
  User out = stale;
  // When nothing is found, the record passed in must keep every field.
  EXPECT_FALSE(l->UserInto("carol", out));
  EXPECT_EQ(out, stale);
}

TEST_F(ListTest, PrefixedNickAnswersAsTheRecordDoes) {
  // Gives 'q' a prefix of three bytes, so that code which assumes one byte per prefix fails on
  // "star".
  s.Set("PREFIX", "(qov)\xE2\x98\x85@+");
  ASSERT_TRUE(l->Insert(Make("plain")));
  ASSERT_TRUE(l->Insert(Make("Voiced", "v")));
  ASSERT_TRUE(l->Insert(Make("both", "ov")));
  ASSERT_TRUE(l->Insert(Make("star", "q")));
  for (const char* nick : {"plain", "voiced", "BOTH", "star"}) {
    std::string got = "unchanged";
    ASSERT_TRUE(l->PrefixedNick(nick, got)) << nick;
    EXPECT_EQ(got, l->User(nick).u.PrefixedNick) << nick;
  }
  std::string got = "unchanged";
  EXPECT_FALSE(l->PrefixedNick("nobody", got));
  EXPECT_EQ(got, "unchanged");
}

TEST_F(ListTest, MissingUserIsEmpty) {
  auto [u, ok] = l->User("nobody");
  EXPECT_FALSE(ok);
  EXPECT_EQ(u, User{});
}

TEST_F(ListTest, RemoveKeepsOthersInOrder) {
  // Without sorting the order is that of arrival, so taking out "a" from the middle must leave "c"
  // before "b".
  l->SetAutoSort(false);
  for (const char* n : {"c", "a", "b"}) ASSERT_TRUE(l->Insert(Make(n)));
  EXPECT_TRUE(l->Remove("A"));
  EXPECT_EQ(Shown(*l), (Strings{"c", "b"}));
  EXPECT_FALSE(l->Remove("a"));
  EXPECT_FALSE(l->User("a").ok);
  EXPECT_EQ(l->Len(), 2u);
}

TEST_F(ListTest, RemoveFromSortedList) {
  for (const char* n : {"@c", "a", "+b", "d"}) {
    ASSERT_TRUE(l->InsertFromNamesToken(n));
  }
  EXPECT_TRUE(l->Remove("b"));
  EXPECT_EQ(Shown(*l), (Strings{"@c", "a", "d"}));
}

TEST_F(ListTest, Rename) {
  ASSERT_TRUE(l->InsertFromNamesToken("@alice"));
  ASSERT_TRUE(l->InsertFromNamesToken("carol"));
  // Renaming to the very same nick succeeds. A nick that another member holds, in any letter case,
  // is refused, as is an unknown old nick, and the order check after these shows that nothing
  // changed.
  EXPECT_TRUE(l->Rename("alice", "alice"));
  EXPECT_FALSE(l->Rename("alice", "CAROL"));
  EXPECT_FALSE(l->Rename("nobody", "x"));
  EXPECT_EQ(Shown(*l), (Strings{"@alice", "carol"}));

  EXPECT_TRUE(l->Rename("ALICE", "bob"));
  EXPECT_FALSE(l->User("alice").ok);
  auto [u, ok] = l->User("BOB");
  ASSERT_TRUE(ok);
  EXPECT_EQ(u.Nick, "bob");
  EXPECT_EQ(u.PrefixedNick, "@bob");
  EXPECT_EQ(l->Len(), 2u);
}

TEST_F(ListTest, RenameChangingOnlyLetterCaseStoresIt) {
  ASSERT_TRUE(l->InsertFromNamesToken("+alice"));
  // Old and new nick share one key, so the lookup for a clash finds the member itself; that must
  // not count as taken.
  EXPECT_TRUE(l->Rename("alice", "Alice"));
  auto [u, ok] = l->User("alice");
  ASSERT_TRUE(ok);
  EXPECT_EQ(u.Nick, "Alice");
  EXPECT_EQ(u.PrefixedNick, "+Alice");
  EXPECT_EQ(l->Len(), 1u);
}

TEST_F(ListTest, RenameMovesMember) {
  for (const char* n : {"a", "c", "e"}) ASSERT_TRUE(l->Insert(Make(n)));
  ASSERT_TRUE(l->Rename("a", "d"));
  EXPECT_EQ(Shown(*l), (Strings{"c", "d", "e"}));
  // "B" goes to the front because the order uses the lowered nick: 'b' comes before 'c'. Comparing
  // the stored spelling would give the same place here, but not in EqualRankIgnoresLetterCase
  // below.
  ASSERT_TRUE(l->Rename("e", "B"));
  EXPECT_EQ(Shown(*l), (Strings{"B", "c", "d"}));
}

TEST_F(ListTest, Patch) {
  User u = Make("alice");
  u.User = "al";
  u.Host = "old";
  u.Account = "acct";
  u.Away = "lunch";
  ASSERT_TRUE(l->Insert(u));

  struct Case {
    UserPatch patch;
    std::string user, host, account, away;
  };
  // In the row with "new" and the clear flag both given, the text wins over the flag. A row
  // without text or flag must change nothing.
  const Case cases[] = {
      {MakePatch("", "", "", false, "", false), "al", "old", "acct", "lunch"},
      {MakePatch("", "", "", false, "", true), "al", "old", "acct", ""},
      {MakePatch("", "", "", false, "", false), "al", "old", "acct", "lunch"},
      {MakePatch("", "", "new", true, "", false), "al", "old", "new", "lunch"},
      {MakePatch("", "", "", true, "", false), "al", "old", "", "lunch"},
      {MakePatch("u2", "h2", "", false, "", false), "u2", "h2", "acct",
       "lunch"},
      {MakePatch("", "", "x", false, "y", false), "al", "old", "x", "y"},
  };
  for (const Case& c : cases) {
    // Each row starts from the full record again, so its expected values do not depend on the rows
    // before.
    auto fresh = New(&s);
    ASSERT_TRUE(fresh->Insert(u));
    ASSERT_TRUE(fresh->Patch("ALICE", c.patch));
    auto got = fresh->User("alice").u;
    EXPECT_EQ(got.User, c.user);
    EXPECT_EQ(got.Host, c.host);
    EXPECT_EQ(got.Account, c.account);
    EXPECT_EQ(got.Away, c.away);
    EXPECT_EQ(got.Nick, "alice");
  }
  EXPECT_FALSE(l->Patch("bob", AwayPatch("x")));
}

// Lowering keeps the final "ς" apart from "σ", but case folding makes them equal, so Patch finds a
// member that the key alone would miss. The last check is one letter short and must not match as a
// beginning.
TEST_F(ListTest, PatchMatchesByCaseFolding) {
  ASSERT_TRUE(l->Insert(Make("Σίσυφος")));
  EXPECT_TRUE(l->Patch("σίσυφοσ", AwayPatch("rolling")));
  EXPECT_EQ(l->User("σίσυφος").u.Away, "rolling");
  EXPECT_FALSE(l->Patch("σίσυφο", AwayPatch("x")));
}

// Each step changes one member's fields or nick by far more or far less
// than it holds, around a neighbour that must not change.
// Members come and go, grow and shrink, around every size at which their
// storage changes (one-byte text offsets end at 255 bytes, small blocks at
// a few hundred), and the list empties and fills again: every read gives
// exactly what was stored.
TEST_F(ListTest, MembersOfEverySizeComeAndGo) {
  std::map<std::string, User> want;
  // Looks each member up by nick and so does not test order. Equal sizes plus a match for each one
  // rule out lost members. ASSERT macros return from where they stand, which is why the lambda
  // returns nothing.
  const auto check = [&](const char* when) {
    const std::vector<User> users = l->Users();
    ASSERT_EQ(users.size(), want.size()) << when;
    for (const User& u : users) {
      const auto it = want.find(u.Nick);
      ASSERT_NE(it, want.end()) << when << ": " << u.Nick;
      EXPECT_EQ(u.User, it->second.User) << when << ": " << u.Nick;
      EXPECT_EQ(u.Host, it->second.Host) << when << ": " << u.Nick;
      EXPECT_EQ(u.Away, it->second.Away) << when << ": " << u.Nick;
      EXPECT_EQ(u.Modes, it->second.Modes) << when << ": " << u.Nick;
    }
  };
  const std::size_t sizes[] = {0,   1,   7,   100, 200, 230, 240,  250,
                               254, 255, 256, 257, 300, 600, 70000};
  // The second round works on a list that has already been filled and emptied.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 300; ++i) {
      const std::size_t size = sizes[i % std::size(sizes)];
      User u = Make("n" + std::to_string(i), i % 3 == 0 ? "o" : "");
      // User and host together come to exactly the chosen size, odd ones too: 255 is split into
      // 127 and 128.
      u.User = std::string(size / 2, 'u');
      u.Host = std::string(size - size / 2, static_cast<char>('a' + i % 26));
      want[u.Nick] = u;
      ASSERT_TRUE(l->Insert(u));
    }
    check("inserted");
    // Takes out every second member, so those that stay are next to ones that went.
    for (std::size_t i = 0; i < 300; i += 2) {
      const std::string nick = "n" + std::to_string(i);
      ASSERT_TRUE(l->Remove(nick));
      want.erase(nick);
    }
    check("half removed");
    for (std::size_t i = 1; i < 300; i += 2) {
      const std::string nick = "n" + std::to_string(i);
      // The shift picks another size than the member was made with: "n1" came with 1 byte of user
      // and host and now gets 240 bytes of away text, while the new "m1" gets a host of 200.
      const std::string away(sizes[(i + 5) % std::size(sizes)], 'w');
      ASSERT_TRUE(l->Patch(nick, AwayPatch(away)));
      want[nick].Away = away;
      User u = Make("m" + std::to_string(i));
      u.Host = std::string(sizes[(i + 3) % std::size(sizes)], 'h');
      ASSERT_TRUE(l->Insert(u));
      want[u.Nick] = u;
    }
    check("patched and refilled");
    // Removes from the list only and clears the model afterwards, since erasing from the map
    // inside this loop would invalidate its iterator.
    for (const auto& [nick, u] : want) ASSERT_TRUE(l->Remove(nick));
    want.clear();
    check("emptied");
  }
}

TEST_F(ListTest, FieldsAndNicksOutgrowingTheirRoom) {
  const std::string huge(70000, 'a');  // beyond 16-bit offsets
  const std::string longText(300, 'w');
  // The 'o' keeps this member ahead of "zoe" whatever it is renamed to, so users[0] below is the
  // one being changed.
  User first = Make("aaron", "o", "@");
  first.User = "u";
  first.Host = "h";
  ASSERT_TRUE(l->Insert(first));
  ASSERT_TRUE(l->Insert(Make("zoe", "v", "+")));
  // The rename comes first, then the patch. The other fields are the whole state expected
  // afterwards.
  struct Step {
    std::string rename;  // to this nick, when not empty
    UserPatch patch;
    std::string nick, user, host, account, away;
  };
  // The steps build on each other: what a patch does not name must carry over. The away text goes
  // from 300 bytes to none, then to 70000, and the nick grows to 70005 bytes and falls back to
  // two. The last step replaces "host" by a text of the same length.
  const Step steps[] = {
      {"", AwayPatch(longText), "aaron", "u", "h", "", longText},
      {"", MakePatch("", "", "", false, "", true), "aaron", "u", "h", "", ""},
      {"", AwayPatch(huge), "aaron", "u", "h", "", huge},
      {"", MakePatch("", "", "acct", false, "", false), "aaron", "u", "h",
       "acct", huge},
      {"", MakePatch("", "", "", false, "", true), "aaron", "u", "h", "acct",
       ""},
      {"Aaron" + std::string(100, 'n'), MakePatch("", "", "", false, "", false),
       "Aaron" + std::string(100, 'n'), "u", "h", "acct", ""},
      {"AARON" + huge, MakePatch("u2", huge, "", false, "", false),
       "AARON" + huge, "u2", huge, "acct", ""},
      {"Ab", MakePatch("", "host", "", true, "", false), "Ab", "u2", "host", "",
       ""},
      {"", MakePatch("", "HOST", "a", false, "back", false), "Ab", "u2", "HOST",
       "a", "back"},
  };
  // The nick the member has now; it must follow each rename or the next patch would miss.
  std::string current = "aaron";
  for (const Step& step : steps) {
    if (!step.rename.empty()) {
      ASSERT_TRUE(l->Rename(current, step.rename));
      current = step.rename;
    }
    ASSERT_TRUE(l->Patch(current, step.patch));
    const std::vector<User> users = l->Users();
    ASSERT_EQ(users.size(), 2u);
    const User& got = users[0];
    EXPECT_EQ(got.Nick, step.nick);
    EXPECT_EQ(got.User, step.user);
    EXPECT_EQ(got.Host.size(), step.host.size());
    EXPECT_EQ(got.Host, step.host);
    EXPECT_EQ(got.Account, step.account);
    EXPECT_EQ(got.Away.size(), step.away.size());
    EXPECT_EQ(got.Away, step.away);
    EXPECT_EQ(got.Modes, "o");
    EXPECT_EQ(got.PrefixedNick, "@" + step.nick);
    // The neighbour must come through every step unchanged.
    EXPECT_EQ(users[1].PrefixedNick, "+zoe");
    EXPECT_TRUE(l->Has(step.nick));
    // Also changes the modes while the member has this size. 'v' is below 'o', so it does not
    // move, and removing it puts "o" back for the next step.
    EXPECT_TRUE(l->AddMode(step.nick, U'v'));
    EXPECT_TRUE(l->RemoveMode(step.nick, U'v'));
  }
  EXPECT_EQ(Shown(*l), (Strings{"@Ab", "+zoe"}));
}

// One member stands for a nick by key, another by case folding ("ſ" folds
// to "s"); the combined operation must answer and patch as the two separate
// ones do.
TEST_F(ListTest, PatchPrefixedNickDoesWhatPatchAndPrefixedNickDo) {
  // "Sam" and "ſam" can both be inserted because their keys differ, "sam" and "ſam", although both
  // fold to "sam".
  const auto fill = [this](List& list) {
    ASSERT_TRUE(list.Insert(Make("Sam", "o", "@")));
    ASSERT_TRUE(list.Insert(Make("ſam", "v", "+")));
    ASSERT_TRUE(list.Insert(Make("bob")));
    ASSERT_TRUE(list.Insert(Make("Ärger", "v", "+")));
  };
  const std::string nicks[] = {"sam",   "SAM",   "ſam",    "bob", "BOB",
                               "ärger", "ÄRGER", "nobody", ""};
  for (const std::string& nick : nicks) {
    SCOPED_TRACE(nick);
    // Two equal lists, one taking the separate calls and one the joint call, made anew for every
    // nick so that no patch carries over.
    auto apart = New(&s);
    auto joint = New(&s);
    fill(*apart);
    fill(*joint);
    const UserPatch patch = MakePatch("", "", "acct-" + nick, false, "", false);
    std::string expected = "unchanged";
    // The joint call must report what PrefixedNick finds, so its answer is kept and that of Patch
    // is dropped.
    const bool found = apart->PrefixedNick(nick, expected);
    (void)apart->Patch(nick, patch);
    std::string got = "unchanged";
    EXPECT_EQ(joint->PatchPrefixedNick(nick, patch, got), found);
    EXPECT_EQ(got, expected);
    // Comparing whole lists also shows a patch that landed on the other of "Sam" and "ſam".
    EXPECT_EQ(joint->Users(), apart->Users());
  }
}

// AccountPrefixedNick is PatchPrefixedNick with an account-only patch: the
// same answers and the same list after each of a run of accounts (kept,
// changed, grown past what a member's block holds, shrunk, cleared), for
// senders found by key, by folding, both, and not at all.
TEST_F(ListTest, AccountPrefixedNickDoesWhatAnAccountPatchDoes) {
  // Without "Sam", "sam" stands only for the member whose folding it is.
  const auto fill = [this](List& list, bool withSam) {
    if (withSam) {
      ASSERT_TRUE(list.Insert(Make("Sam", "o", "@")));
    }
    ASSERT_TRUE(list.Insert(Make("ſam", "v", "+")));
    ASSERT_TRUE(list.Insert(Make("bob")));
    ASSERT_TRUE(list.Insert(Make("Ärger", "v", "+")));
  };
  const std::string nicks[] = {"sam", "SAM",   "ſam",    "bob",
                               "BOB", "ärger", "nobody", ""};
  // All go to the same pair of lists in turn, so each replaces the one before: the same again, one
  // byte more, fewer, 300 bytes, one byte, none, and then set again.
  const std::string accounts[] = {
      "acct1", "acct1", "acct22", "a", std::string(300, 'x'), "b", "", "acct3"};
  for (const bool withSam : {true, false}) {
    for (const std::string& nick : nicks) {
      SCOPED_TRACE(nick + (withSam ? " with Sam" : ""));
      auto patched = New(&s);
      auto direct = New(&s);
      fill(*patched, withSam);
      fill(*direct, withSam);
      for (const std::string& account : accounts) {
        SCOPED_TRACE(account.size());
        // An empty account stands for clearing it here, so the patch must raise the flag; without
        // it the empty text would mean "leave as it is" and the two lists would differ.
        const UserPatch patch =
            MakePatch("", "", account, account.empty(), "", false);
        std::string expected = "unchanged";
        const bool found = patched->PatchPrefixedNick(nick, patch, expected);
        std::string got = "unchanged";
        EXPECT_EQ(direct->AccountPrefixedNick(nick, account, got), found);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(direct->Users(), patched->Users());
      }
    }
  }
}

// Nicks of every length around the word sizes a lookup works in, in mixed
// case and with bytes beyond ASCII, are found in any letter case by every
// lookup, and a member's patches land on it alone.
TEST_F(ListTest, LookupsAgreeForEveryNickLengthAndCase) {
  std::vector<std::string> nicks;
  for (std::size_t n = 1; n <= 70; ++n) {
    std::string nick;
    for (std::size_t i = 0; i < n; ++i) {
      // Every third letter is upper case, and the start moves with the length: n = 3 gives "Def".
      // No two of these have the same length, so their keys cannot clash.
      nick += static_cast<char>((i % 3 == 0 ? 'A' : 'a') + (n + i) % 26);
    }
    nicks.push_back(nick);
  }
  nicks.push_back("[Z]@`{z}~");
  nicks.push_back("\xc3\x84rger");
  // The literal is in two parts because a \x escape takes all hex digits after it and would
  // swallow the 'e'. The same goes for the 'B' in the nick below.
  nicks.push_back(
      "Stra\xc3\x9f"
      "e");
  nicks.push_back(
      "bad\xff"
      "Byte");
  for (const std::string& nick : nicks) ASSERT_TRUE(l->Insert(Make(nick)));
  // Changes ASCII letters only, so the bytes beyond ASCII stay as they are and the key remains the
  // same.
  const auto upper = [](std::string text) {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  };
  for (const std::string& nick : nicks) {
    for (const std::string& asked :
         {nick, internal::ToLower(nick), upper(nick)}) {
      SCOPED_TRACE(asked);
      std::string out;
      EXPECT_TRUE(l->PrefixedNick(asked, out));
      EXPECT_EQ(out, nick);
      EXPECT_TRUE(l->Has(asked));
      // Emptied so that the answer of the first lookup cannot pass for that of the second.
      out.clear();
      const UserPatch patch = MakePatch("", "", "a-" + asked, false, "", false);
      EXPECT_TRUE(l->PatchPrefixedNick(asked, patch, out));
      EXPECT_EQ(out, nick);
      EXPECT_EQ(l->User(nick).u.Account, "a-" + asked);
    }
  }
  // "[z]" and "[Z]" differ only under IRC case mapping, which the key
  // leaves out.
  std::string out = "unchanged";
  EXPECT_FALSE(l->PrefixedNick("{Z}@`{z}~", out));
  EXPECT_FALSE(l->PatchPrefixedNick("{Z}@`{z}~", UserPatch{}, out));
  EXPECT_EQ(out, "unchanged");
  for (const std::string& nick : nicks) {
    // The upper-case form was asked last, so its account must be the one left; a patch meant for
    // another nick would have replaced it.
    EXPECT_EQ(l->User(nick).u.Account, "a-" + upper(nick));
  }
  EXPECT_EQ(l->Len(), nicks.size());
}

// Short nicks that differ in one byte only, at every place of every length
// below a word and just past it, are told apart: each byte of a short nick
// is part of its key, once, and nothing else is.
TEST_F(ListTest, ShortNicksDifferingInOneByteAreDistinctMembers) {
  for (std::size_t n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    // Replaces the fixture's list, since every length needs an empty one.
    l = New(&s);
    std::vector<std::string> nicks;
    const std::string base(n, 'a');
    nicks.push_back(base);
    // Length 2 gives "aa", then "ba", "Qa", "0a", "ab", "aQ" and "a0": in all 1 + 3n members, with
    // 'Q' for a byte that lowering changes.
    for (std::size_t at = 0; at < n; ++at) {
      for (const char c : {'b', 'Q', '0'}) {
        std::string nick = base;
        nick[at] = c;
        nicks.push_back(nick);
      }
    }
    for (const std::string& nick : nicks) {
      ASSERT_TRUE(l->Insert(Make(nick))) << nick;
    }
    for (const std::string& nick : nicks) {
      std::string out;
      ASSERT_TRUE(l->PrefixedNick(nick, out)) << nick;
      EXPECT_EQ(out, nick);
      out.clear();
      ASSERT_TRUE(l->AccountPrefixedNick(nick, "a-" + nick, out)) << nick;
      EXPECT_EQ(out, nick);
    }
    // Read back in a loop of its own, after all patches, so that a later patch landing on an
    // earlier member is noticed.
    for (const std::string& nick : nicks) {
      EXPECT_EQ(l->User(nick).u.Account, "a-" + nick);
    }
    std::string out = "unchanged";
    // Three near misses: the same length with other letters, one byte more, and one byte less,
    // which for length 1 is the empty nick.
    EXPECT_FALSE(l->PrefixedNick(std::string(n, 'c'), out));
    EXPECT_FALSE(l->PrefixedNick(base + "a", out));
    EXPECT_FALSE(l->PrefixedNick(base.substr(1), out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(l->Len(), nicks.size());
  }
}

// Nicks past ASCII whose lowering changes their length, holds invalid bytes
// or passes the length a key is lowered in place for: each is found by its
// lowering and its upper case, and they are shown in the byte order of
// their lowerings.
TEST_F(ListTest, KeysPastAsciiAreLoweredAsToLowerLowers) {
  // U+023A takes two bytes and its lower case three, so the 21 of them are 42 bytes with a key of
  // 63. Adding "x" and "xy" gives keys of 64 and 65 bytes.
  std::string grows;
  for (int i = 0; i < 21; ++i) grows += "\u023A";
  const Strings nicks = {
      "\u023A\u023Ab",  // 2 bytes lower to 3
      "\u0130stanbul",  // 2 bytes lower to 1
      "\u03A3\u0391\u03A3",
      "\U00010400x",    // 4 bytes
      "A\xC3",          // truncated
      "B\xE2\x82z",     // truncated
      "C\xED\xA0\x80",  // a surrogate
      "D\xFF\xC3\x84",
      grows,                               // 63 bytes lower to 84
      grows + "x",                         // 64
      grows + "xy",                        // 65
      grows + "\u023A\u023A\u023A\u00C4",  // 71
  };
  for (const std::string& nick : nicks) ASSERT_TRUE(l->Insert(Make(nick)));
  Strings keys;
  for (const std::string& nick : nicks) keys.push_back(internal::ToLower(nick));
  // std::string compares its bytes as unsigned values, so this is plain byte order. No member has
  // a mode yet, so the key alone decides the order.
  std::sort(keys.begin(), keys.end());
  Strings shown;
  for (const User& u : l->Users()) shown.push_back(internal::ToLower(u.Nick));
  EXPECT_EQ(shown, keys);
  for (const std::string& nick : nicks) {
    SCOPED_TRACE(nick);
    const std::string lower = internal::ToLower(nick);
    const std::string upper = internal::ToUpper(nick);
    EXPECT_TRUE(l->Has(lower));
    EXPECT_EQ(l->User(lower).u.Nick, nick);
    std::string out;
    EXPECT_TRUE(l->PrefixedNick(lower, out));
    EXPECT_EQ(out, nick);
    // Upper case has to find the member only if lowering it leads back to the same key.
    if (internal::ToLower(upper) == lower) {
      EXPECT_TRUE(l->Has(upper));
      EXPECT_TRUE(l->AddMode(upper, U'o'));
      EXPECT_EQ(l->User(nick).u.PrefixedNick, "@" + nick);
    }
  }
  // Renamed by its lowering to its upper case, then removed by that.
  for (const std::string& nick : nicks) {
    SCOPED_TRACE(nick);
    const std::string upper = internal::ToUpper(nick);
    ASSERT_TRUE(l->Rename(internal::ToLower(nick), upper));
    EXPECT_EQ(l->User(internal::ToLower(upper)).u.Nick, upper);
    EXPECT_TRUE(l->Remove(internal::ToLower(upper)));
    EXPECT_FALSE(l->Has(nick));
  }
  // Each rename and removal must have hit its own member for nothing to be left.
  EXPECT_EQ(l->Len(), 0u);
}

// Patches through PatchPrefixedNick against a model of the member: texts
// set, changed, grown, shrunk and cleared, one at a time and together, while
// the neighbours keep theirs.
TEST_F(ListTest, PatchPrefixedNickKeepsEveryText) {
  User first = Make("Alice", "o", "@");
  first.User = "~alice";
  first.Host = "host.example";
  ASSERT_TRUE(l->Insert(first));
  User before = Make("aaa", "v", "+");
  before.Account = "aaa-account";
  ASSERT_TRUE(l->Insert(before));
  User after = Make("zed");
  after.Away = "gone";
  ASSERT_TRUE(l->Insert(after));
  // Read back from the list and not taken from the records above, because Insert fills in
  // PrefixedNick.
  const std::vector<User> neighbours = {l->User("aaa").u, l->User("zed").u};
  User model = l->User("alice").u;
  const std::string grown(200, 'g');
  const std::string huge(300, 'h');
  // The same account twice, clearing what is already empty and a patch that names nothing must all
  // leave the record as it was.
  const UserPatch patches[] = {
      MakePatch("", "", "acct1", false, "", false),
      MakePatch("", "", "acct1", false, "", false),
      MakePatch("", "", "acct22", false, "", false),
      MakePatch("", "", "a", false, "", false),
      MakePatch("", "", "", true, "", false),
      MakePatch("", "", "", true, "", false),
      MakePatch("", "", "", false, "", false),
      MakePatch("", "other.example", "", false, "", false),
      MakePatch("~al", "", "acct3", false, "", false),
      MakePatch("", "", "", false, "lunch", false),
      MakePatch("", "", "acct4", false, "", true),
      MakePatch("", "", grown, false, "", false),
      MakePatch("u", "h", "acct5", false, grown, false),
      MakePatch("", "", huge, false, "", false),
      MakePatch("", "", "acct6", false, "", true),
      MakePatch("", "", "", true, "", false),
      MakePatch("", "", "acct7", false, "", false),
  };
  const std::string asked[] = {"alice", "ALICE", "Alice"};
  int step = 0;
  for (const UserPatch& patch : patches) {
    SCOPED_TRACE(step);
    // A text or the flag sets the field to the patch's text, which is empty when only the flag is
    // given.
    if (!patch.Account.empty() || patch.ClearAccount) {
      model.Account = patch.Account;
    }
    if (!patch.Away.empty() || patch.ClearAway) model.Away = patch.Away;
    if (!patch.User.empty()) model.User = patch.User;
    if (!patch.Host.empty()) model.Host = patch.Host;
    std::string out = "x";
    // Asks in a different letter case each time; the answer must keep the stored "Alice".
    EXPECT_TRUE(l->PatchPrefixedNick(asked[step++ % 3], patch, out));
    EXPECT_EQ(out, "@Alice");
    const std::vector<User> users = l->Users();
    ASSERT_EQ(users.size(), 3u);
    // "Alice" comes first through 'o', before "aaa" with 'v', though "aaa" has the lower key.
    EXPECT_EQ(users[0], model);
    EXPECT_EQ(users[1], neighbours[0]);
    EXPECT_EQ(users[2], neighbours[1]);
    // The mode change goes there and back, so the record must end up equal to the model, texts
    // included.
    EXPECT_TRUE(l->AddMode("alice", U'v'));
    EXPECT_TRUE(l->RemoveMode("alice", U'v'));
    EXPECT_EQ(l->User("alice").u, model);
  }
}

// Joins, parts and renames in numbers that grow and shrink the index many
// times, against a plain set of keys.
TEST(ListIndex, AgreesWithASetThroughChurn) {
  // No PREFIX is set and no member has a mode, so display order is key order, the same as that of
  // a std::set.
  isupport::ISupport s;
  auto l = New(&s);
  std::set<std::string> model;
  // A fixed seed makes each run repeat the same operations, so a failure can be seen again.
  std::mt19937 rng(99);
  const auto nick = [&rng] { return "n" + std::to_string(rng() % 3000); };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = nick();
    switch (rng() % 4) {
      case 0:
      case 1: {
        User u;
        u.Nick = a;
        EXPECT_EQ(l->Insert(u), model.insert(a).second);
        break;
      }
      case 2:
        EXPECT_EQ(l->Remove(a), model.erase(a) == 1);
        break;
      default: {
        const std::string b = nick();
        // A rename needs the old nick to be there and the new one to be free, except that renaming
        // to itself succeeds.
        const bool ok = model.contains(a) && (a == b || !model.contains(b));
        EXPECT_EQ(l->Rename(a, b), ok);
        if (ok) {
          // With a equal to b this takes the nick out and puts it back, so the model stays right
          // without a special case.
          model.erase(a);
          model.insert(b);
        }
      }
    }
  }
  ASSERT_EQ(l->Len(), model.size());
  // Asks for every nick that can be drawn, so keys left behind in the index after a removal are
  // found too.
  for (int i = 0; i < 3000; ++i) {
    const std::string a = "n" + std::to_string(i);
    EXPECT_EQ(l->Has(a), model.contains(a)) << a;
  }
  std::vector<std::string> shown;
  for (const User& u : l->Users()) shown.push_back(u.Nick);
  EXPECT_EQ(shown, std::vector<std::string>(model.begin(), model.end()));
}

TEST_F(ListTest, SortOrder) {
  for (const char* n : {"carol", "@bob", "+alice", "@Adam", "dave", "+_zed"}) {
    ASSERT_TRUE(l->InsertFromNamesToken(n));
  }
  // '_' has a lower byte value than 'a', so "_zed" comes before "alice"; "Adam" comes before "bob"
  // because both are compared in lower case.
  const Strings want{"@Adam", "@bob", "+_zed", "+alice", "carol", "dave"};
  EXPECT_EQ(Shown(*l), want);

  auto burst = New(&s);
  // Fills a second list unsorted and sorts it at the end; the result must be the same as sorting
  // at every insert.
  burst->SetAutoSort(false);
  for (const char* n : {"carol", "@bob", "+alice", "@Adam", "dave", "+_zed"}) {
    ASSERT_TRUE(burst->InsertFromNamesToken(n));
  }
  EXPECT_EQ(Shown(*burst),
            (Strings{"carol", "@bob", "+alice", "@Adam", "dave", "+_zed"}));
  burst->SetAutoSort(true);
  EXPECT_EQ(Shown(*burst), want);
}

TEST_F(ListTest, EqualRankIgnoresLetterCase) {
  // In plain byte order "Zed" would come first and "Adam" next, ahead of "alice".
  for (const char* n : {"Zed", "alice", "Adam"})
    ASSERT_TRUE(l->Insert(Make(n)));
  EXPECT_EQ(Shown(*l), (Strings{"Adam", "alice", "Zed"}));
}

TEST_F(ListTest, SetAutoSortFalseSortsOnceThenAppends) {
  l->SetAutoSort(false);
  for (const char* n : {"c", "a"}) ASSERT_TRUE(l->Insert(Make(n)));
  // Sorting is already off, yet the call still puts what is there in order once. After it "b" is
  // appended, and "c" gets its prefix without moving.
  l->SetAutoSort(false);
  EXPECT_EQ(Shown(*l), (Strings{"a", "c"}));
  ASSERT_TRUE(l->Insert(Make("b")));
  ASSERT_TRUE(l->AddMode("c", 'o'));
  EXPECT_EQ(Shown(*l), (Strings{"a", "@c", "b"}));
  l->SetAutoSort(true);
  EXPECT_EQ(Shown(*l), (Strings{"@c", "a", "b"}));
}

TEST_F(ListTest, ModeChanges) {
  struct Case {
    std::string token;  // NAMES token of the member "n"
    bool add;
    char32_t mode;
    bool ok;
    std::string modes, prefixes, shown;
  };
  // True means that the member exists and the mode is a member mode, not that something changed:
  // adding 'o' to "@n" and taking 'o' from "+n" both succeed. 'b' and 'm' are refused.
  const Case cases[] = {
      {"@n", true, 'v', true, "ov", "@+", "@n"},
      {"+n", true, 'o', true, "ov", "@+", "@n"},
      {"@n", true, 'o', true, "o", "@", "@n"},
      {"n", true, 'b', false, "", "", "n"},
      {"@+n", false, 'o', true, "v", "+", "+n"},
      {"@+n", false, 'v', true, "o", "@", "@n"},
      {"+n", false, 'o', true, "v", "+", "+n"},
      {"@n", false, 'm', false, "o", "@", "@n"},
  };
  for (const Case& c : cases) {
    auto fresh = New(&s);
    ASSERT_TRUE(fresh->InsertFromNamesToken(c.token));
    bool ok =
        c.add ? fresh->AddMode("N", c.mode) : fresh->RemoveMode("N", c.mode);
    EXPECT_EQ(ok, c.ok) << c.token << " " << c.add << static_cast<char>(c.mode);
    auto u = fresh->User("n").u;
    EXPECT_EQ(u.Modes, c.modes) << c.token;
    EXPECT_EQ(u.Prefixes, c.prefixes) << c.token;
    EXPECT_EQ(u.PrefixedNick, c.shown) << c.token;
  }
  EXPECT_FALSE(l->AddMode("ghost", 'o'));
  EXPECT_FALSE(l->RemoveMode("ghost", 'o'));
}

TEST_F(ListTest, ModeChangesMoveMembers) {
  for (const char* n : {"@a", "@c", "+b", "+d", "e"}) {
    ASSERT_TRUE(l->InsertFromNamesToken(n));
  }
  ASSERT_TRUE(l->AddMode("e", 'o'));
  EXPECT_EQ(Shown(*l), (Strings{"@a", "@c", "@e", "+b", "+d"}));
  ASSERT_TRUE(l->AddMode("a", 'v'));  // below the highest: stays
  EXPECT_EQ(Shown(*l), (Strings{"@a", "@c", "@e", "+b", "+d"}));
  // "a" falls back to the 'v' added above, not to no mode, and so lands before "+b".
  ASSERT_TRUE(l->RemoveMode("a", 'o'));
  EXPECT_EQ(Shown(*l), (Strings{"@c", "@e", "+a", "+b", "+d"}));
  ASSERT_TRUE(l->RemoveMode("d", 'v'));
  // Without a mode "c" is placed by its key, ahead of "d".
  ASSERT_TRUE(l->RemoveMode("c", 'o'));
  EXPECT_EQ(Shown(*l), (Strings{"@e", "+a", "+b", "c", "d"}));
}

TEST_F(ListTest, NewPrefixTakesEffectAtNextSort) {
  for (const char* n : {"@a", "+b", "c"})
    ASSERT_TRUE(l->InsertFromNamesToken(n));
  // Puts 'v' above 'o' but keeps the pairs, so the prefixes shown stay right and only the order
  // becomes outdated.
  s.Set("PREFIX", "(vo)+@");
  // Operations that do not sort keep the old order.
  ASSERT_TRUE(l->Remove("c"));
  EXPECT_EQ(Shown(*l), (Strings{"@a", "+b"}));
  // The insert sorts everyone: "+b" passes "@a" although neither was touched.
  ASSERT_TRUE(l->Insert(Make("d")));
  EXPECT_EQ(Shown(*l), (Strings{"+b", "@a", "d"}));
}

TEST_F(ListTest, CaseOnlyRenameAppliesNewPrefix) {
  for (const char* n : {"@a", "+b"}) ASSERT_TRUE(l->InsertFromNamesToken(n));
  s.Set("PREFIX", "(vo)+@");
  // The key stays the same, so the rename alone could not change the order; it has to sort by the
  // new ranks all the same.
  ASSERT_TRUE(l->Rename("a", "A"));
  EXPECT_EQ(Shown(*l), (Strings{"+b", "@A"}));
}

TEST_F(ListTest, AddModeAfterPrefixChangeSortsEveryone) {
  for (const char* n : {"@a", "+b", "c"})
    ASSERT_TRUE(l->InsertFromNamesToken(n));
  s.Set("PREFIX", "(vo)+@");
  // Moving "c" alone would not do, because "a" and "b" still stand in the order of the old ranks.
  ASSERT_TRUE(l->AddMode("c", 'o'));
  EXPECT_EQ(Shown(*l), (Strings{"+b", "@a", "@c"}));
}

// Random operations against a model that sorts the whole list with the
// specified comparison whenever the list is due to re-sort.
TEST(ListProperty, OrderMatchesFullSort) {
  isupport::ISupport s;
  s.Set("PREFIX", "(qaohv)~&@%+");
  // Changing to "(ov)@+" leaves members with modes that are no longer ranked, and the last value
  // ranks the same modes in another order.
  const char* prefixes[] = {"(qaohv)~&@%+", "(ov)@+", "(hvoaq)%+@&~"};
  // Few nicks, many of them sharing a key, so that clashes and renames that change only letter
  // case come up often. "a[b]" and "a{b}" have different keys.
  const std::string pool[] = {"alice", "Alice", "bob",  "BOB",  "carol",
                              "_zed",  "Zed",   "a[b]", "a{b}", "ärger",
                              "ÄRGER", "dave",  "erin", "x",    "X1",
                              "Σσ",    "",      "mike", "nina", "oscar"};
  // 'b' and 'm' are in none of the PREFIX values, so changing them must be refused.
  const char modes[] = "qaohvbm";
  std::mt19937 rng(12345);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };

  // Rounds from 20 on also turn sorting off again while it is off, as each
  // line of a NAMES reply does, and look at the whole list only now and
  // then, so that sorts put off stay so across many changes.
  for (int round = 0; round < 40; ++round) {
    const bool sparse = round >= 20;
    auto l = New(&s);
    bool autosort = true;
    std::vector<std::string> model;  // nick keys in expected display order
    // False while members have two or more different unranked modes as their highest, when more
    // than one order is right.
    bool determinate = true;
    std::vector<User> reused;

    // Modes are taken from the list itself; the model keeps only keys and their order.
    auto highestOf = [&](std::string_view key) {
      return l->User(key).u.HighestMode();
    };
    // Reads members one by one: a read of the whole list in order would
    // carry out any sort the list has put off, and hide it from the test.
    auto modelSort = [&] {
      std::map<std::string, char32_t> highest;
      std::set<char32_t> outside;
      for (const auto& key : model) {
        const char32_t h = highestOf(key);
        highest[key] = h;
        if (h != 0 && !s.IsPermissionMode(h)) outside.insert(h);
      }
      determinate = outside.size() < 2;
      // With two such modes the comparison is no strict weak order: members with modes x, y, x can
      // be a before c while b equals both, and std::sort must not be given that.
      if (!determinate) return;
      std::sort(model.begin(), model.end(),
                [&](const std::string& a, const std::string& b) {
                  char32_t ha = highest[a], hb = highest[b];
                  if (ha != hb) return s.IsModeHigher(ha, hb);
                  return a < b;
                });
    };
    auto has = [&](const std::string& key) {
      return std::find(model.begin(), model.end(), key) != model.end();
    };

    for (int step = 0; step < 300; ++step) {
      const std::string& nick = pool[pick(std::size(pool))];
      const std::string key = internal::ToLower(nick);
      switch (pick(10)) {
        case 0:
        case 1: {
          std::string token;
          // Only prefixes in force, and none for the empty nick, so that
          // the nick stays what the model expects.
          for (int k = nick.empty() ? 0 : static_cast<int>(pick(3)); k > 0;
               --k) {
            char p = "~&@%+"[pick(5)];
            if (s.Mode(static_cast<unsigned char>(p)) != 0) token.push_back(p);
          }
          bool want = !has(key);
          ASSERT_EQ(l->InsertFromNamesToken(token + nick), want);
          if (want) {
            // Appended first, which is where the member stays while sorting is off.
            model.push_back(key);
            if (autosort) modelSort();
          }
          break;
        }
        case 2: {
          bool want = has(key);
          ASSERT_EQ(l->Remove(nick), want);
          // A removal does not sort, even if PREFIX has changed since the last sort.
          if (want) model.erase(std::find(model.begin(), model.end(), key));
          break;
        }
        case 3: {
          const std::string& to = pool[pick(std::size(pool))];
          const std::string toKey = internal::ToLower(to);
          bool want = has(key) && (nick == to || toKey == key || !has(toKey));
          ASSERT_EQ(l->Rename(nick, to), want) << nick << " -> " << to;
          // The very same nick is a success without effect and does not sort, whereas a change of
          // letter case does.
          if (want && nick != to) {
            *std::find(model.begin(), model.end(), key) = toKey;
            if (autosort) modelSort();
          }
          break;
        }
        case 4:
        case 5:
        case 6: {
          char32_t mode = static_cast<unsigned char>(modes[pick(7)]);
          bool add = pick(2) == 0;
          bool want = has(key) && s.IsPermissionMode(mode);
          char32_t before = want ? highestOf(key) : 0;
          bool ok = add ? l->AddMode(nick, mode) : l->RemoveMode(nick, mode);
          ASSERT_EQ(ok, want);
          // Only a change of the highest mode sorts: giving 'v' to a member that has 'o' moves
          // nobody, even when new ranks are waiting.
          if (want && autosort && highestOf(key) != before) modelSort();
          break;
        }
        case 7:
          if (pick(4) == 0) {
            // The model is not sorted here. New ranks count from the next sort on, and a sort the
            // list has put off must still come out by the ranks in force when it became due.
            s.Set("PREFIX", prefixes[pick(std::size(prefixes))]);
          } else {
            ASSERT_EQ(l->Patch(nick, AwayPatch("a")), has(key));
          }
          break;
        default:
          if (pick(5) == 0) {
            autosort = !autosort;
            // Turning sorting off sorts just as turning it on does, so the model sorts either way.
            l->SetAutoSort(autosort);
            modelSort();
          } else if (sparse && !autosort && pick(2) == 0) {
            // Off while already off: once more a single sort is due.
            l->SetAutoSort(false);
            modelSort();
          }
          break;
      }

      if (sparse && pick(8) != 0) continue;
      auto users = l->Users();
      // One vector over every step, so its records are written over.
      l->UsersInto(reused);
      ASSERT_EQ(reused, users);
      ASSERT_EQ(users.size(), model.size());
      ASSERT_EQ(l->Len(), model.size());
      std::vector<std::string> got;
      for (const auto& u : users) {
        got.push_back(internal::ToLower(u.Nick));
        auto found = l->User(u.Nick);
        ASSERT_TRUE(found.ok);
        ASSERT_EQ(found.u, u);
      }
      if (determinate) {
        ASSERT_EQ(got, model) << "round " << round << " step " << step;
      } else {
        // The order is open here, so only the set of members is compared.
        std::vector<std::string> a = got, b = model;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b);
      }
    }
  }
}

// Enough members for the list to span many internal blocks.
TEST(ListProperty, LargeListMatchesFullSort) {
  isupport::ISupport s;
  s.Set("PREFIX", "(qaohv)~&@%+");
  auto l = New(&s);
  std::mt19937 rng(99);
  std::vector<std::string> nicks;
  for (int i = 0; i < 6000; ++i) {
    // "N5" and "n5" have the same key, so some inserts are refused; just the nicks that went in
    // are kept.
    std::string nick = (rng() % 2 ? "N" : "n") + std::to_string(rng() % 100000);
    std::string token;
    if (rng() % 10 == 0) token = rng() % 2 ? "@" : "+";
    if (l->InsertFromNamesToken(token + nick)) nicks.push_back(nick);
  }
  const auto check = [&] {
    auto users = l->Users();
    ASSERT_EQ(users.size(), l->Len());
    auto want = users;
    // PREFIX stays the same throughout, so every mode a member has is ranked. With unique keys
    // that leaves one right order, and the sorted copy must match exactly.
    std::sort(want.begin(), want.end(), [&](const User& a, const User& b) {
      if (a.HighestMode() != b.HighestMode()) {
        return s.IsModeHigher(a.HighestMode(), b.HighestMode());
      }
      return internal::ToLower(a.Nick) < internal::ToLower(b.Nick);
    });
    ASSERT_EQ(users, want);
  };
  check();
  const char modes[] = "qaohv";
  for (int step = 0; step < 4000; ++step) {
    // A copy, because the push_back below may move the vector's strings. Nicks that were removed
    // or renamed stay in the vector, so a call may find nobody; that is why the results of the
    // mode changes and renames are dropped.
    const std::string nick = nicks[rng() % nicks.size()];
    switch (rng() % 4) {
      case 0:
        if (l->Remove(nick)) {
          ASSERT_FALSE(l->Has(nick));
          ASSERT_TRUE(l->InsertFromNamesToken(nick + "x"));
          nicks.push_back(nick + "x");
        }
        break;
      case 1:
        (void)l->Rename(nick, "r" + nick);
        break;
      case 2:
        (void)l->AddMode(nick, static_cast<unsigned char>(modes[rng() % 5]));
        break;
      default:
        (void)l->RemoveMode(nick, static_cast<unsigned char>(modes[rng() % 5]));
        break;
    }
    // Reads the whole list now and then only, so hundreds of changes pile up between two checks.
    if (step % 500 == 0) check();
  }
  check();
}

// Readers and PREFIX changes on other threads while the list changes: run
// under ThreadSanitizer this catches unguarded access and lock-order faults.
TEST(ListConcurrency, ReadersAndStoreWritersAlongsideChanges) {
  isupport::ISupport s;
  s.Set("PREFIX", "(ov)@+");
  auto l = New(&s);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        auto users = l->Users();
        // The member may have gone since the copy was taken, so the answer is not checked.
        for (const auto& u : users) (void)l->User(u.Nick);
        (void)Immutable(l).Len();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      s.Set("PREFIX", i % 2 ? "(vo)+@" : "(ov)@+");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string nick = "n" + std::to_string(i % 50);
    switch (i % 5) {
      case 0:
        (void)l->InsertFromNamesToken("@" + nick);
        break;
      case 1:
        (void)l->AddMode(nick, 'v');
        break;
      case 2:
        (void)l->RemoveMode(nick, 'o');
        break;
      case 3:
        (void)l->Patch(nick, AwayPatch("x"));
        break;
      default:
        (void)l->Remove("n" + std::to_string((i * 7) % 50));
        break;
    }
  }
  // The other threads loop until they see this, so it must come before the joins.
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(l->Users().size(), l->Len());
}

// Writers on several threads and readers on others contend for the lock, so
// that each side often has to wait for the other: a reader must never see
// half a patch (account and away always change together here), and no
// change may be lost.
TEST(ListConcurrency, WritersAndReadersExcludeEachOther) {
  isupport::ISupport s;
  s.Set("PREFIX", "(ov)@+");
  auto l = New(&s);
  constexpr int kWriters = 3;
  constexpr int kNicks = 200;
  // The number of writers still at work; the readers stop when it reaches 0.
  std::atomic<int> writing{kWriters};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  threads.reserve(2 + kWriters);
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::vector<User> users;
      while (writing.load() > 0) {
        l->UsersInto(users);
        for (const User& u : users) {
          // Account and away are both empty at insertion and get the same text in every patch, so
          // any difference means that a patch was seen half done.
          if (u.Account != u.Away) ++torn;
        }
        // A member found is whole: its prefixed nick ends in its nick.
        std::string prefixed;
        // The member may have been removed since it was copied; only a nick that was found is
        // checked.
        if (!users.empty() && l->PrefixedNick(users.front().Nick, prefixed) &&
            !prefixed.ends_with(users.front().Nick)) {
          ++torn;
        }
        ++reads;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer has nicks of its own, so it can expect every call to succeed whatever the
      // others do.
      const std::string prefix = "w" + std::to_string(w) + "n";
      for (int i = 0; i < kNicks; ++i) {
        ASSERT_TRUE(l->InsertFromNamesToken((i % 3 == 0 ? "@" : "") + prefix +
                                            std::to_string(i)));
      }
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < kNicks; ++i) {
          // Differs for each round and nick: round 4 gives nick 5 the text "a805", the value it
          // must end with.
          const std::string v = "a" + std::to_string(round * kNicks + i);
          UserPatch patch;
          patch.Account = v;
          patch.Away = v;
          std::string out;
          ASSERT_TRUE(
              l->PatchPrefixedNick(prefix + std::to_string(i), patch, out));
        }
      }
      for (int i = 0; i < kNicks; i += 2) {
        ASSERT_TRUE(l->Remove(prefix + std::to_string(i)));
      }
      --writing;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Without a read the check for torn patches would say nothing.
  EXPECT_GT(reads.load(), 0);
  // Each of the 3 writers leaves 100 of its 200 nicks, the odd ones, so 300 remain.
  ASSERT_EQ(l->Len(), std::size_t{kWriters * kNicks / 2});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kNicks; ++i) {
      const std::string nick =
          "w" + std::to_string(w) + "n" + std::to_string(i);
      const Lookup found = l->User(nick);
      EXPECT_EQ(found.ok, i % 2 == 1) << nick;
      if (found.ok) {
        // The last round is 4, so an account from an earlier round would mean a lost patch.
        EXPECT_EQ(found.u.Account, "a" + std::to_string(4 * kNicks + i));
        EXPECT_EQ(found.u.PrefixedNick, (i % 3 == 0 ? "@" : "") + nick);
      }
    }
  }
}

}  // namespace
}  // namespace irc::list
