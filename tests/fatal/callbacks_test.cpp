// The clean-up callbacks of a fatal run: which of them run and in which
// order, and what one may do on the way: fault, log through the layer, raise
// a signal of its own, never return before the log's close. Each case is a
// real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

// Registration edge cases: which callbacks run, in which order.
struct chain_case {
  std::string name;
  std::vector<std::string> args;       // before the crash
  std::vector<std::string> callbacks;  // "callback <id> logsize <n>" with n as 0 or +
};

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

// A callback that faults with the very signal being handled: blocked, the
// kernel would kill the process; the run instead skips the rest and ends.
TEST(Callbacks, CallbackFaultingWithTheHandledSignalEndsCleanly) {
  const auto [r, log, t] =
      run_to_clean_end({"cb:1", "cbfault:SEGV", "cb:1", "crash:SEGV:main:idle"}, SIGSEGV);
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.describe();
  EXPECT_EQ(got[1], "callback 2 fault");
  EXPECT_TRUE(names(t.frames, "host_report_fault"));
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

class CallbackLogs : public ::testing::TestWithParam<logging_case> {};

TEST_P(CallbackLogs, ItsLineIsWrittenAndNothingWaits) {
  const logging_case &c = GetParam();
  if ((k_asan || k_tsan) && c.name == "AllocatorInterrupted") {
    GTEST_SKIP() << "the sanitizer owns the allocator: glibc never sees the double free";
  }
  const auto [r, log, t] = run_to_clean_end({"cb:1", "cblog", "log:5", c.crash}, c.sig);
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
  const auto [r, log, t] = run_to_clean_end({"cbpipe", "cb:1", "crash:SEGV:main:idle"}, SIGSEGV);
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 2u) << r.describe();
  EXPECT_EQ(got[0], "callback 1 pipe EPIPE");
  EXPECT_EQ(got[1].rfind("callback 2 logsize ", 0), 0u);
}

// A SIGTERM that arrives while the trace is being written (raised by the
// trace's first write, armed by a callback) leaves one matched pair.
TEST(Callbacks, SignalWhileTheTraceIsWrittenLeavesOneMatchedPair) {
  const auto [r, log, t] =
      run_to_clean_end({"cbhook:write:TERM", "cb:1", "crash:SEGV:main:idle"}, SIGSEGV);
  EXPECT_NE(r.out.find("survived 15"), std::string::npos) << "the hook fired: " << r.describe();
}

// The normal path's limit holds on the fatal path too: a line of 1023 bytes,
// newline included, is written whole; one of 1024 is refused, with the
// diagnostic that names its message's length.
struct fatal_line_case {
  const char *name;
  long line_len;
  bool written;
};

class CallbackLine : public ::testing::TestWithParam<fatal_line_case> {};

TEST_P(CallbackLine, UpTo1023BytesIsWrittenDuringTheFatalRun) {
  const fatal_line_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"cbline:" + std::to_string(c.line_len), "crash:SEGV:main:idle"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  ASSERT_EQ(find_trace(log, SIGSEGV).markers, 2) << r.describe();
  const std::vector<std::string> reports = callback_lines(r.out);
  ASSERT_EQ(reports.size(), 1u) << r.describe();
  long message_len = 0;
  ASSERT_EQ(sscanf(reports[0].c_str(), "callback 1 logs %ld bytes", &message_len), 1) << reports[0];

  std::vector<log_line> logged;  // the callback's line, or any piece of it
  for (const log_line &line : log) {
    EXPECT_TRUE(line.whole) << "torn line: " << line.text;
    if (line.text.find("mmmm") != std::string::npos) logged.push_back(line);
  }
  const std::string diagnostic = "Failed to vsnprintf a text entry: (total_len) ";
  if (c.written) {
    ASSERT_EQ(logged.size(), 1u) << r.describe();
    EXPECT_EQ(logged[0].level, "INFO");
    EXPECT_EQ(logged[0].message, std::string(static_cast<size_t>(message_len), 'm'));
    EXPECT_EQ(static_cast<long>(logged[0].text.size()) + 1, c.line_len);
    EXPECT_EQ(r.err.find(diagnostic), std::string::npos) << r.err;
  } else {
    EXPECT_TRUE(logged.empty()) << logged[0].text.size() + 1 << " bytes: " << logged[0].text;
    EXPECT_NE(r.err.find(diagnostic + std::to_string(message_len) + "\n"), std::string::npos)
        << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CallbackLine,
                         ::testing::Values(fatal_line_case{"Line1023", 1023, true},
                                           fatal_line_case{"Line1024", 1024, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
