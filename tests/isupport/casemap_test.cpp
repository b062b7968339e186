// Case mappings of the server (CASEMAPPING) and the kinds of channel modes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "irc/isupport/isupport.hpp"

namespace irc::isupport {
namespace {

struct FoldCase {
  std::string casemapping;  // "-" for none announced
  std::string name;
  std::string folded;
};

class FoldTable : public testing::TestWithParam<FoldCase> {};

TEST_P(FoldTable, FoldsAndCompares) {
  const FoldCase& c = GetParam();
  ISupport s;
  if (c.casemapping != "-") s.Set("CASEMAPPING", c.casemapping);
  EXPECT_EQ(s.Fold(c.name), c.folded) << c.casemapping << " " << c.name;
  EXPECT_TRUE(s.EqualFold(c.name, c.folded));
  EXPECT_TRUE(s.EqualFold(c.folded, c.name));
  EXPECT_EQ(Fold(s.Casemap(), c.name), c.folded);
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, FoldTable,
    testing::Values(
        // None announced: rfc1459.
        FoldCase{"-", "#Chan[A]\\~", "#chan{a}|^"},
        FoldCase{"rfc1459", "Nick[]\\~", "nick{}|^"},
        FoldCase{"RFC1459", "ABC", "abc"},
        // Already folded characters stay.
        FoldCase{"rfc1459", "{}|^az", "{}|^az"},
        FoldCase{"strict-rfc1459", "Nick[]\\~^", "nick{}|~^"},
        FoldCase{"ascii", "Nick[]\\~", "nick[]\\~"},
        FoldCase{"ascii", "@#AZaz09_-", "@#azaz09_-"},
        // Bytes from 0x80 on never change: no letters beyond ASCII, no
        // mangled UTF-8.
        FoldCase{"rfc1459", "#\xC3\x84rger\xC3\xA4", "#\xC3\x84rger\xC3\xA4"},
        FoldCase{"ascii", "\xFF\x80Q", "\xFF\x80q"},
        // Unknown or empty values are rfc1459.
        FoldCase{"rfc7613", "[X]", "{x}"}, FoldCase{"", "[X]~", "{x}^"},
        FoldCase{"-", "", ""}));

TEST(Casemap, EqualFoldTellsNamesApart) {
  struct Case {
    CaseMapping mapping;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {CaseMapping::kRfc1459, "#[a]", "#{A}", true},
      {CaseMapping::kStrictRfc1459, "#[a]", "#{A}", true},
      {CaseMapping::kAscii, "#[a]", "#{A}", false},
      {CaseMapping::kAscii, "#PROBE", "#probe", true},
      {CaseMapping::kRfc1459, "a~", "A^", true},
      {CaseMapping::kStrictRfc1459, "a~", "A^", false},
      {CaseMapping::kRfc1459, "abc", "abcd", false},
      {CaseMapping::kRfc1459, "", "", true},
      {CaseMapping::kRfc1459, "a", "b", false},
      // 0xC4 and 0xE4 (Ä and ä in Latin-1) differ by the ASCII case bit.
      {CaseMapping::kRfc1459, "\xC4", "\xE4", false},
      {CaseMapping::kAscii, "@", "`", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.mapping, c.a, c.b), c.equal)
        << static_cast<int>(c.mapping) << " " << c.a << " " << c.b;
  }
}

TEST(Casemap, SetAndResetChangeTheMapping) {
  ISupport s;
  EXPECT_EQ(s.Casemap(), CaseMapping::kRfc1459);
  s.Set("casemapping", "ascii");
  EXPECT_EQ(s.Casemap(), CaseMapping::kAscii);
  EXPECT_EQ(s.Raw("CASEMAPPING"), "ascii");
  s.Set("CASEMAPPING", "strict-rfc1459");
  EXPECT_EQ(s.Casemap(), CaseMapping::kStrictRfc1459);
  s.Set("CASEMAPPING", "nonsense");
  EXPECT_EQ(s.Casemap(), CaseMapping::kRfc1459);
  s.Set("CASEMAPPING", "ascii");
  s.Reset();
  EXPECT_EQ(s.Casemap(), CaseMapping::kRfc1459);
}

TEST(Casemap, TakenEvenWhenTheStoreIsFull) {
  ISupport s;
  for (std::size_t i = 0; i < ISupport::kMaxKeys; ++i) {
    s.Set("X" + std::to_string(i), "v");
  }
  s.Set("CASEMAPPING", "ascii");
  EXPECT_EQ(s.Casemap(), CaseMapping::kAscii);
}

// Readers on other threads see one of the mappings set, never a torn value.
TEST(Casemap, ReadFromOtherThreadsWhileSet) {
  ISupport s;
  std::vector<std::thread> readers;
  readers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&s] {
      for (int i = 0; i < 5000; ++i) {
        // Both mappings fold letters.
        EXPECT_TRUE(s.EqualFold("#Abc", "#aBC"));
        const CaseMapping m = s.Casemap();
        EXPECT_TRUE(m == CaseMapping::kAscii || m == CaseMapping::kRfc1459);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    s.Set("CASEMAPPING", i % 2 == 0 ? "ascii" : "rfc1459");
  }
  for (std::thread& t : readers) t.join();
}

TEST(ModeKind, ClassifiesByChanModesAndPrefix) {
  ISupport s;
  s.Set("PREFIX", "(ov)@+");
  s.Set("CHANMODES", "beI,k,l,imnst");
  struct Case {
    char32_t mode;
    ChannelModeKind kind;
  };
  const Case cases[] = {
      {'b', ChannelModeKind::kList},
      {'I', ChannelModeKind::kList},
      {'k', ChannelModeKind::kParam},
      {'l', ChannelModeKind::kParamWhenSet},
      {'n', ChannelModeKind::kFlag},
      {'t', ChannelModeKind::kFlag},
      {'o', ChannelModeKind::kMember},
      {'v', ChannelModeKind::kMember},
      // Not classified by the server: no argument.
      {'Z', ChannelModeKind::kFlag},
      {U'\u00e9', ChannelModeKind::kFlag},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.ModeKind(c.mode), c.kind) << static_cast<char>(c.mode);
  }
  // A member mode the server also lists in a group stays a member mode.
  s.Set("CHANMODES", "o,k,l,imnst");
  EXPECT_EQ(s.ModeKind('o'), ChannelModeKind::kMember);
  // The list modes still take their argument either way.
  EXPECT_TRUE(s.ModeTakesArgument('o', false));
  s.Set("CHANMODES", "b,k,l,imnst");
  EXPECT_TRUE(s.ModeTakesArgument('b', false));
  EXPECT_FALSE(s.ModeTakesArgument('n', true));
}

}  // namespace
}  // namespace irc::isupport
