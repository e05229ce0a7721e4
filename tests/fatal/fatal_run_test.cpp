// The fatal run always ends, always leaves its marker pair, and waits for
// nothing that cannot come: slow and stuck callbacks, callbacks that log or
// raise signals of their own, a host that takes SIGALRM itself, a stalled
// exit, a broken stack, no memory, the loader's lock held elsewhere, a lock
// window, an alternate stack run off its end, an unloaded library. Each case
// is a real host process, bounded by a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

// ---------------------------------------------------------------------------
// Callbacks.

// Two clean-ups of 6 s each both finish: each has a window of its own.
TEST(Callbacks, SlowCleanUpsEachGetTheirOwnWindow) {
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

// A callback that never returns, registered before start-up so that the
// log's close would only have come after it: the lines logged before the
// fault still reach the file, with the trace after them.
TEST(Callbacks, StuckCallbackBeforeTheLogCloseLosesNoLine) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_long({"cbhang", "frame", "log:32", "crash:TERM:main:idle"}, log_path);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  expect_clean_end(r, log, SIGTERM, t);
  EXPECT_EQ(expect_main_lines_once(log), 32);
  EXPECT_EQ(t.end, log.size() - 1);
}

// A callback that logs through the layer, whatever the fault interrupted:
// its line is written the handler-safe way, and nothing waits.
struct logging_case {
  std::string name;
  std::string crash;
  int sig;
};

void PrintTo(const logging_case &c, std::ostream *os) {
  *os << c.name;
}

class CallbackLogs : public ::testing::TestWithParam<logging_case> {};

TEST_P(CallbackLogs, ItsLineIsWrittenAndNothingWaits) {
  const logging_case &c = GetParam();
  if ((k_asan || k_tsan) && c.name == "AllocatorInterrupted") {
    GTEST_SKIP() << "the sanitizer owns the allocator: glibc never sees the double free";
  }
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cb:1", "cblog", "log:5", c.crash}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_clean_end(r, log, c.sig, t);
  EXPECT_NE(r.out.find("callback 2 logged\n"), std::string::npos) << r.describe();
  bool logged = false;
  for (size_t i = 0; i < t.first; ++i) {
    logged = logged || (log[i].message == "callback 2 logged" && log[i].level == "WARN");
  }
  EXPECT_TRUE(logged) << "the callback's line stands before the trace";
  EXPECT_LT(r.seconds, 4.0) << "no wait on a lock the faulting thread holds";
}

INSTANTIATE_TEST_SUITE_P(
    Interrupted, CallbackLogs,
    ::testing::Values(logging_case{"Nothing", "crash:SEGV:main:idle", SIGSEGV},
                      logging_case{"LogWriteInterrupted", "crash:SEGV:main:write", SIGSEGV},
                      logging_case{"LogCloseInterrupted", "crash:BUS:main:flush", SIGBUS},
                      logging_case{"AllocatorInterrupted", "crash:ABRT:main:alloc", SIGABRT}),
    [](const ::testing::TestParamInfo<logging_case> &info) { return info.param.name; });

// A callback that writes to a closed pipe gets EPIPE; the SIGPIPE waits, the
// next callbacks run, and the trace carries the signal that started the run.
TEST(Callbacks, SignalRaisedInsideACallbackWaits) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbpipe", "cb:1", "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.describe();
  EXPECT_EQ(got[0], "callback 1 pipe EPIPE");
  EXPECT_EQ(got[1].rfind("callback 2 logsize ", 0), 0u);
}

// A SIGTERM that arrives while the trace is being written (raised by the
// trace's first write, armed by a callback) leaves one matched pair.
TEST(Callbacks, SignalWhileTheTraceIsWrittenLeavesOneMatchedPair) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbhook:write:TERM", "cb:1", "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_NE(r.out.find("survived 15"), std::string::npos) << "the hook fired: " << r.describe();
}

// ---------------------------------------------------------------------------
// The watchdog.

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
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"alarmloop", "cbsleep:2", "crash:TERM:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGTERM, find_trace(log, SIGTERM));
  EXPECT_NE(r.out.find("callback 1 slept\n"), std::string::npos) << r.describe();
}

// Once the trace and the log are written out, an exit that stalls (here an
// exit handler that never returns) ends a requested stop after the exit's
// window, as long as a callback's: the log and standard error say the exit
// was cut, and the status is not 0. A fault runs no exit handler: it ends by
// its signal at once.
TEST(Watchdog, StalledExitIsCutAfterItsWindowAndSaysSo) {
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

// ---------------------------------------------------------------------------
// The trace itself.

// The crashed code smashed its frame or stack pointer: the unwinder faults
// in turn. The opening marker was written before it started; the trace ends
// with the frames gathered so far and the closing marker.
class BrokenStack : public ::testing::TestWithParam<const char *> {};

TEST_P(BrokenStack, TraceEndsWithTheFramesGatheredSoFar) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer takes a fault on a broken stack itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"log:3", std::string("crash:SEGV:main:") + GetParam()}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  EXPECT_EQ(expect_main_lines_once(log), 3);
}

