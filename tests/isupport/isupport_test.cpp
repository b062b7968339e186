/*
 * Feeds raw key and value pairs to Set and checks what the store answers afterwards. Raw gives
 * back the stored text, while Mode, Prefix, the sorting calls, IsModeHigher, ModeTakesArgument and
 * IsChannel answer from what was parsed out of PREFIX, CHANMODES and CHANTYPES, so many tests look
 * at both sides after one Set. A lookup that finds nothing gives 0, an empty string or false, and
 * Raw gives nullopt. Every test has its own store, so none depends on another having run.
 */
#include "irc/isupport/isupport.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/unicode.hpp"

namespace irc::isupport {
namespace {

// The strings modes and prefixes run in parallel: the test reads both at the same index, so
// prefixes must be at least as long as modes.
struct PrefixCase {
  std::string value;
  std::string modes;     // member modes, in rank order
  std::string prefixes;  // their prefixes ("." for none)
};

class PrefixParse : public testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixParse, MapsModesAndPrefixes) {
  const PrefixCase& c = GetParam();
  ISupport s;
  s.Set("PREFIX", c.value);
  EXPECT_EQ(s.Raw("PREFIX"), c.value);
  // SortModes drops modes it does not know and orders the rest by rank, so an unchanged result
  // shows both that the modes are known and that they are in the right order.
  EXPECT_EQ(s.SortModes(c.modes), c.modes);
  for (std::size_t i = 0; i < c.modes.size(); ++i) {
    // Going through unsigned char keeps a byte above 127 from becoming a huge char32_t where char
    // is signed.
    char32_t mode = static_cast<unsigned char>(c.modes[i]);
    char32_t prefix =
        c.prefixes[i] == '.' ? 0 : static_cast<unsigned char>(c.prefixes[i]);
    EXPECT_TRUE(s.IsPermissionMode(mode)) << c.value << " " << c.modes[i];
    EXPECT_EQ(s.Prefix(mode), prefix) << c.value << " " << c.modes[i];
    // 0 means "no prefix" and is shared by all modes without one, so it cannot be mapped back to a
    // mode.
    if (prefix != 0) {
      EXPECT_EQ(s.Mode(prefix), mode);
    }
  }
}

// In "(ohv)@%" 'o' pairs with '@' and 'h' with '%'; 'v' gets 0 but is still a member mode and
// still ranks last.
INSTANTIATE_TEST_SUITE_P(
    Table, PrefixParse,
    testing::Values(PrefixCase{"(ov)@+", "ov", "@+"},
                    PrefixCase{"(qaohv)~&@%+", "qaohv", "~&@%+"},
                    PrefixCase{"(ov)@+!", "ov", "@+"},
                    // The first byte is dropped unseen.
                    PrefixCase{"[ov)@+", "ov", "@+"},
                    // Fewer prefixes than modes: the rest have none.
                    PrefixCase{"(ohv)@%", "ohv", "@%."}));

// The third prefix has no third mode, so it maps to 0, yet it has a place in the order: "!+@"
// sorts to "@+!" and does not lose the '!'.
TEST(ISupport, ExtraPrefixStaysInOrderWithoutMode) {
  ISupport s;
  s.Set("PREFIX", "(ov)@+!");
  EXPECT_EQ(s.Mode('!'), 0u);
  EXPECT_EQ(s.SortPrefixes("!+@"), "@+!");
}

TEST(ISupport, KeyIsCaseInsensitiveValueKeepsCase) {
  ISupport s;
  s.Set("prefix", "(ov)@+");
  s.Set("network", "LiberaChat");
  EXPECT_EQ(s.Raw("PREFIX"), "(ov)@+");
  EXPECT_EQ(s.Raw("NETWORK"), "LiberaChat");
  // Shows that the lower-case key was also parsed as PREFIX and not just stored.
  EXPECT_EQ(s.Mode('@'), U'o');
}

// 'o' and '@' are in both values, 'v' and '+' only in the first, so merging the two would show up
// in the last three checks.
TEST(ISupport, SecondPrefixReplacesFirst) {
  ISupport s;
  s.Set("PREFIX", "(ov)@+");
  s.Set("PREFIX", "(qo)~@");
  EXPECT_EQ(s.Mode('~'), U'q');
  EXPECT_EQ(s.Mode('@'), U'o');
  EXPECT_EQ(s.Mode('+'), 0u);
  EXPECT_FALSE(s.IsPermissionMode('v'));
  EXPECT_EQ(s.Prefix('v'), 0u);
}

TEST(ISupport, MalformedPrefixLeavesNoMemberModes) {
  // None of these has a ')' to end the modes. A good value is set first, so a parse that gave up
  // without clearing the old data would be noticed.
  for (const char* value : {"", "ov@+", "("}) {
    ISupport s;
    s.Set("PREFIX", "(ov)@+");
    s.Set("PREFIX", value);
    EXPECT_EQ(s.Raw("PREFIX"), value);
    EXPECT_FALSE(s.IsPermissionMode('o')) << value;
    EXPECT_EQ(s.Mode('@'), 0u) << value;
    EXPECT_EQ(s.SortModes("ov"), "") << value;
  }
}

TEST(ISupport, OtherKeysOnlyGoToRaw) {
  ISupport s;
  s.Set("PREFIX", "(ov)@+");
  s.Set("NETWORK", "one");
  s.Set("NETWORK", "two");
  // "-PREFIX" is a key of its own and takes nothing back, so '@' still maps to 'o' below. Its
  // empty value counts as present, unlike AWAYLEN, which was not set.
  s.Set("-PREFIX", "");
  EXPECT_EQ(s.Raw("NETWORK"), "two");
  EXPECT_EQ(s.Raw("-PREFIX"), "");
  EXPECT_EQ(s.Mode('@'), U'o');
  EXPECT_EQ(s.Raw("AWAYLEN"), std::nullopt);
}

TEST(ISupport, GenerationChangesWithPrefixDataOnly) {
  ISupport s;
  auto g0 = s.PrefixGeneration();
  s.Set("NETWORK", "x");
  s.Set("CHANMODES", "b,k,l,imnpst");
  // CHANMODES is parsed too, but it is not PREFIX data and must leave the generation alone.
  EXPECT_EQ(s.PrefixGeneration(), g0);
  s.Set("PREFIX", "(ov)@+");
  auto g1 = s.PrefixGeneration();
  EXPECT_NE(g1, g0);
  s.Reset();
  EXPECT_NE(s.PrefixGeneration(), g1);
  EXPECT_EQ(s.PrefixData().generation, s.PrefixGeneration());
}

// The groups between commas are list modes, modes that always take an argument, modes that take
// one only when set, and modes that take none. So 'l' in the third group answers true with plus
// and false without it.
TEST(ISupport, ChanModesGroups) {
  struct Case {
    std::string value;
    char32_t flag;
    bool plus;
    bool takes;
  };
  const Case cases[] = {
      {"b,k,l,imnpst", 'b', false, true},
      {"b,k,l,imnpst", 'k', false, true},
      {"b,k,l,imnpst", 'l', true, true},
      {"b,k,l,imnpst", 'l', false, false},
      {"b,k,l,imnpst", 'm', true, false},
      {"b,k", 'k', true, true},
      // Missing groups hold no mode.
      {"b,k", 'l', true, false},
      {"", 'b', true, false},
      {",,,", 'b', true, false},
  };
  for (const Case& c : cases) {
    ISupport s;
    s.Set("CHANMODES", c.value);
    // The cast prints the letter; C++20 streams have no usable output operator for char32_t.
    EXPECT_EQ(s.ModeTakesArgument(c.flag, c.plus), c.takes)
        << c.value << " " << static_cast<char>(c.flag) << " " << c.plus;
  }
}

// A store with five ranks, all four mode groups and two channel characters. GoogleTest builds a
// new fixture object for each test, so a test may change or reset s freely.
class Filled : public testing::Test {
 protected:
  void SetUp() override {
    s.Set("PREFIX", "(qaohv)~&@%+");
    s.Set("CHANMODES", "beI,k,l,imnpst");
    s.Set("CHANTYPES", "#&");
  }
  ISupport s;
};

TEST_F(Filled, Lookups) {
  EXPECT_EQ(s.Mode('@'), U'o');
  EXPECT_EQ(s.Mode('!'), 0u);
  EXPECT_EQ(s.Prefix('h'), U'%');
  EXPECT_EQ(s.Prefix('b'), 0u);
  // Prefixes translates mode by mode in the order given: "vo" stays "+@", 'm' adds nothing and a
  // repeated 'o' gives '@' twice. SortModes below is the call that orders.
  EXPECT_EQ(s.Prefixes("vo"), "+@");
  EXPECT_EQ(s.Prefixes("om"), "@");
  EXPECT_EQ(s.Prefixes("oo"), "@@");
  EXPECT_EQ(s.SortModes("vxqo"), "qov");
  EXPECT_EQ(s.SortModes("oo"), "oo");
  EXPECT_EQ(s.SortModes(""), "");
  EXPECT_EQ(s.SortPrefixes("+@~"), "~@+");
  EXPECT_TRUE(s.IsPermissionMode('a'));
  EXPECT_FALSE(s.IsPermissionMode('b'));
}

TEST(ISupportTest, AModeRankedTwiceKeepsItsFirstPlace) {
  ISupport s;
  s.Set("PREFIX", "(ovo)@+!");
  // 'o' is named at the first and third place; the first counts, so it goes before 'v'.
  EXPECT_EQ(s.SortModes("vo"), "ov");
  EXPECT_EQ(s.SortModes("oo"), "oo");
  EXPECT_EQ(s.SortPrefixes("@+@"), "@@+");
  // Sorting its own output does not grow it.
  std::string modes = "o";
  // Each turn adds one 'o' and must get back just that many: 1 + 20 = 21. If a mode were written
  // once for each place it holds, the length would more than double every turn.
  for (int i = 0; i < 20; ++i) modes = s.SortModes(modes + "o");
  EXPECT_EQ(modes.size(), 21u);
}

TEST_F(Filled, ModeTakesArgument) {
  // Member modes take an argument both ways although CHANMODES does not list them.
  EXPECT_TRUE(s.ModeTakesArgument('o', false));
  EXPECT_TRUE(s.ModeTakesArgument('b', true));
  EXPECT_TRUE(s.ModeTakesArgument('b', false));
  EXPECT_TRUE(s.ModeTakesArgument('k', false));
  EXPECT_TRUE(s.ModeTakesArgument('l', true));
  EXPECT_FALSE(s.ModeTakesArgument('l', false));
  EXPECT_FALSE(s.ModeTakesArgument('m', true));
  EXPECT_FALSE(s.ModeTakesArgument('z', true));
}

// The order has three levels: ranked modes by rank, then any unranked mode, then 0 for no mode.
// Equal modes, and two different unranked ones such as 'x' and 'y', are not higher than each other
// in either direction.
TEST_F(Filled, IsModeHigher) {
  EXPECT_TRUE(s.IsModeHigher('q', 'o'));
  EXPECT_FALSE(s.IsModeHigher('v', 'o'));
  EXPECT_TRUE(s.IsModeHigher('v', 0));
  EXPECT_FALSE(s.IsModeHigher('o', 'o'));
  EXPECT_FALSE(s.IsModeHigher(0, 'v'));
  EXPECT_TRUE(s.IsModeHigher('v', 'x'));
  EXPECT_FALSE(s.IsModeHigher('x', 'v'));
  EXPECT_TRUE(s.IsModeHigher('x', 0));
  EXPECT_FALSE(s.IsModeHigher('x', 'y'));
  EXPECT_FALSE(s.IsModeHigher('y', 'x'));
}

TEST_F(Filled, IsChannel) {
  EXPECT_TRUE(s.IsChannel("#chat"));
  EXPECT_TRUE(s.IsChannel("&local"));
  EXPECT_FALSE(s.IsChannel("nick"));
  EXPECT_FALSE(s.IsChannel("+chan"));
  EXPECT_FALSE(s.IsChannel(""));
  s.Set("CHANTYPES", "#");
  EXPECT_TRUE(s.IsChannel("#a#b"));
  // Only the first character decides, so a '#' further on does not make a channel.
  EXPECT_FALSE(s.IsChannel("a#b"));
}

TEST_F(Filled, ResetForgetsEverything) {
  s.Reset();
  EXPECT_EQ(s.Raw("CHANTYPES"), std::nullopt);
  EXPECT_FALSE(s.IsChannel("#chat"));
  EXPECT_EQ(s.Mode('@'), 0u);
  EXPECT_EQ(s.Prefix('o'), 0u);
  EXPECT_EQ(s.SortModes("qov"), "");
  EXPECT_EQ(s.SortPrefixes("~@"), "");
  EXPECT_FALSE(s.ModeTakesArgument('b', true));
  // 'o' took an argument only through PREFIX, so that answer goes with it.
  EXPECT_FALSE(s.ModeTakesArgument('o', true));
  // Without ranks 'o' is just an unranked mode: above 0, but no longer comparable with 'q'.
  EXPECT_TRUE(s.IsModeHigher('o', 0));
  EXPECT_FALSE(s.IsModeHigher('q', 'o'));
}

TEST(ISupport, EmptyStore) {
  ISupport s;
  EXPECT_EQ(s.Mode('@'), 0u);
  EXPECT_EQ(s.Prefix('o'), 0u);
  EXPECT_EQ(s.Prefixes("ov"), "");
  EXPECT_FALSE(s.IsPermissionMode('o'));
  // There is no built-in default: until CHANTYPES is set, not even '#' starts a channel.
  EXPECT_FALSE(s.IsChannel("#x"));
  EXPECT_TRUE(s.IsModeHigher('o', 0));
  EXPECT_FALSE(s.IsModeHigher(0, 'o'));
  EXPECT_FALSE(s.IsModeHigher('o', 'v'));
}

// A server that keeps announcing new parameters cannot make the store grow
// without end; what it already announced stays up to date.
TEST(ISupport, DistinctKeysAreBounded) {
  ISupport s;
  s.Set("NETWORK", "one");
  // NETWORK holds one of the kMaxKeys places, so X0 to X(kMaxKeys - 2) fill the rest and
  // X(kMaxKeys - 1) is the first to be refused.
  for (std::size_t i = 0; i < 2 * ISupport::kMaxKeys; ++i) {
    s.Set("X" + std::to_string(i), "v");
  }
  EXPECT_EQ(s.Raw("X0"), "v");
  EXPECT_EQ(s.Raw("X" + std::to_string(ISupport::kMaxKeys - 2)), "v");
  EXPECT_EQ(s.Raw("X" + std::to_string(ISupport::kMaxKeys - 1)), std::nullopt);
  EXPECT_EQ(s.Raw("X" + std::to_string(2 * ISupport::kMaxKeys - 1)),
            std::nullopt);
  s.Set("network", "two");
  s.Set("X0", "w");
  EXPECT_EQ(s.Raw("NETWORK"), "two");
  EXPECT_EQ(s.Raw("X0"), "w");

  // The parameters the client itself reads are always taken.
  s.Set("CHANTYPES", "#");
  s.Set("PREFIX", "(ov)@+");
  s.Set("CHANMODES", "b,k,l,imnpst");
  EXPECT_TRUE(s.IsChannel("#a"));
  EXPECT_EQ(s.Mode('@'), U'o');
  EXPECT_TRUE(s.ModeTakesArgument('k', false));

  // Reset must free the places as well, or the new key would be refused.
  s.Reset();
  s.Set("Y", "fresh");
  EXPECT_EQ(s.Raw("Y"), "fresh");
}

TEST(ISupport, StoredSizeIsBounded) {
  ISupport s;
  // Three such values fill three quarters of the bound; a fourth would reach it on text alone, and
  // the keys push it over.
  const std::string big(ISupport::kMaxBytes / 4, 'v');
  s.Set("A", big);
  s.Set("B", big);
  s.Set("C", big);
  s.Set("D", big);  // would pass the bound with its key
  EXPECT_EQ(s.Raw("C"), big);
  EXPECT_EQ(s.Raw("D"), std::nullopt);
  s.Set("A", big + big);  // would pass it too: the old value stays
  EXPECT_EQ(s.Raw("A"), big);
  // Replacing a value must give back the bytes of the old one, which makes room for D.
  s.Set("A", "small");
  s.Set("D", big);  // room again
  EXPECT_EQ(s.Raw("A"), "small");
  EXPECT_EQ(s.Raw("D"), big);
  s.Set("CHANTYPES", big);
  // The store has no room for this value, so 'v' starting a channel shows that CHANTYPES is exempt
  // from the size bound.
  EXPECT_TRUE(s.IsChannel("vv"));
  s.Reset();
  s.Set("E", big + big);
  EXPECT_EQ(s.Raw("E"), big + big);
}

// Characters beyond ASCII, and characters that PREFIX or CHANMODES name more
// than once, are answered as precisely as plain ones.
TEST(ISupport, LookupsBeyondAsciiAndRepeats) {
  ISupport s;
  // Here U+20AC is a prefix, while CHANMODES and CHANTYPES below use it as a mode and as a channel
  // character; the three uses must not mix.
  s.Set("PREFIX", "(ov\u00e1)@+\u20ac");
  s.Set("CHANMODES", "\u00df,k,\u00dfl\u00e9,\u20ac");
  s.Set("CHANTYPES", "#\u20ac");
  EXPECT_EQ(s.Mode(U'\u20ac'), U'\u00e1');
  EXPECT_EQ(s.Prefix(U'\u00e1'), U'\u20ac');
  EXPECT_EQ(s.Prefixes("\u00e1o"), "\u20ac@");
  EXPECT_EQ(s.SortModes("\u00e1xo\u00e1"), "o\u00e1\u00e1");
  EXPECT_EQ(s.SortPrefixes("\u20ac!@"), "@\u20ac");
  EXPECT_TRUE(s.IsPermissionMode(U'\u00e1'));
  EXPECT_FALSE(s.IsPermissionMode(U'\u00df'));
  EXPECT_TRUE(s.IsModeHigher(U'v', U'\u00e1'));
  EXPECT_FALSE(s.IsModeHigher(U'\u00e1', U'v'));
  EXPECT_TRUE(s.IsModeHigher(U'\u00e1', U'\u00df'));
  EXPECT_FALSE(s.IsModeHigher(U'\u00df', U'\u00e1'));
  // A mode in an always-argument group and in the set-only group always
  // takes one.
  EXPECT_TRUE(s.ModeTakesArgument(U'\u00df', false));
  EXPECT_TRUE(s.ModeTakesArgument(U'\u00e9', true));
  EXPECT_FALSE(s.ModeTakesArgument(U'\u00e9', false));
  EXPECT_FALSE(s.ModeTakesArgument(U'\u20ac', true));
  EXPECT_TRUE(s.IsChannel("\u20acchan"));
  EXPECT_FALSE(s.IsChannel("\u00e1chan"));

  // A repeated prefix stands for its last mode, and the earlier mode loses it.
  for (const char* value : {"(ovh)@+@", "(ovh)\u20ac+\u20ac"}) {
    s.Set("PREFIX", value);
    // "(ovh)" takes indexes 0 to 4, so index 5 is the first byte of the first prefix and tells the
    // two values apart.
    const char32_t op = value[5] == '@' ? U'@' : U'\u20ac';
    EXPECT_EQ(s.Mode(op), U'h') << value;
    EXPECT_EQ(s.Prefix('h'), op) << value;
    EXPECT_EQ(s.Prefix('o'), 0u) << value;
    EXPECT_EQ(s.Prefix('v'), U'+') << value;
    // 'o' has lost its prefix but keeps its rank.
    EXPECT_TRUE(s.IsModeHigher('o', 'h')) << value;
  }
  // With a repeated mode the first pair wins instead: 'a' answers '@', though '#' still leads back
  // to 'a' and keeps its own place in the order.
  s.Set("PREFIX", "(aba)@!#");
  EXPECT_EQ(s.Prefix('a'), U'@');
  EXPECT_EQ(s.Mode('#'), U'a');
  EXPECT_EQ(s.SortPrefixes("#!@"), "@!#");
}

// The first group that names a character beyond ASCII counts, however many
// such characters the value has.
TEST(ISupport, FirstGroupOfARepeatedCharacterBeyondAsciiCounts) {
  // The same answers are required with a few characters beyond ASCII and with many.
  for (const std::size_t others : {std::size_t{2}, std::size_t{40}}) {
    std::string flags;
    for (std::size_t i = 0; i < others; ++i) {
      internal::AppendUtf8(flags, static_cast<char32_t>(0x3B1 + i));
    }
    ISupport s;
    // U+00DF in groups A, C and D; the Greek letters in C and D.
    s.Set("CHANMODES", "\u00df,k," + flags + "\u00df,\u00df" + flags);
    EXPECT_TRUE(s.ModeTakesArgument(U'\u00df', true)) << others;
    EXPECT_EQ(s.ModeKind(U'\u00df'), ChannelModeKind::kList) << others;
    EXPECT_EQ(s.ModeKind(static_cast<char32_t>(0x3B1)),
              ChannelModeKind::kParamWhenSet)
        << others;
    // With the first two groups empty, U+00DF is in the third and fourth; the third counts, so it
    // takes no argument when removed.
    s.Set("CHANMODES", ",,\u00df" + flags + "," + flags + "\u00df");
    EXPECT_FALSE(s.ModeTakesArgument(U'\u00df', false)) << others;
    EXPECT_EQ(s.ModeKind(U'\u00df'), ChannelModeKind::kParamWhenSet) << others;
  }
}

TEST(ISupport, TwoPrefixesForOneMode) {
  ISupport s;
  s.Set("PREFIX", "(oo)@!");
  EXPECT_EQ(s.Mode('@'), U'o');
  EXPECT_EQ(s.Mode('!'), U'o');
  // Both prefixes lead to 'o', but this test leaves open which one comes back.
  char32_t p = s.Prefix('o');
  EXPECT_TRUE(p == U'@' || p == U'!');
}

}  // namespace
}  // namespace irc::isupport
