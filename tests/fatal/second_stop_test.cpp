// A requested stop right behind the first signal, at the handler's first
// steps (sent by the host's hook on the run's first sigaction), waits for
// the run's end: the callbacks run, the one trace is the first signal's, and
// the process ends as that signal says. One real host process a case.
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

struct stop_case {
  std::string name;
  std::string first;   // the signal the run starts with (crash action's)
  std::string second;  // the stop sent at the run's first sigaction
  int first_number;
  int second_number;
};

class SecondStop : public ::testing::TestWithParam<stop_case> {};

TEST_P(SecondStop, WaitsForTheRunOfTheFirst) {
  const stop_case &c = GetParam();
  if (k_tsan) GTEST_SKIP() << "the thread sanitizer defers signals in its own handler";
  if (k_asan && ends_as_crash(c.first_number) && c.first_number != SIGABRT) {
    GTEST_SKIP() << k_asan_owns_faults;
  }
  const traced_run run = run_to_clean_end(
      {"cb:2", "hook:sigaction:" + c.second, "crash:" + c.first + ":main:idle"}, c.first_number);
  EXPECT_NE(run.r.out.find("callback 1 logsize"), std::string::npos) << run.r.describe();
  EXPECT_NE(run.r.out.find("callback 2 logsize"), std::string::npos) << run.r.describe();
  const trace_view second = find_trace(run.log, c.second_number);
  EXPECT_EQ(second.markers, 0) << "the second stop was taken for a fault of the run";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SecondStop,
    ::testing::Values(stop_case{"hangup_behind_terminate", "TERM", "HUP", SIGTERM, SIGHUP},
                      stop_case{"terminate_behind_interrupt", "INT", "TERM", SIGINT, SIGTERM},
                      stop_case{"terminate_behind_a_fault", "SEGV", "TERM", SIGSEGV, SIGTERM},
                      stop_case{"quit_behind_an_abort", "ABRT", "QUIT", SIGABRT, SIGQUIT}),
    [](const ::testing::TestParamInfo<stop_case> &info) { return info.param.name; });

}  // namespace
