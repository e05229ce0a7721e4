// Every signal the layer handles, raised on the main thread and on another,
// in each state the host can be in (idle, inside a write, a close, a
// registration, a callback), and a stack overflow and a double free among
// them, through a real host: each case is one process that brings the layer
// up, logs, registers callbacks and then faults. The process must end as its
// signal says within the deadline, having run each callback once in order
// and left the trace between its markers after every line it logged.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

struct fault_case {
  int sig;
  std::string thread;  // main, other
  std::string state;
  std::string name() const { return signal_name(sig) + "_" + thread + "_" + state; }
};

void PrintTo(const fault_case &c, std::ostream *os) {
  *os << c.name();
}

std::vector<fault_case> all_fault_cases() {
  std::vector<fault_case> cases;
  for (const handled_signal &s : k_handled) {
    for (const char *thread : {"main", "other"}) {
      for (const char *state : {"idle", "write", "flush", "register", "callback"}) {
        cases.push_back({s.number, thread, state});
      }
    }
  }
  cases.push_back({SIGSEGV, "main", "overflow"});
  cases.push_back({SIGABRT, "main", "alloc"});
  cases.push_back({SIGABRT, "other", "alloc"});
  return cases;
}

// The host function that the trace must show for each state.
std::string faulting_function(const std::string &state) {
  if (state == "callback") return "host_report_fault";
  if (state == "overflow") return "host_overflow";
  if (state == "alloc") return "host_double_free";
  return "host_fault";
}

class HandledSignal : public ::testing::TestWithParam<fault_case> {};

TEST_P(HandledSignal, EndsCleanly) {
  const fault_case &c = GetParam();
  if ((k_asan || k_tsan) && c.state == "alloc") {
    GTEST_SKIP() << "the sanitizer owns the allocator: glibc never sees the double free";
  }
  // A signal sent from outside waits while a run goes on: raised inside a
  // callback it changes nothing, and the run ends under the signal that
  // started it (the host starts the run with another signal, see
  // outer_signal). A fault inside a callback ends the run with its own trace.
  const bool waits = c.state == "callback" && waits_during_a_run(c.sig);
  const int traced = waits ? (c.sig == SIGTERM ? SIGHUP : SIGTERM) : c.sig;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const std::string crash = "crash:" + signal_name(c.sig) + ":" + c.thread + ":" + c.state;
  const host_result r = run_host({{"cb:2", "log:30", crash}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, traced);
  expect_clean_end(r, log, traced, t);

  // The log's close ran first: each host callback finds the lines on disk.
  std::vector<std::string> expected = {"callback 1", "callback 2"};
  if (c.state == "register") expected.push_back("callback 3");
  if (c.state == "callback") expected.push_back("callback 3 fault");
  if (waits) {
    EXPECT_NE(r.out.find("survived " + std::to_string(c.sig) + "\n"), std::string::npos);
    expected.push_back("callback 4");
  }
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), expected.size()) << r.describe();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << got[i];
    if (got[i].find("fault") == std::string::npos) {
      EXPECT_GT(reported_size(got[i]), 0) << got[i];
    }
  }
  if (c.state == "alloc") {
    EXPECT_NE(r.err.find("double free or corruption"), std::string::npos);
  }

  const std::vector<std::string> m = messages(log);
  for (int k = 1; k <= 30; ++k) {
    EXPECT_TRUE(holds(m, "main line " + std::to_string(k))) << k;
  }
  if (c.state == "flush") {
    EXPECT_TRUE(holds(m, "line before the close"));
  }
  EXPECT_TRUE(names(t.frames, waits ? "host_fault" : faulting_function(c.state))) << r.describe();
  EXPECT_EQ(t.end, log.size() - 1) << "nothing but its module lines is logged after the trace";
  if (c.state == "overflow") {
    EXPECT_EQ(t.frames.size(), 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(Crash, HandledSignal, ::testing::ValuesIn(all_fault_cases()),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                           return info.param.name();
                         });

}  // namespace
