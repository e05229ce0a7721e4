// The crash path through a real host: each case is one process that brings
// the layer up, logs, registers callbacks and then faults. The process must
// end with status 0 within the deadline, having run each callback once in
// order and left the trace between its markers after every line it logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"
#include "zone_stamp.h"

using namespace vorn_fatal_test;

namespace {

// Under the address sanitizer every thread gets the sanitizer's alternate
// stack and its handlers for SIGSEGV, SIGBUS and SIGFPE: what a process
// without the layer does on a fault is the sanitizer's business there.
constexpr const char *k_asan_owns_faults =
    "the address sanitizer handles faults itself and gives every thread an alternate stack";

// The eleven signals the layer handles, named here by their numbers rather
// than read from the library's own table, so a wrong table fails the tests.
struct handled_signal {
  int number;
  // Sent from outside the failing code: during a run it waits, blocked,
  // until the process ends instead of starting a run of its own.
  bool waits;
};

constexpr handled_signal k_handled[] = {
    {1, true},    // SIGHUP
    {2, true},    // SIGINT
    {3, true},    // SIGQUIT
    {4, false},   // SIGILL
    {5, false},   // SIGTRAP
    {6, false},   // SIGABRT
    {7, false},   // SIGBUS
    {8, false},   // SIGFPE
    {11, false},  // SIGSEGV
    {13, true},   // SIGPIPE
    {15, true},   // SIGTERM
};

bool waits_during_a_run(int sig) {
  for (const handled_signal &h : k_handled) {
    if (h.number == sig) return h.waits;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The table: signal x thread x state.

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

class FaultCase : public ::testing::TestWithParam<fault_case> {};

TEST_P(FaultCase, EndsCleanly) {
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

INSTANTIATE_TEST_SUITE_P(Crash, FaultCase, ::testing::ValuesIn(all_fault_cases()),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                           return info.param.name();
                         });

// ---------------------------------------------------------------------------
// Registration edge cases: which callbacks run, in which order.

struct chain_case {
  std::string name;
  std::vector<std::string> args;       // before the crash
  std::vector<std::string> callbacks;  // "callback <id> logsize <n>" with n as 0 or +
};

// "+" stands for "the log's close has run" (the lines are on disk), "0" for
// "it has not".
std::string size_class(const std::string &line) {
  const long size = reported_size(line);
  return line.substr(0, line.find(" logsize ")) + (size > 0 ? " +" : size == 0 ? " 0" : " ?");
}

void PrintTo(const chain_case &c, std::ostream *os) {
  *os << c.name;
}

class CallbackChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(CallbackChain, RunsTheRegisteredCallbacksInOrder) {
  const chain_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  std::vector<std::string> args = c.args;
  args.push_back("log:3");
  args.push_back("crash:TERM:main:idle");
  const host_result r = run_host({args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  expect_clean_end(r, log, SIGTERM, t);
  std::vector<std::string> got;
  for (const std::string &line : callback_lines(r.out)) got.push_back(size_class(line));
  EXPECT_EQ(got, c.callbacks) << r.describe();
  // With or without the log's close among the callbacks, the log ends whole:
  // start-up lines, the host's lines, then the trace.
  const std::vector<std::string> m = messages(log);
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[2], "main line 1");
  EXPECT_EQ(m[4], "main line 3");
  EXPECT_EQ(t.first, 5u);
  EXPECT_EQ(t.end, log.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Registration, CallbackChain,
    ::testing::Values(chain_case{"SixthRegistrationNeverRuns",
                                 {"cb:6"},
                                 {"callback 1 +", "callback 2 +", "callback 3 +", "callback 4 +"}},
                      chain_case{
                          "NullCallbackEndsTheChain", {"cb:1", "cbnull", "cb:1"}, {"callback 1 +"}},
                      chain_case{"CallbackRegisteredTwiceRunsTwice",
                                 {"cb:1", "cbdup", "cb:1"},
                                 {"callback 1 +", "callback 1 +", "callback 2 +"}},
                      chain_case{"TwoBeforeStartUpPutTheLogCloseThird",
                                 {"cb:2", "frame", "cb:1"},
                                 {"callback 1 0", "callback 2 0", "callback 3 +"}},
                      chain_case{"FiveBeforeStartUpLeaveTheLogCloseOut",
                                 {"cb:5", "frame", "cb:1"},
                                 {"callback 1 0", "callback 2 0", "callback 3 0", "callback 4 0",
                                  "callback 5 0"}}),
    [](const ::testing::TestParamInfo<chain_case> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The handler's own edges.

// A callback that faults with the very signal being handled: blocked, the
// kernel would kill the process; the run instead skips the rest and ends.
TEST(CrashEdge, CallbackFaultingWithTheHandledSignalEndsCleanly) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"cb:1", "cbfault:SEGV", "cb:1", "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.describe();
  EXPECT_EQ(got[1], "callback 2 fault");
  EXPECT_TRUE(names(t.frames, "host_report_fault"));
}

// A callback that never returns is abandoned when its window (10 s) ends:
// the callbacks after it are skipped, the trace is written, status 0.
TEST(CrashEdge, HungCallbackIsAbandonedAndTheTraceStillWritten) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"cb:1", "cbhang", "cb:1", "crash:TERM:main:idle"}, log_path};
  o.deadline_ms = 30000;
  const host_result r = run_host(o);
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGTERM, find_trace(log, SIGTERM));
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.describe();
  EXPECT_EQ(got[1], "callback 2 hang");
  EXPECT_GE(r.seconds, 9.5) << "the callback had its whole window";
}

// A stack deeper than the trace holds: exactly the 100 innermost frames,
// on the fatal path and when a host asks for a trace itself.
TEST(CrashEdge, DeepStackFatalTraceHoldsTheHundredInnermostFrames) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"crash:TERM:main:idle:150"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  expect_clean_end(r, log, SIGTERM, t);
  ASSERT_EQ(t.frames.size(), 100u);
  EXPECT_TRUE(names(t.frames, "host_fault"));
  EXPECT_FALSE(names(t.frames, "main")) << "the outermost frames are cut off";
}

TEST(CrashEdge, DirectTraceWritesTheCallersFramesAndClosesTheLog) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"trace:150:77", "trace:2:-5", "log:1"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.out.find("traced\ntraced\ndone\n"), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  const trace_view deep = find_trace(log, 77);
  ASSERT_EQ(deep.markers, 2);
  EXPECT_EQ(deep.frames.size(), 100u);
  const std::vector<log_line> own = own_frames(deep.frames);
  ASSERT_GE(own.size(), 2u);
  EXPECT_NE(own[0].message.find("(vorn_exception_trace+"), std::string::npos) << own[0].text;
  EXPECT_NE(own[1].message.find("(host_recurse+"), std::string::npos) << own[1].text;
  const trace_view shallow = find_trace(log, -5);
  ASSERT_EQ(shallow.markers, 2);
  EXPECT_LT(shallow.frames.size(), 100u);
  EXPECT_TRUE(names(shallow.frames, "main"));
  // The trace closed the log; the next line opened it again.
  EXPECT_EQ(log.back().message, "main line 1");
  EXPECT_EQ(shallow.end, log.size() - 2);
}

