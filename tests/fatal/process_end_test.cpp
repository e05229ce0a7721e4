// How the process ends: a fault by its signal after the callbacks and the
// trace, leaving a core where the system keeps them; a requested stop with
// exit(0), so the host's exit handlers and static destructors run inside it.
// A fault there is a crash like any other; a slow one gets the time a
// graceful stop needs, and one cut off says so and does not end with status
// 0. Each case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

// A fault ends the process by that signal, after the callbacks and the
// trace; a requested stop ends it with status 0.
struct ending_case {
  int sig;
  bool by_signal;
};

class Ending : public ::testing::TestWithParam<ending_case> {};

TEST_P(Ending, FaultsEndByTheirSignalRequestsWithStatusZero) {
  const ending_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"cb:1", "log:3", "crash:" + signal_name(c.sig) + ":main:idle"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  if (c.by_signal) {
    EXPECT_EQ(r.term_signal, c.sig) << r.describe();
    EXPECT_EQ(r.exit_code, -1) << r.describe();
  } else {
    EXPECT_EQ(r.term_signal, 0) << r.describe();
    EXPECT_EQ(r.exit_code, 0) << r.describe();
  }
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  EXPECT_EQ(t.markers, 2) << "the trace is in the log before the end";
  EXPECT_EQ(t.end, log.size() - 1) << "nothing after the trace and its module lines";
  EXPECT_EQ(callback_lines(r.out).size(), 1u) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Signals, Ending,
                         ::testing::Values(ending_case{SIGSEGV, true}, ending_case{SIGBUS, true},
                                           ending_case{SIGILL, true}, ending_case{SIGFPE, true},
                                           ending_case{SIGTRAP, true}, ending_case{SIGABRT, true},
                                           ending_case{SIGHUP, false}, ending_case{SIGINT, false},
                                           ending_case{SIGQUIT, false}, ending_case{SIGPIPE, false},
                                           ending_case{SIGTERM, false}),
                         [](const ::testing::TestParamInfo<ending_case> &info) {
                           return signal_name(info.param.sig);
                         });

// Where the system writes cores into the working directory by a plain name,
// a fault leaves one, written by the default action of its signal.
TEST(Ending, AFaultLeavesACoreWhereTheSystemKeepsThem) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer turns cores off";
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "cores go elsewhere here: " << pattern;
  }
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"core:" + dir.path(), "crash:SEGV:main:idle"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.term_signal, SIGSEGV) << r.describe();
  bool core = false;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    core = core || entry.path().filename().string().rfind("core", 0) == 0;
  }
  EXPECT_TRUE(core) << "a core in " << dir.path() << " (pattern " << pattern << ")";
}

// A requested stop ends with exit(0): the host's exit handlers and static
// destructors run inside the run.
struct exit_fault_case {
  std::string name;
  std::string action;  // makes the exit fault
  std::string report;  // what the host prints right before the fault
  int sig;
};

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
  const auto [r, log, t] =
      run_to_clean_end({"atexitsleep:1500", "log:3", "crash:TERM:main:idle"}, SIGTERM);
  EXPECT_NE(r.out.find("exit handler slept\n"), std::string::npos) << r.describe();
  for (const log_line &line : log) EXPECT_EQ(line.message.find("exit cut"), std::string::npos);
  EXPECT_EQ(r.err.find("exit cut"), std::string::npos) << r.describe();
}

// Once the trace and the log are written out, an exit that stalls (here an
// exit handler that never returns) ends a requested stop after the exit's
// window, as long as a callback's: the log and standard error say the exit
// was cut, and the status is not 0. A fault runs no exit handler: it ends by
// its signal at once.
TEST(StopExit, StalledExitIsCutAfterItsWindowAndSaysSo) {
  for (const int sig : {SIGTERM, SIGSEGV}) {
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    host_options o{{"atexitwait", "log:5", "crash:" + signal_name(sig) + ":main:idle"}, log_path};
    o.deadline_ms = k_long_deadline_ms;
    const host_result r = run_host(o);
    ASSERT_FALSE(r.timed_out) << r.describe();
    const std::vector<log_line> log = read_log(log_path);
    const trace_view t = find_trace(log, sig);
    ASSERT_EQ(t.markers, 2) << r.describe();
    EXPECT_EQ(r.out.find("exit handler waits\n") != std::string::npos, sig == SIGTERM)
        << r.describe();
    long cut_lines = 0;
    for (const log_line &line : log) {
      EXPECT_TRUE(line.whole) << line.text;
      cut_lines += line.message.rfind("exit cut after 10000 ms", 0) == 0;
    }
    if (sig == SIGTERM) {
      EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.describe();
      EXPECT_EQ(cut_lines, 1) << r.describe();
      EXPECT_NE(r.err.find("exit cut after 10000 ms"), std::string::npos) << r.describe();
      EXPECT_GE(r.seconds, 10.0) << r.describe();
      EXPECT_LT(r.seconds, 20.0) << r.describe();
    } else {
      EXPECT_EQ(r.term_signal, SIGSEGV) << r.describe();
      EXPECT_EQ(cut_lines, 0) << r.describe();
      EXPECT_LT(r.seconds, 4.0) << r.describe();
    }
  }
}

}  // namespace
