// What a fatal run must not reach into and how it ends: the watchdog with
// and without a per-thread timer, the host's own SIGALRMs, time the process
// spent stopped, children made during the run and the masks they start
// with, a log whose lock another thread keeps while it writes to a slow
// pipe, and the end that tells a crash from a requested stop. Each case is
// one real host process with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

// ---------------------------------------------------------------------------
// The watchdog, with and without a timer of its own.

struct watchdog_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  std::vector<std::string> callbacks;  // the callback lines, in order
  bool on_worker;                      // the fault, and so the run, is on another thread
};

void PrintTo(const watchdog_case &c, std::ostream *os) {
  *os << c.name;
}

class Watchdog : public ::testing::TestWithParam<watchdog_case> {};

TEST_P(Watchdog, OnlyItsOwnAlarmEndsAWindowAndOnlyOnTheRunningThread) {
  const watchdog_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_long(c.args, log_path);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_clean_end(r, log, c.sig, t);
  EXPECT_EQ(callback_lines(r.out), c.callbacks) << r.describe();
  if (c.on_worker) {
    ASSERT_EQ(t.markers, 2);
    EXPECT_NE(log[t.first].tid, log[t.first].pid) << "the worker writes its own trace";
    EXPECT_EQ(log[t.first].tid, log[t.last].tid);
    EXPECT_TRUE(names(t.frames, "host_fault")) << "the trace is the worker's own stack";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Alarms, Watchdog,
    ::testing::Values(
        watchdog_case{"StuckCallbackOnAWorkerWithoutTimer",
                      {"nosigpending", "cbhang", "crash:SEGV:other:idle"},
                      SIGSEGV,
                      {"callback 1 hang"},
                      true},
        watchdog_case{"HostKillAlarmsWithoutTimer",
                      {"nosigpending", "alarmloop", "cbsleep:2", "crash:TERM:main:idle"},
                      SIGTERM,
                      {"callback 1 sleeps", "callback 1 slept"},
                      false},
        watchdog_case{"HostSigwaitWithoutTimer",
                      {"nosigpending", "sigwaitalrm", "cbhang", "cb:1", "crash:TERM:main:idle"},
                      SIGTERM,
                      {"callback 1 hang"},
                      false},
        watchdog_case{"HostTimerAlarms",
                      {"hosttimer", "cbsleep:2", "crash:TERM:main:idle"},
                      SIGTERM,
                      {"callback 1 sleeps", "callback 1 slept"},
                      false}),
    [](const ::testing::TestParamInfo<watchdog_case> &info) { return info.param.name; });

// The process is stopped for longer than a callback's window while a
// callback is at work: after SIGCONT the callback finishes its steps.
TEST(Stopped, TimeSpentStoppedDoesNotCountAgainstACallback) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"cbsteps:10", "wait"}, log_path};
  o.deadline_ms = k_long_deadline_ms;
  host_process host(o);
  ASSERT_TRUE(host.wait_for("waiting\n"));
  kill(host.pid(), SIGTERM);
  ASSERT_TRUE(host.wait_for("callback 1 step 4\n"));
  kill(host.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(11));
  kill(host.pid(), SIGCONT);
  const host_result r = host.finish();
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGTERM, find_trace(log, SIGTERM));
  EXPECT_NE(r.out.find("callback 1 step 10\ncallback 1 steps done\n"), std::string::npos)
      << r.describe();
}

// ---------------------------------------------------------------------------
// Children made during the run.

// The host's callbacks fork and spawn inside the handler on purpose, and the
// thread sanitizer runs a handler with every signal blocked.
constexpr const char *k_tsan_forks =
    "the thread sanitizer reports a fork inside a signal handler and blocks every signal there";

// A callback forks a child that faults: the child runs a run of its own,
// writes its own trace and ends by its fault, without the callbacks.
TEST(Children, ForkedChildThatFaultsEndsWithATraceOfItsOwn) {
  if (k_tsan) GTEST_SKIP() << k_tsan_forks;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbfork", "crash:TERM:main:idle"}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGTERM));
  EXPECT_NE(r.out.find("callback 1 child signal 11\n"), std::string::npos) << r.describe();
  EXPECT_EQ(r.out.find("callback 1 in child\n"), std::string::npos)
      << "the child ran its parent's callbacks: " << r.describe();
  EXPECT_LT(r.seconds, 2.0) << "the child waits for nothing of its parent's run";
  const std::vector<log_line> log = read_log(log_path);
  for (const log_line &line : log) EXPECT_TRUE(line.whole) << line.text;
  const trace_view parent = find_trace(log, SIGTERM);
  const trace_view child = find_trace(log, SIGSEGV);
  ASSERT_EQ(parent.markers, 2) << r.describe();
  ASSERT_EQ(child.markers, 2) << r.describe();
  EXPECT_NE(log[child.first].pid, log[parent.first].pid);
  EXPECT_EQ(log[child.first].tid, log[child.first].pid) << "the child's one thread";
  EXPECT_EQ(log[child.last].pid, log[child.first].pid);
  EXPECT_TRUE(names(child.frames, "host_report_fork"));
  EXPECT_TRUE(names(parent.frames, "host_fault"));
}

