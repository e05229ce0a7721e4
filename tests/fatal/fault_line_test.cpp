// The line before the trace that says what faulted: written when the kernel
// delivered a fault of the interrupted instruction, with the address, the
// access, the cause and the instruction the trace's frames name; absent for a
// signal sent or raised, for a signal raised right after a fault the host
// recovered from, and for a fault a host handler hands on to the layer's.
// Each case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct fault_line_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  // The line's text after "fault: "; its last group is the instruction.
  std::string pattern;
  std::string function;  // the interrupted frame names it; empty: a bare address
};

// Lower-case hex without leading zeros.
const std::string k_hex = "0x(?:0|[1-9a-f][0-9a-f]*)";

const fault_line_case k_fault_lines[] = {
    {"null_write",
     {"crash:SEGV:main:idle"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"read_beyond_the_file",
     {"crash:BUS:main:idle"},
     SIGBUS,
     "SIGBUS reading address " + k_hex + " \\(no page to give\\) at instruction (" +
         k_hex + ")",
     "host_fault"},
    {"divide_by_zero",
     {"crash:FPE:main:idle"},
     SIGFPE,
     "SIGFPE \\(integer divide by zero\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"divide_overflow",
     {"divide:overflow"},
     SIGFPE,
     "SIGFPE \\(integer divide overflow\\) at instruction (" + k_hex + ")",
     "host_divide"},
    {"divide_by_zero_register",
     {"divide:zero"},
     SIGFPE,
     "SIGFPE \\(integer divide by zero\\) at instruction (" + k_hex + ")",
     "host_divide"},
    {"divide_by_a_divisor_in_memory",
     {"divide:memory"},
     SIGFPE,
     "SIGFPE \\(divide error, by zero or overflow\\) at instruction (" + k_hex + ")",
     "host_divide"},
    {"right_after_the_bytes_of_a_system_call",
     {"syscallbytes"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_after_syscall_bytes"},
    {"smashed_frame_pointer",
     {"crash:SEGV:main:smashfp"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_smash_frame_pointer"},
    {"illegal_instruction",
     {"crash:ILL:main:idle"},
     SIGILL,
     "SIGILL \\(illegal opcode\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"breakpoint",
     {"crash:TRAP:main:idle"},
     SIGTRAP,
     "SIGTRAP \\(breakpoint\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"stack_overflow",
     {"workerdeep:1"},
     SIGSEGV,
     "SIGSEGV writing address " + k_hex + " \\(protected\\) at instruction (" + k_hex + ")",
     "host_overflow"},
    {"null_call",
     {"nullcall"},
     SIGSEGV,
     "SIGSEGV executing address 0x0 \\(not mapped\\) at instruction (0x0)",
     ""},
    {"call_into_data",
     {"datacall"},
     SIGSEGV,
     "SIGSEGV executing address (" + k_hex + ") \\(protected\\) at instruction \\1",
     ""},
    // A run started by SIGTERM, whose callback then faults: that fault's trace.
    {"null_write_in_a_callback",
     {"cbfault:SEGV", "crash:TERM:main:idle"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"null_write_in_generated_code",
     {"jitcall"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     ""},
};

class FaultLine : public ::testing::TestWithParam<fault_line_case> {};

TEST_P(FaultLine, StandsRightBeforeTheOpeningMarker) {
  const fault_line_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_trace(r, log, t, c.sig);
  ASSERT_GE(t.first, 1u);
  const log_line &line = log[t.first - 1];
  EXPECT_EQ(line.level, "EXCEPTION");
  EXPECT_EQ(line.tid, log[t.first].tid);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line.message, m, std::regex("fault: " + c.pattern))) << line.text;
  // The instruction is the interrupted frame's address, which the trace
  // names as its function or shows bare.
  const std::string address = "[" + m[m.size() - 1].str() + "]";
  bool found = false;
  for (const log_line &f : t.frames) {
    if (f.message.size() < address.size() ||
        f.message.compare(f.message.size() - address.size(), address.size(), address) != 0) {
      continue;
    }
    found = true;
    if (c.function.empty()) {
      EXPECT_EQ(f.message, address);
    } else {
      EXPECT_NE(f.message.find("(" + c.function + "+"), std::string::npos) << f.text;
    }
  }
  EXPECT_TRUE(found) << "no frame at " << address;
  EXPECT_EQ(count_with_prefix(log, "fault: "), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultLine, ::testing::ValuesIn(k_fault_lines),
                         [](const auto &info) { return info.param.name; });

// Signals sent rather than raised by a fault: no fault line, even for the
// fault signals, and whatever the thread's last fault was.
struct sent_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  int sent;  // sent from outside once the host waits; 0: raised by the host
};

const sent_case k_sent[] = {
    {"raised_term", {"crash:TERM:main:idle"}, SIGTERM, 0},
    {"abort", {"crash:ABRT:main:idle"}, SIGABRT, 0},
    {"raised_hup", {"crash:HUP:main:idle"}, SIGHUP, 0},
    {"killed_segv", {"wait"}, SIGSEGV, SIGSEGV},
    {"killed_fpe", {"wait"}, SIGFPE, SIGFPE},
    {"killed_trap", {"wait"}, SIGTRAP, SIGTRAP},
    {"killed_bus", {"wait"}, SIGBUS, SIGBUS},
};

class SentSignal : public ::testing::TestWithParam<sent_case> {};

TEST_P(SentSignal, HasNoFaultLine) {
  const sent_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{c.args, log_path};
  o.signal_when_waiting = c.sent;
  const host_result r = run_host(o);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_trace(r, log, t, c.sig);
  EXPECT_EQ(count_with_prefix(log, "fault:"), 0) << log[t.first - 1].text;
}

INSTANTIATE_TEST_SUITE_P(Faults, SentSignal, ::testing::ValuesIn(k_sent),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// How the handler was entered decides whether there is a fault line: only
// the kernel delivering a fault of the interrupted instruction earns one.

struct entry_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  std::vector<std::string> named;  // functions the trace must name
};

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
