// Several threads at once: two threads that fault together, and a signal
// from outside while four threads log. One run, each callback once, one
// trace, every line whole. Each case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

class ConcurrentFault : public ::testing::TestWithParam<int> {};

// Two threads fault together: one run, callbacks once each, one trace.
TEST_P(ConcurrentFault, TwoThreadsFaultingAtOnceMakeOneRun) {
  const int sig = GetParam();
  const auto [r, log, t] = run_to_clean_end({"cb:3", "log:10", "crash2:" + signal_name(sig)}, sig);
  std::vector<std::string> got;
  for (const std::string &line : callback_lines(r.out)) got.push_back(size_class(line));
  EXPECT_EQ(got, (std::vector<std::string>{"callback 1 +", "callback 2 +", "callback 3 +"}))
      << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Concurrent, ConcurrentFault,
                         ::testing::Values(SIGSEGV, SIGABRT, SIGFPE, SIGTERM, SIGPIPE),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return signal_name(info.param);
                         });

// A signal sent to the whole process while four threads log: whichever
// thread takes it runs the callbacks once and writes one trace, and the
// lines the others write meanwhile stay whole.
TEST(Concurrent, SignalFromOutsideWhileThreadsLog) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"cb:2", "threads:4:200", "spin:4", "wait"}, log_path};
  o.signal_when_waiting = SIGTERM;
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::vector<std::string> got;
  for (const std::string &line : callback_lines(r.out)) got.push_back(size_class(line));
  EXPECT_EQ(got, (std::vector<std::string>{"callback 1 +", "callback 2 +"})) << r.describe();
  // The writers may rotate the log many times before the process ends.
  const std::vector<log_line> log = read_log_and_backups(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  EXPECT_EQ(t.markers, 2);
  EXPECT_FALSE(t.frames.empty());
  EXPECT_LE(t.frames.size(), 100u);
  // The writers go on while the process ends; every line stays whole.
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].whole) << "torn line " << i << ": " << log[i].text;
  }
  ASSERT_GT(log.size(), t.last);
  const std::vector<std::string> m = messages(log);
  for (int thread = 1; thread <= 4; ++thread) {
    for (int k = 1; k <= 200; ++k) {
      EXPECT_TRUE(holds(m, "thread " + std::to_string(thread) + " line " + std::to_string(k)));
    }
  }
}

}  // namespace
