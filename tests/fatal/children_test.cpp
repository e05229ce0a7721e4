// Children made during a fatal run: a child a callback forks runs a run of
// its own when it faults and never the callbacks again; a helper a callback
// spawns starts with the mask from before the crash. Each case is a real
// host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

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

// Another thread forks while the run goes on: the child did not take the
// run over, so it starts as the host left it: it registers a callback (the
// table's lock is free), its own SIGALRM handler runs, and its own crash
// runs its callback and ends it by its fault.
TEST(Children, ChildForkedByAnotherThreadStartsAsTheHostLeftIt) {
  if (k_tsan) GTEST_SKIP() << k_tsan_forks;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbotherfork", "crash:TERM:main:idle"}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGTERM));
  for (const char *line : {"child registered\n", "child alarm handled\n", "child callback ran\n",
                           "child signal 11\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.describe();
  }
  const std::vector<log_line> log = read_log(log_path);
  const trace_view child = find_trace(log, SIGSEGV);
  ASSERT_EQ(child.markers, 2) << r.describe();
  EXPECT_TRUE(names(child.frames, "host_fault"));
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
  const auto [r, log, t] =
      run_to_clean_end({"sigblk", "cbspawn", "crash:" + signal_name(sig) + ":main:idle"}, sig);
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

}  // namespace
