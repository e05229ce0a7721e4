// Stacks: every stack overflow case of the crash path, and the stack a
// signal arrives on. Every thread that logs is covered, on a worker, on a
// small stack, on a host's own small alternate stack; a callback that runs
// off the run's stack ends cleanly; a thread that never logged keeps the
// classic death by the signal; the stacks go back when their threads end.
// Each case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/auxv.h>

#include <regex>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct stack_case {
  std::string name;
  std::vector<std::string> args;
  std::string function;      // a frame of the trace names it
  std::string thread_lines;  // the faulting thread's lines, all in the log
  long thread_line_count;
  // The signal arrives on the thread's own small stack, which must hold the
  // kernel's signal frame: larger with each vector extension the processor has.
  bool on_own_stack = false;
};

const stack_case k_stack_cases[] = {
    {"worker_overflow", {"workerdeep:30"}, "host_overflow", "worker line ", 30},
    {"small_stack_2k_in_use", {"smallstack:16:2"}, "host_fault", "", 0, true},
    {"small_stack_5k_in_use", {"smallstack:16:5"}, "host_fault", "", 0, true},
    {"most_of_32k_in_use", {"smallstack:32:20"}, "host_fault", "", 0, true},
    {"small_stack_that_logged_6k_in_use",
     {"smallstack:16:6:log"},
     "host_fault",
     "small stack line",
     1},
    {"own_sigstksz_stack_overflow", {"ownalt:8"}, "host_overflow", "ownalt line ", 1},
};

class ThreadStack : public ::testing::TestWithParam<stack_case> {};

TEST_P(ThreadStack, FaultEndsInATraceWithEveryLine) {
  const stack_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  // These stacks leave the kernel's frame about 4 KiB (of the 3.3 KiB an
  // AVX-512 machine needs); a processor with larger registers needs more.
  if (c.on_own_stack && getauxval(AT_MINSIGSTKSZ) > 4096) {
    GTEST_SKIP() << "the kernel's signal frame is larger than these stacks have room for";
  }
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  std::vector<std::string> args = {"cb:1", "log:30"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const host_result r = run_host({args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  EXPECT_TRUE(names(t.frames, c.function)) << r.describe();
  EXPECT_EQ(callback_lines(r.out).size(), 1u) << r.describe();
  EXPECT_EQ(expect_main_lines_once(log), 30);
  if (c.thread_line_count > 0) {
    EXPECT_EQ(count_with_prefix(log, c.thread_lines), c.thread_line_count);
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, ThreadStack, ::testing::ValuesIn(k_stack_cases),
                         [](const auto &info) { return info.param.name; });

// A thread that set up its own alternate stack keeps it, and the signal's
// arrival uses no more of it than the kernel's frame and a little more.
TEST(ThreadStacks, HostsOwnStackIsKeptAndBarelyUsed) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbaltuse", "ownalt:8"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_NE(r.out.find("ownalt kept\n"), std::string::npos) << r.describe();
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 1u) << r.describe();
  const std::string used_text = " altstack used ";
  const size_t at = got[0].find(used_text);
  ASSERT_NE(at, std::string::npos) << got[0];
  const long used = std::stol(got[0].substr(at + used_text.size()));
  // The kernel's signal frame on this machine, and a few hundred bytes.
  const long kernel_frame = static_cast<long>(getauxval(AT_MINSIGSTKSZ));
  EXPECT_LE(used, kernel_frame + 1024) << "kernel frame " << kernel_frame;
}

// Threads that log and end give their stacks back: two hundred of them
// leave the process with about the mappings it had.
TEST(ThreadStacks, GivenBackWhenTheThreadEnds) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"churn:200"}, log_path});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(r.out, found, std::regex(R"(maps (\d+) (\d+)\n)"));
    return found;
  }();
  ASSERT_EQ(m.size(), 3u) << r.describe();
  EXPECT_LT(std::stol(m[2]) - std::stol(m[1]), 20) << r.describe();
  EXPECT_EQ(count_with_prefix(read_log(log_path), "churn line"), 200);
}

// A thread that never logs nor registers gets no alternate stack of the
// layer's and keeps the classic behaviour, where a stack overflow kills the
// process by the signal.
TEST(ThreadStacks, StackOverflowOnAnotherThreadKillsBySignal) {
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cb:1", "crash:SEGV:other:overflow"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.term_signal, SIGSEGV) << r.describe();
  EXPECT_TRUE(callback_lines(r.out).empty()) << r.describe();
}

// A callback that uses 66 KiB of stack while the run is on its 64 KiB run
// stack, after a stack overflow: it runs into a guard page, which ends the
// run like any fault in a callback, instead of overwriting the layer's own
// state.
TEST(ThreadStacks, CallbackRunningOffTheAlternateStackEndsCleanly) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  const auto [r, log, t] =
      run_to_clean_end({"cbstack:66", "log:3", "crash:SEGV:main:overflow"}, SIGSEGV);
  EXPECT_TRUE(names(t.frames, "host_use_stack")) << "the trace is the callback's fault";
  EXPECT_LT(r.seconds, 4.0) << r.describe();
}

}  // namespace