// A thread that never logs nor registers gets no alternate stack of the
// layer's and keeps the classic behaviour, where a stack overflow kills the
// process by the signal.
TEST(CrashEdge, StackOverflowOnAnotherThreadKillsBySignal) {
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cb:1", "crash:SEGV:other:overflow"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.term_signal, SIGSEGV) << r.describe();
  EXPECT_TRUE(callback_lines(r.out).empty()) << r.describe();
}

// The fatal path cannot convert the time itself (the conversion takes a
// lock the fault may hold); its stamps still show the process's local time,
// as the normal lines do, summer time or not.
class FatalTimeZone : public ::testing::TestWithParam<const char *> {};

TEST_P(FatalTimeZone, TraceStampsAreLocalTimeLikeTheOtherLines) {
  const char *tz = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"log:3", "crash:SEGV:main:idle"}, log_path};
  o.env.push_back(std::string("TZ=") + tz);
  const time_t before = time(nullptr);
  const host_result r = run_host(o);
  const time_t after = time(nullptr);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  const std::string lo = vorn_test::stamp_in_zone(before, tz);
  const std::string hi = vorn_test::stamp_in_zone(after, tz);
  for (const log_line &line : log) {
    EXPECT_GE(line.text.substr(0, 19), lo) << tz << ": " << line.text;
    EXPECT_LE(line.text.substr(0, 19), hi) << tz << ": " << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, FatalTimeZone, ::testing::ValuesIn(vorn_test::k_test_zones),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return vorn_test::zone_name(info.param);
                         });

// ---------------------------------------------------------------------------
// What the layer leaves alone.

