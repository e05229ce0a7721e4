// Which frames the trace holds: the hundred innermost of a deeper stack, on
// the fatal path and when a host asks for a trace itself; every caller of a
// call that went nowhere; the frames gathered before the walk ran into a
// smashed stack; all of them with no address space left. Each case is a
// real host process with a deadline.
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

// A stack deeper than the trace holds: exactly the 100 innermost frames,
// on the fatal path and when a host asks for a trace itself.
TEST(TraceWalk, DeepStackFatalTraceHoldsTheHundredInnermostFrames) {
  const auto [r, log, t] = run_to_clean_end({"crash:TERM:main:idle:150"}, SIGTERM);
  ASSERT_EQ(t.frames.size(), 100u);
  EXPECT_TRUE(names(t.frames, "host_fault"));
  EXPECT_FALSE(names(t.frames, "main")) << "the outermost frames are cut off";
}

TEST(TraceWalk, DirectTraceWritesTheCallersFramesAndClosesTheLog) {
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

// Calls that went nowhere: the callers are still in the trace, after the
// interrupted address shown bare.

struct nowhere_case {
  std::string name;
  std::string action;
  std::string caller;
};

const nowhere_case k_nowhere[] = {
    {"null_function_pointer", "nullcall", "host_null_call"},
    {"call_into_data", "datacall", "host_data_call"},
    {"generated_code_with_a_frame_pointer", "jitcall", "host_jit_call"},
};

class CallToNowhere : public ::testing::TestWithParam<nowhere_case> {};

TEST_P(CallToNowhere, TraceKeepsEveryCaller) {
  const nowhere_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{c.action}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  const long caller = frame_index(t.frames, c.caller);
  ASSERT_GE(caller, 1) << r.describe();
  EXPECT_TRUE(std::regex_match(t.frames[caller - 1].message, std::regex(R"(\[0x[0-9a-f]+\])")))
      << "the interrupted address, bare, right before its caller: " << t.frames[caller - 1].text;
  const long recurse = frame_index(t.frames, "host_recurse");
  const long main_frame = frame_index(t.frames, "main");
  EXPECT_GT(recurse, caller);
  EXPECT_GT(main_frame, recurse);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallToNowhere, ::testing::ValuesIn(k_nowhere),
                         [](const auto &info) { return info.param.name; });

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
TEST(TraceWalk, NoAddressSpaceLeftStillWritesThePair) {
  if (k_asan || k_tsan) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  const auto [r, log, t] = run_to_clean_end({"log:5", "noaddr", "crash:SEGV:main:idle"}, SIGSEGV);
  EXPECT_TRUE(names(t.frames, "host_fault"));
  EXPECT_EQ(expect_main_lines_once(log), 5);
}

}  // namespace
