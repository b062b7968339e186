// Programs that end while a client is still alive: one keeps its client in a
// global std::shared_ptr, one lets a handler capture its client. Both exit
// with status 0, and cleanly under the sanitizers (which then report to
// standard error and exit with another status).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/process.hpp"

namespace irc {
namespace {

using namespace std::chrono_literals;

struct ExitCase {
  const char* name;
  const char* program;
  // What the program prints on standard output before it ends.
  const char* output;
};

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, ExitsWithStatusZero) {
  const ExitCase& c = GetParam();
  test::Process child({c.program}, true);
  child.CloseStdin();
  const auto status = child.Wait(30s);
  const auto deadline = test::Process::Clock::now() + 5s;
  while (child.ReadStdout(deadline)) {
  }
  while (child.ReadStderr(deadline)) {
  }
  ASSERT_TRUE(status) << "killed by a signal or still running; stderr:\n"
                      << child.Stderr();
  EXPECT_EQ(*status, 0) << child.Stderr();
  EXPECT_EQ(child.Stdout(), c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ExitTest,
    ::testing::Values(ExitCase{"GlobalClientWithAHandler",
                               IRC_EXIT_GLOBAL_CLIENT, "ready\ndestroyed\n"},
                      ExitCase{"HandlerCapturesItsClient",
                               IRC_EXIT_CAPTURED_CLIENT, "handled\n"}),
    [](const ::testing::TestParamInfo<ExitCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace irc