// A callback that forks in every process that runs it: the crashing
// process's child writes its own trace and ends by its fault, one
// generation, so the callback runs once and no grandchild is made.
TEST(Children, ForkedChildNeverRunsTheCallbacksAgain) {
  if (k_tsan) GTEST_SKIP() << k_tsan_forks;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbforkalways", "crash:TERM:main:idle"}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGTERM));
  int forks = 0;
  for (const std::string &line : lines_of(r.out)) {
    if (line.rfind("callback 1 forks in ", 0) == 0) ++forks;
  }
  EXPECT_EQ(forks, 1) << r.describe();
  EXPECT_NE(r.out.find("callback 1 child signal 11\n"), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  for (const log_line &line : log) EXPECT_TRUE(line.whole) << line.text;
  const trace_view child = find_trace(log, SIGSEGV);
  EXPECT_EQ(child.markers, 2) << "the child's one trace";
  EXPECT_EQ(find_trace(log, SIGTERM).markers, 2) << "the parent's";
  ASSERT_EQ(child.markers, 2);
  EXPECT_TRUE(names(child.frames, "host_report_fork_always"));
}

// A callback starts a helper with posix_spawn: the helper starts with the
// mask the crashing thread had before the signal came.
class Spawned : public ::testing::TestWithParam<int> {};

TEST_P(Spawned, HelperStartsWithTheMaskFromBeforeTheCrash) {
  if (k_tsan) GTEST_SKIP() << k_tsan_forks;
  const int sig = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"sigblk", "cbspawn", "crash:" + signal_name(sig) + ":main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, sig, find_trace(log, sig));
  std::string before, spawned;
  for (const std::string &line : lines_of(r.out)) {
    if (line.rfind("sigblk ", 0) == 0) before = line.substr(7);
    if (line.rfind("callback 1 spawned sigblk ", 0) == 0) spawned = line.substr(26);
  }
  ASSERT_FALSE(before.empty()) << r.describe();
  EXPECT_EQ(spawned, before) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Signals, Spawned, ::testing::Values(SIGTERM, SIGSEGV, SIGPIPE),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return signal_name(info.param);
                         });

// ---------------------------------------------------------------------------
// How the process ends.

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

// ---------------------------------------------------------------------------
// The log's lock kept by a thread blocked on a slow FIFO.

// A thread logs without pause into a FIFO and blocks on it, holding the
// logger's lock; SIGTERM comes to the main thread, and the FIFO is drained
// only once the run has gone on without the lock. Every line stands once
// and whole, the writer's in order, and between the markers only the trace.
TEST(LockKeptByABlockedWriter, RunWritesItsOwnLinesAndTheWritersOnce) {
  for (int round = 0; round < 3; ++round) {
    temp_dir dir;
    const std::string fifo = dir / "host.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host_process host({{"spin:1:0", "wait"}, fifo});
    const int reader = open_reader(fifo);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(host.wait_for("waiting\n"));
    ASSERT_TRUE(wait_until_full(reader)) << "the writer fills the pipe";
    kill(host.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string text = drain(reader);
    close(reader);
    const host_result r = host.finish();
    ASSERT_FALSE(r.timed_out) << r.describe();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::string copy = dir / "copy.log";
    std::ofstream(copy) << text;
    const std::vector<log_line> log = read_log(copy);
    for (const log_line &line : log)
      ASSERT_TRUE(line.whole) << "round " << round << ": " << line.text;
    const trace_view t = find_trace(log, SIGTERM);
    ASSERT_EQ(t.markers, 2) << "round " << round << ": " << r.describe();
    for (size_t i = t.first + 1; i < t.last; ++i) {
      EXPECT_EQ(log[i].tid, log[t.first].tid) << "round " << round << ": " << log[i].text;
      EXPECT_EQ(log[i].level, "EXCEPTION") << "round " << round << ": " << log[i].text;
    }
    long expected = 1;
    for (const log_line &line : log) {
      if (line.message.rfind("spin 1 line ", 0) != 0) continue;
      ASSERT_EQ(line.message, "spin 1 line " + std::to_string(expected))
          << "round " << round << ": each once, in order";
      ++expected;
    }
    EXPECT_GT(expected, 100) << "round " << round;
  }
}

}  // namespace