INSTANTIATE_TEST_SUITE_P(Smashed, BrokenStack, ::testing::Values("smashfp", "smashsp"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// No address space left: the frames are still named and written.
TEST(Trace, NoAddressSpaceLeftStillWritesThePair) {
  if (k_asan || k_tsan) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"log:5", "noaddr", "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_TRUE(names(t.frames, "host_fault"));
  EXPECT_EQ(expect_main_lines_once(log), 5);
}

// Another thread is inside dlopen, running a constructor that takes 8 s
// while it holds the loader's lock that naming frames needs: naming waits
// a bounded time, then the frames are written as addresses.
TEST(Trace, NamingWaitsOnlyBoundedForTheLoadersLock) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"dlopen:" VORN_SLOW_LIBRARY, "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  ASSERT_EQ(t.markers, 2) << r.describe();
  ASSERT_FALSE(t.frames.empty());
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  EXPECT_EQ(t.frames[0].message.find('('), std::string::npos)
      << "unnamed, as backtrace_symbols shows an address: " << t.frames[0].text;
  EXPECT_LT(r.seconds, 6.0) << "well before the constructor's 8 s";
}

// The same wait, met by the trace of a callback's fault: that trace runs
// inside the callback's own bounded step, and its naming, given up, goes
// back to the naming, not to the callback. So the callback's trace is
// written whole with bare frames and the run ends by the callback's fault;
// neither the callback after it nor a trace of the signal that started the
// run follows, as they would if the run had gone back into the callbacks.
TEST(Trace, NamingGivenUpInACallbacksTraceGoesBackToTheNamingNotTheCallback) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host(
      {{"dlopen:" VORN_SLOW_LIBRARY, "cbfault:SEGV", "cb:1", "crash:TERM:main:idle"}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.other_markers, 0) << "no trace of SIGTERM: " << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  ASSERT_FALSE(t.frames.empty());
  for (const log_line &f : t.frames) {
    EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
    EXPECT_EQ(f.message.find('('), std::string::npos) << "written bare: " << f.text;
  }
  EXPECT_EQ(callback_lines(r.out), std::vector<std::string>{"callback 1 fault"}) << r.describe();
  EXPECT_LT(r.seconds, 6.0) << "well before the constructor's 8 s";
}

// ---------------------------------------------------------------------------
// Locks, stacks and unloading.

// The signal lands right after a registration took the table lock: the run
// does not wait for its own thread.
TEST(Locks, SignalJustAfterTheTableLockIsTakenDoesNotWaitForItself) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cb:1", "crash:TERM:main:registerlock"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  expect_clean_end(r, log, SIGTERM, find_trace(log, SIGTERM));
  EXPECT_LT(r.seconds, 1.5) << "the table lock's wait is 2 s: " << r.describe();
}

// SIGTERM at random moments into a thread that logs without pause: wherever
// it lands in the logger's lock, the run never waits on its own thread.
TEST(Locks, RandomSignalsIntoABusyLoggerNeverWaitForTheirOwnThread) {
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  for (int round = 0; round < 40; ++round) {
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    host_process host({{"log:100000000"}, log_path});
    ASSERT_TRUE(host.wait_for("frame 0\n"));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const auto sent = std::chrono::steady_clock::now();
    kill(host.pid(), SIGTERM);
    const host_result r = host.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_EQ(r.exit_code, 0) << "round " << round << ": " << r.describe();
    EXPECT_LT(seconds, 0.9) << "round " << round << ": the log lock's wait is 1 s";
  }
}

// A callback that uses 66 KiB of stack while the run is on its 64 KiB run
// stack, after a stack overflow: it runs into a guard page, which ends the
// run like any fault in a callback, instead of overwriting the layer's own
// state.
TEST(Stacks, CallbackRunningOffTheAlternateStackEndsCleanly) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbstack:66", "log:3", "crash:SEGV:main:overflow"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_TRUE(names(t.frames, "host_use_stack")) << "the trace is the callback's fault";
  EXPECT_LT(r.seconds, 4.0) << r.describe();
}

// A host that loads the frame library itself, brings the layer up and
// unloads the library again: the handlers still have their code.
TEST(Unloading, LibraryStaysMappedOnceItsHandlersAreInstalled) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{VORN_FRAME_LIBRARY}, log_path};
  o.program = VORN_DL_HOST_PATH;
  o.signal_when_waiting = SIGTERM;
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.out.find("frame 0\nunloaded\nwaiting\n"), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  EXPECT_EQ(find_trace(log, SIGTERM).markers, 2);
}

}  // namespace