// The eleven signals get the handler with the classic call's three
// properties plus the alternate stack; every other signal keeps its action.
TEST(Untouched, OnlyTheElevenSignalsChangeTheirAction) {
  temp_dir dir;
  const host_result r = run_host({{"ignore:USR2", "frame", "disp"}, dir / "host.log"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::vector<bool> handled(32, false);
  for (const handled_signal &s : k_handled) handled[static_cast<size_t>(s.number)] = true;
  for (int sig = 1; sig < 32; ++sig) {
    const std::string prefix = "signal " + std::to_string(sig) + " ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << sig;
    std::istringstream line(r.out.substr(at + prefix.size(), r.out.find('\n', at) - at));
    std::string action, flags_word, masked_word;
    long flags = 0;
    int masked = 0;
    line >> action >> flags_word >> flags >> masked_word >> masked;
    if (handled[static_cast<size_t>(sig)]) {
      EXPECT_EQ(action, "handler") << sig;
      EXPECT_EQ(flags & (SA_RESTART | SA_ONSTACK), SA_RESTART | SA_ONSTACK) << sig;
      EXPECT_EQ(flags & (SA_RESETHAND | SA_NODEFER | SA_SIGINFO), 0) << sig;
      EXPECT_EQ(masked, 0) << sig;
    } else {
      EXPECT_EQ(action, sig == SIGUSR2 ? "ignore" : "default") << sig;
    }
  }
  EXPECT_NE(r.out.find("altstack on\n"), std::string::npos);
}

class UnhandledSignal : public ::testing::TestWithParam<int> {};

TEST_P(UnhandledSignal, KillsByItsDefaultActionWithoutCallbacks) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"cb:1", "log:3", "wait"}, log_path};
  o.signal_when_waiting = GetParam();
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.term_signal, GetParam()) << r.describe();
  EXPECT_TRUE(callback_lines(r.out).empty()) << r.describe();
  for (const log_line &line : read_log(log_path)) {
    EXPECT_EQ(line.message.find("trace_info_"), std::string::npos) << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Untouched, UnhandledSignal, ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return signal_name(info.param);
                         });

// Without a usable VORN_LOG the start-up fails with -1 and installs nothing:
// a later fault kills by the default action.
class NoLog : public ::testing::TestWithParam<const char *> {};

TEST_P(NoLog, StartUpFailsAndAFaultKillsByTheSignal) {
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  temp_dir dir;
  host_options o{{"cb:1", "crash:SEGV:main:idle"}, std::nullopt};
  const std::string value = GetParam();
  if (value != "unset") o.log_path = value == "empty" ? "" : dir / std::string(256, 'x');
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.out.rfind("frame -1\n", 0), 0u) << r.describe();
  EXPECT_EQ(r.term_signal, SIGSEGV) << r.describe();
  EXPECT_TRUE(callback_lines(r.out).empty()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Untouched, NoLog, ::testing::Values("unset", "empty", "too_long"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// Loaded as a needed library but never called, the frame changes nothing.
TEST(Untouched, LoadingTheFrameWithoutCallingItChangesNothing) {
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result shown = run_host({{"noframe", "disp"}, log_path});
  ASSERT_EQ(shown.exit_code, 0) << shown.describe();
  for (const std::string &line : lines_of(shown.out)) {
    if (line.rfind("signal ", 0) == 0) {
      EXPECT_NE(line.find(" default "), std::string::npos) << line;
    }
  }
  EXPECT_NE(shown.out.find("altstack off\n"), std::string::npos);
  const host_result crashed = run_host({{"noframe", "cb:1", "crash:SEGV:main:idle"}, log_path});
  EXPECT_EQ(crashed.term_signal, SIGSEGV) << crashed.describe();
  EXPECT_TRUE(callback_lines(crashed.out).empty());
  EXPECT_FALSE(std::ifstream(log_path).good()) << "no log file is written";
}

// ---------------------------------------------------------------------------
// Several threads at once.

class ConcurrentFault : public ::testing::TestWithParam<int> {};

// Two threads fault together: one run, callbacks once each, one trace.
TEST_P(ConcurrentFault, TwoThreadsFaultingAtOnceMakeOneRun) {
  const int sig = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cb:3", "log:10", "crash2:" + signal_name(sig)}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, sig);
  expect_clean_end(r, log, sig, t);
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

// Another thread stopped for good while it holds the logger's lock (inside a
// write or a close) or the table lock (inside a registration): the run waits
// for it only a bounded time, then goes on without the lock.
class LockHeldByAnotherThread : public ::testing::TestWithParam<const char *> {};

TEST_P(LockHeldByAnotherThread, RunWaitsBoundedAndEndsCleanly) {
  const std::string state = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"cb:2", "log:30", "stuck:" + state, "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  std::vector<std::string> expected = {"callback 1 +", "callback 2 +"};
  if (state == "register") expected.push_back("callback 3 +");  // its slot was whole
  std::vector<std::string> got;
  for (const std::string &line : callback_lines(r.out)) got.push_back(size_class(line));
  EXPECT_EQ(got, expected) << r.describe();
  const std::vector<std::string> m = messages(log);
  for (int k = 1; k <= 30; ++k) {
    EXPECT_TRUE(holds(m, "main line " + std::to_string(k))) << k;
  }
  EXPECT_TRUE(names(t.frames, "host_fault"));
}

INSTANTIATE_TEST_SUITE_P(AnotherThread, LockHeldByAnotherThread,
                         ::testing::Values("write", "flush", "register"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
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
