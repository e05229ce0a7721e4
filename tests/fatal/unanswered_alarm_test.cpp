// The watchdog's alarm goes unanswered (the running code blocked every
// signal, or SIGALRM): after a grace period its clock ends the process
// itself, with 128 + the stop's signal after a requested stop and by the
// fault's signal after a fault, and the log and standard error say so.
// One real host process a case; each waits out a window.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct unanswered_case {
  std::string name;
  std::vector<std::string> args;
  int exit_code;     // -1: ends by a signal
  int term_signal;   // 0: exits
  std::string said;  // the start of the line the log and standard error hold
};

class UnansweredAlarm : public ::testing::TestWithParam<unanswered_case> {};

TEST_P(UnansweredAlarm, TheClockEndsTheProcess) {
  const unanswered_case &c = GetParam();
  if (k_asan || k_tsan) {
    GTEST_SKIP() << "the clock's last words use the log's prefix, which a sanitizer's runtime "
                    "would run on a thread it does not know";
  }
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options options{c.args, log_path};
  options.deadline_ms = k_long_deadline_ms;
  const host_result r = run_host(options);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  EXPECT_EQ(r.term_signal, c.term_signal) << r.describe();
  EXPECT_NE(r.err.find("vorn: " + c.said), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  ASSERT_FALSE(log.empty());
  for (const log_line &line : log) EXPECT_TRUE(line.whole) << "torn line: " << line.text;
  EXPECT_EQ(log.back().message.rfind(c.said, 0), 0u) << log.back().text;
  EXPECT_EQ(log.back().level, "ERROR");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredAlarm,
    ::testing::Values(unanswered_case{"exit_handler_blocks_every_signal",
                                      {"atexitblock", "crash:TERM:main:idle"},
                                      128 + SIGTERM,
                                      0,
                                      "exit cut after 10000 ms"},
                      unanswered_case{"callback_blocks_the_alarm",
                                      {"cbblockalrm", "cb:1", "crash:SEGV:main:idle"},
                                      -1,
                                      SIGSEGV,
                                      "callback window"}),
    [](const ::testing::TestParamInfo<unanswered_case> &info) { return info.param.name; });

}  // namespace
