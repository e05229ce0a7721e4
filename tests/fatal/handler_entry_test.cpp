// How the handler was entered decides whether the trace gets a line saying
// what faulted: only the kernel delivering a fault of the interrupted
// instruction earns one. A signal raised right after a fault the host
// recovered from, and a host handler that hands a fault on to the layer's,
// both get a whole trace and no such line. Each case is a real host process
// with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

struct entry_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  std::vector<std::string> named;  // functions the trace must name
};

void PrintTo(const entry_case &c, std::ostream *os) {
  *os << c.name;
}

// The lines of the trace's thread at the trace's level that stand before its
// opening marker: a fault line is one, whatever its wording.
std::vector<std::string> lines_before_the_trace(const std::vector<log_line> &log,
                                                const trace_view &t) {
  std::vector<std::string> found;
  for (size_t i = 0; i < t.first; ++i) {
    if (log[i].level == log[t.first].level && log[i].tid == log[t.first].tid) {
      found.push_back(log[i].text);
    }
  }
  return found;
}

void expect_whole_trace_without_fault_line(const entry_case &c) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_clean_end(r, log, c.sig, t);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(lines_before_the_trace(log, t), std::vector<std::string>{})
      << "the kernel reported no fault for this entry\n"
      << r.describe();
  for (const std::string &function : c.named) {
    EXPECT_TRUE(names(t.frames, function)) << function << "\n" << r.describe();
  }
}

// The kernel keeps a thread's last fault until its next: a signal raised
// after a recovered fault finds that fault's trap number in its context, and
// only where the thread stands (right after a system call) tells it apart.
const entry_case k_raised_after_recovery[] = {
    {"segv", {"recoverraise:SEGV"}, SIGSEGV, {}},
    {"bus", {"recoverraise:BUS"}, SIGBUS, {}},
    {"ill", {"recoverraise:ILL"}, SIGILL, {}},
    {"fpe", {"recoverraise:FPE"}, SIGFPE, {}},
    {"trap", {"recoverraise:TRAP"}, SIGTRAP, {}},
};

class RaisedAfterRecoveredFault : public ::testing::TestWithParam<entry_case> {};

TEST_P(RaisedAfterRecoveredFault, HasAWholeTraceAndNoFaultLine) {
  const entry_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  expect_whole_trace_without_fault_line(c);
}

INSTANTIATE_TEST_SUITE_P(Signals, RaisedAfterRecoveredFault,
                         ::testing::ValuesIn(k_raised_after_recovery),
                         [](const auto &info) { return info.param.name; });

// A real fault, handed on by a handler of the host's that keeps the trap
// number all over its own frame: the layer's handler was called by the host,
// not entered by the kernel, and reads nothing of that frame as a context.
const entry_case k_forwarded[] = {
    {"segv", {"forward:SEGV", "crash:SEGV:main:idle"}, SIGSEGV, {"host_forward", "host_fault"}},
    {"bus", {"forward:BUS", "crash:BUS:main:idle"}, SIGBUS, {"host_forward", "host_fault"}},
    {"ill", {"forward:ILL", "crash:ILL:main:idle"}, SIGILL, {"host_forward", "host_fault"}},
    {"fpe", {"forward:FPE", "crash:FPE:main:idle"}, SIGFPE, {"host_forward", "host_fault"}},
};

class ForwardedByAHostHandler : public ::testing::TestWithParam<entry_case> {};

TEST_P(ForwardedByAHostHandler, HasAWholeTraceAndNoFaultLine) {
  const entry_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  expect_whole_trace_without_fault_line(c);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForwardedByAHostHandler, ::testing::ValuesIn(k_forwarded),
                         [](const auto &info) { return info.param.name; });

}  // namespace
