// irc/irc.hpp includes every public header, so that a header added later
// cannot be forgotten there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "irc/irc.hpp"

namespace {

TEST(UmbrellaHeader, IncludesEveryPublicHeader) {
  const std::filesystem::path include =
      std::filesystem::path(IRC_SOURCE_DIR) / "include";
  std::ifstream in(include / "irc" / "irc.hpp");
  ASSERT_TRUE(in) << "no irc/irc.hpp";
  std::stringstream text;
  text << in.rdbuf();
  const std::string umbrella = text.str();
  int seen = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(include / "irc")) {
    if (entry.path().extension() != ".hpp") continue;
    const std::string name =
        entry.path().lexically_relative(include).generic_string();
    if (name == "irc/irc.hpp") continue;
    ++seen;
    EXPECT_NE(umbrella.find("#include \"" + name + "\""), std::string::npos)
        << name;
  }
  EXPECT_GT(seen, 10);
  // The generated headers too.
  for (const char* name : {"irc/export.hpp", "irc/version.hpp"}) {
    EXPECT_NE(umbrella.find(std::string("#include \"") + name + "\""),
              std::string::npos)
        << name;
  }
}

// Something from each corner of the interface, through the umbrella alone.
TEST(UmbrellaHeader, IsEnoughToUseTheLibrary) {
  irc::Event e;
  ASSERT_FALSE(irc::ParsePacket(":n!u@h PRIVMSG #c :hi", e));
  EXPECT_EQ(e.Name(), "packet.privmsg");
  EXPECT_EQ(irc::ErrNoConnection,
            irc::make_error_code(irc::Errc::kNoConnection));
  irc::HandlerSubscription empty;
  EXPECT_FALSE(empty.Active());
  EXPECT_NE(std::string(IRC_VERSION_STRING), "");
}

}  // namespace
