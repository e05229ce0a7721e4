// The watchdog that bounds each callback's window: a stuck callback is
// abandoned when its window ends, a slow one has a window of its own, and
// nothing but the watchdog's own alarm ends a window: not the host's
// SIGALRMs, not a host that takes SIGALRM itself, not time the process spent
// stopped, with or without a per-thread timer. Each case is a real host
// process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

// A callback that never returns is abandoned when its window (10 s) ends:
// the callbacks after it are skipped, the trace is written, status 0.
TEST(Watchdog, HungCallbackIsAbandonedAndTheTraceStillWritten) {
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

// Two clean-ups of 6 s each both finish: each has a window of its own.
TEST(Watchdog, SlowCleanUpsEachGetTheirOwnWindow) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_long({"cb:1", "cbsleep:6", "cbsleep:6", "cb:1", "crash:SEGV:main:idle"}, log_path);
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGSEGV, find_trace(log, SIGSEGV));
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 6u) << r.describe();
  EXPECT_EQ(got[2], "callback 2 slept");
  EXPECT_EQ(got[4], "callback 3 slept");
  EXPECT_EQ(got[5].rfind("callback 4 logsize ", 0), 0u);
}

struct watchdog_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  std::vector<std::string> callbacks;  // the callback lines, in order
  bool on_worker;                      // the fault, and so the run, is on another thread
};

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

// The host's own signal thread takes SIGALRM with sigwait: the bound on a
// stuck callback still holds.
TEST(Watchdog, HostThatTakesSigalrmItselfCannotSwallowIt) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_long({"sigwaitalrm", "cbhang", "cb:1", "crash:TERM:main:idle"}, log_path);
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGTERM, find_trace(log, SIGTERM));
  EXPECT_EQ(callback_lines(r.out).size(), 1u) << r.describe();
}

// SIGALRMs the host sends itself while a run goes on do not cut a callback short.
TEST(Watchdog, HostAlarmsDuringTheRunAreNotTheWatchdogs) {
  const auto [r, log, t] =
      run_to_clean_end({"alarmloop", "cbsleep:2", "crash:TERM:main:idle"}, SIGTERM);
  EXPECT_NE(r.out.find("callback 1 slept\n"), std::string::npos) << r.describe();
}

// The process is stopped for longer than a callback's window while a
// callback is at work: after SIGCONT the callback finishes its steps.
TEST(Watchdog, TimeSpentStoppedDoesNotCountAgainstACallback) {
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

}  // namespace
