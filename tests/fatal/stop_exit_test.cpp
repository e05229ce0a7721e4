// The exit after a requested stop: the run ends with exit(0), so the host's
// exit handlers and static destructors run inside it. A fault there is a
// crash like any other; a slow one gets the time a graceful stop needs, and
// one cut off says so and does not end with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

namespace vorn_fatal_test {
namespace {

struct exit_fault_case {
  std::string name;
  std::string action;  // makes the exit fault
  std::string report;  // what the host prints right before the fault
  int sig;
};

void PrintTo(const exit_fault_case &c, std::ostream *os) {
  *os << c.name;
}

const exit_fault_case k_exit_faults[] = {
    {"exit_handler_null_write", "atexitfault:SEGV", "exit handler faults\n", SIGSEGV},
    {"exit_handler_divide", "atexitfault:FPE", "exit handler faults\n", SIGFPE},
    {"static_destructor_null_write", "dtorfault:SEGV", "destructor faults\n", SIGSEGV},
    {"static_destructor_abort", "dtorfault:ABRT", "destructor faults\n", SIGABRT},
};

class ExitFault : public ::testing::TestWithParam<exit_fault_case> {};

// The stop's trace first, then the fault's own, each a whole pair with its
// frames; the process ends by the fault's signal.
TEST_P(ExitFault, GetsItsOwnTraceAndEndsByItsSignal) {
  const exit_fault_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{c.action, "log:3", "crash:TERM:main:idle"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_NE(r.out.find(c.report), std::string::npos) << r.describe();
  EXPECT_EQ(r.term_signal, c.sig) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  for (const log_line &line : log) EXPECT_TRUE(line.whole) << "torn line: " << line.text;
  const trace_view stop = find_trace(log, SIGTERM);
  const trace_view fault = find_trace(log, c.sig);
  ASSERT_EQ(stop.markers, 2) << r.describe();
  ASSERT_EQ(fault.markers, 2) << r.describe();
  EXPECT_LT(stop.last, fault.first);
  ASSERT_FALSE(fault.frames.empty());
  for (const log_line &f : fault.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  const std::vector<log_line> own = own_frames(fault.frames);
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].message.find("(vorn_exception_trace+"), std::string::npos) << own[0].text;
  EXPECT_TRUE(names(fault.frames, "host_fault")) << r.describe();
  EXPECT_EQ(expect_main_lines_once(log), 3);
}

INSTANTIATE_TEST_SUITE_P(AtExit, ExitFault, ::testing::ValuesIn(k_exit_faults),
                         [](const auto &info) { return info.param.name; });

// An exit handler that flushes for a second and a half finishes: the stop
// ends with status 0 and nothing about a cut.
TEST(StopExit, SlowExitHandlerFinishes) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"atexitsleep:1500", "log:3", "crash:TERM:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGTERM, find_trace(log, SIGTERM));
  EXPECT_NE(r.out.find("exit handler slept\n"), std::string::npos) << r.describe();
  for (const log_line &line : log) EXPECT_EQ(line.message.find("exit cut"), std::string::npos);
  EXPECT_EQ(r.err.find("exit cut"), std::string::npos) << r.describe();
}

}  // namespace
}  // namespace vorn_fatal_test
