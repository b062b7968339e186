// Feeds every seed of fuzz/corpus/<target>/ and every reproducer of
// fuzz/regressions/<target>/ through that target's check, so that the
// ordinary test run keeps each past finding fixed.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.hpp"

namespace irc::fuzz {
namespace {

namespace fs = std::filesystem;

using Check = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  const char* name;
  Check check;
};

std::ostream& operator<<(std::ostream& os, const Target& t) {
  return os << t.name;
}

class ReplayTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    SetFailureHandler(
        [](const std::string& message) { throw std::runtime_error(message); });
    SetDeepAlways(true);
  }
  void TearDown() override {
    SetDeepAlways(false);
    SetFailureHandler(nullptr);
  }
};

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(ReplayTest, EveryCorpusFileAndReproducerPasses) {
  const fs::path root = fs::path(IRC_SOURCE_DIR) / "fuzz";
  const std::vector<fs::path> seeds =
      FilesIn(root / "corpus" / GetParam().name);
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << GetParam().name;
  std::vector<fs::path> files = seeds;
  for (const fs::path& p : FilesIn(root / "regressions" / GetParam().name)) {
    files.push_back(p);
  }
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string data((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    try {
      GetParam().check(reinterpret_cast<const std::uint8_t*>(data.data()),
                       data.size());
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << file << ": " << e.what();
    }
  }
}

// The fuzzers run the costly oracles for a sample of inputs only; the
// sample must be a stable function of the input and near its nominal size.
TEST(DeepCheckSampleTest, IsStablePerInputAndNearOneInKDeepEvery) {
  constexpr int kInputs = 8000;
  int deep = 0;
  for (int i = 0; i < kInputs; ++i) {
    const std::string input = ":n!u@h PRIVMSG #c :line " + std::to_string(i);
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
    BeginInput(data, input.size());
    const bool first = Deep();
    BeginInput(data, input.size());
    ASSERT_EQ(Deep(), first) << input;
    deep += first ? 1 : 0;
  }
  const int nominal = kInputs / static_cast<int>(kDeepEvery);
  EXPECT_GT(deep, nominal / 2);
  EXPECT_LT(deep, nominal * 2);

  SetDeepAlways(true);
  for (int i = 0; i < 64; ++i) {
    const std::string input(static_cast<std::size_t>(i), 'x');
    BeginInput(reinterpret_cast<const std::uint8_t*>(input.data()),
               input.size());
    EXPECT_TRUE(Deep()) << i;
  }
  SetDeepAlways(false);
}

// An input's checks keep what they walked from step to step; nothing of it
// may carry into the next input, whose outcome must be its own alone. Each
// second input begins with a step that fails, which is compared with the
// list before it.
TEST(FuzzInputStateTest, NothingCarriesIntoTheNextInput) {
  SetFailureHandler(
      [](const std::string& message) { throw std::runtime_error(message); });
  SetDeepAlways(true);
  const auto run = [](Check check, const std::string& input) {
    check(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  };
  struct Pair {
    Check check;
    std::string first;
    std::string second;
  };
  const Pair pairs[] = {
      {CheckUserList, "(ov)@+\nn @alice\nn bob\n+ bob v\n",
       "(ov)@+\nd nobody\nn carol\n"},
      {CheckUserList, "(ov)@+\nn @alice\nx (qo)~@\n", "(ov)@+\nr nobody x\n"},
      {CheckModes, "PREFIX=(ov)@+\n@alice bob\n+v bob\n",
       "PREFIX=(ov)@+\ncarol\n-o carol\n+o carol\n"},
      // The checks keep their buffers (tags, arguments, documents, walks)
      // from one input to the next.
      {CheckPacket,
       "@b=2;a=1;a=\\s;c :n!u@h PRIVMSG #c x y :\x01"
       "ACTION waves\x01",
       "@z=9 PING"},
      {CheckPacket, "@a=1 CMD a b c d e f g h :long trailing text here", "CMD"},
      {CheckModes, "PREFIX=(qov)~@+\n~ann @bob +cy dee eve\n+o dee\n-v cy\n",
       "PREFIX=(ov)@+\nzed\n+o zed\n"},
  };
  for (const Pair& p : pairs) {
    EXPECT_NO_THROW(run(p.check, p.second)) << p.second;
    EXPECT_NO_THROW(run(p.check, p.first)) << p.first;
    EXPECT_NO_THROW(run(p.check, p.second)) << p.first << " then " << p.second;
  }
  SetDeepAlways(false);
  SetFailureHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, ReplayTest,
                         ::testing::Values(Target{"packet", CheckPacket},
                                           Target{"input", CheckInput},
                                           Target{"isupport", CheckISupport},
                                           Target{"userlist", CheckUserList},
                                           Target{"modes", CheckModes}),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace irc::fuzz
