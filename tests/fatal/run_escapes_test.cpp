// Nothing leaves a fatal run but the end it brings: a cancellation pending
// on the faulting thread or sent to it while a callback runs never acts, and
// a callback that ends its thread or throws ends in a traced abort, never
// in a silent end or back in the host's code. One real host process a case.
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

struct escape_case {
  std::string name;
  std::vector<std::string> args;
  int end_signal;                        // the trace the log holds, and the process's end
  std::vector<std::string> output;       // lines the host's output must hold
  std::vector<std::string> never{};      // and must not
  std::string traced_function{};         // a frame of the trace names it
  std::vector<std::string> log_lines{};  // messages the log must hold
};

class RunEscapes : public ::testing::TestWithParam<escape_case> {};

TEST_P(RunEscapes, EndInATraceAndTheRunsOwnEnd) {
  const escape_case &c = GetParam();
  if (k_tsan) GTEST_SKIP() << "the thread sanitizer intercepts cancellation and thread ends";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options options{c.args, log_path};
  options.deadline_ms = k_long_deadline_ms;
  const host_result r = run_host(options);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.end_signal);
  ASSERT_NO_FATAL_FAILURE(expect_trace(r, log, t, c.end_signal));
  EXPECT_EQ(r.term_signal, c.end_signal) << r.describe();
  for (const std::string &line : c.output) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.describe();
  }
  for (const std::string &line : c.never) {
    EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.describe();
  }
  if (!c.traced_function.empty()) {
    EXPECT_TRUE(names(t.frames, c.traced_function)) << r.describe();
  }
  const std::vector<std::string> said = messages(log);
  for (const std::string &m : c.log_lines) EXPECT_TRUE(holds(said, m)) << m;
  EXPECT_LT(r.seconds, 10.0) << "nothing waits out a window: " << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEscapes,
    ::testing::Values(
        // The log's close is a cancellation point: acted on, the thread
        // vanished with the table and the log's locks.
        escape_case{"pending_cancellation",
                    {"cb:1", "cancelfault"},
                    SIGSEGV,
                    {"callback 1 logsize"},
                    {"worker gone"},
                    "host_fault",
                    {"worker line 1", "worker line 2", "worker line 3", "worker line 4"}},
        escape_case{"cancelled_in_a_callback",
                    {"cbcancelled", "cb:1", "crash:SEGV:main:idle"},
                    SIGSEGV,
                    {"callback 1 after cancel", "callback 2 logsize"},
                    {},
                    "host_fault"},
        escape_case{"pthread_exit_in_a_callback",
                    {"cbexit", "cb:1", "crash:SEGV:main:idle"},
                    SIGABRT,
                    {"callback 1 ends its thread"},
                    {"callback 2"},
                    "host_report_exit"},
        escape_case{"throw_past_the_host_try",
                    {"cbthrow", "cb:1", "trycrash:SEGV"},
                    SIGABRT,
                    {"callback 1 throws"},
                    {"host caught", "host carried on", "callback 2"},
                    "host_report_throw"}),
    [](const ::testing::TestParamInfo<escape_case> &info) { return info.param.name; });

}  // namespace
