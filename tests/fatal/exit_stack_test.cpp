// The exit after a requested stop runs the host's exit handlers on the
// stack the thread had when the signal came, not on the run's 64 KiB: a
// handler that needs more finishes, and the process ends with status 0
// and one trace. One real host process a case.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

class ExitStack : public ::testing::TestWithParam<int> {};

TEST_P(ExitStack, ExitHandlersGetTheThreadsOwnStack) {
  const int kib = GetParam();
  const traced_run run =
      run_to_clean_end({"atexitstack:" + std::to_string(kib), "crash:TERM:main:idle"}, SIGTERM);
  EXPECT_NE(run.r.out.find("exit handler used " + std::to_string(kib) + " KiB\n"),
            std::string::npos)
      << run.r.describe();
  EXPECT_EQ(find_trace(run.log, SIGSEGV).markers, 0) << "the exit ran off its stack";
}

// Past the run stack's 64 KiB, and a service's worth of it.
INSTANTIATE_TEST_SUITE_P(Sizes, ExitStack, ::testing::Values(100, 1024));

}  // namespace
