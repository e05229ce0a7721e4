// A host that flushes every stdio stream itself, once, in a loop, before a
// fork, in an exit handler: every line of every thread lands in the log
// once, whole and in order. Each case is a real host process with a
// deadline.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct stdio_case {
  std::string name;
  std::vector<std::string> args;
  int threads;  // writers of "thread <t> line <k>", 0 for none
};

class HostStdio : public ::testing::TestWithParam<stdio_case> {};

TEST_P(HostStdio, EveryLineLandsOnceWholeAndInOrder) {
  const stdio_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::vector<log_line> log = read_log_and_backups(log_path);
  std::vector<long> next(static_cast<size_t>(c.threads) + 1, 1);
  for (const log_line &line : log) {
    ASSERT_TRUE(line.whole) << "torn or corrupted line: " << line.text;
    int t = 0;
    long k = 0;
    if (sscanf(line.message.c_str(), "thread %d line %ld", &t, &k) == 2) {
      ASSERT_GE(t, 1);
      ASSERT_LE(t, c.threads);
      ASSERT_EQ(k, next[static_cast<size_t>(t)]) << "thread " << t << ": " << line.text;
      ++next[static_cast<size_t>(t)];
    }
  }
  for (int t = 1; t <= c.threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], 2001) << t;
  EXPECT_GE(expect_main_lines_once(log), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, HostStdio,
    ::testing::Values(
        stdio_case{"FlushAllOnceBetweenLines", {"log:30", "fflush", "threads:1:2000", "flush"}, 1},
        stdio_case{"FlushAllInALoopWhileThreadsLog", {"fflushloop", "threads:4:2000"}, 4},
        stdio_case{"FlushAllBeforeFork", {"threads:2:2000", "fflush", "fork"}, 2},
        stdio_case{"FlushAllInAnExitHandler", {"atexitflush", "threads:3:2000"}, 3},
        stdio_case{
            "FlushAllInAnExitHandlerBeforeStartUp", {"atexitflush", "frame", "threads:3:2000"}, 3}),
    [](const ::testing::TestParamInfo<stdio_case> &info) { return info.param.name; });

}  // namespace
