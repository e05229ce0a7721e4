// The log's folder moved away before a crash: the lines are in the moved
// file, and the crash lands whole, once, where it can: in the open file, or
// on standard error when the log was closed or another thread is stuck with
// its lock. Nothing is made where the log was. Each case is a real host
// process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct moved_case {
  std::string name;
  std::vector<std::string> before;  // actions before the folder moves
  bool on_stderr;                   // the stream was closed by the log's own callback
};

const moved_case k_moved[] = {
    {"log_closed_by_its_callback", {"log:5"}, true},
    {"stream_still_open", {"cb:5", "frame", "log:5"}, false},
};

class MovedLogFolder : public ::testing::TestWithParam<moved_case> {};

TEST_P(MovedLogFolder, CrashLandsWholeOnce) {
  const moved_case &c = GetParam();
  temp_dir dir;
  std::filesystem::create_directory(dir / "logs");
  const std::string log_path = dir / "logs/host.log";
  const std::string moved = dir / "moved";
  std::vector<std::string> args = c.before;
  args.push_back("mvdir:" + moved);
  args.push_back("crash:SEGV:main:idle");
  const host_result r = run_host({args, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  const std::vector<log_line> log = read_log(moved + "/host.log");
  EXPECT_EQ(expect_main_lines_once(log), 5);
  const std::vector<log_line> err = whole_log_lines_of(r.err);
  const trace_view in_file = find_trace(log, SIGSEGV);
  const trace_view on_stderr = find_trace(err, SIGSEGV);
  expect_trace(r, c.on_stderr ? err : log, c.on_stderr ? on_stderr : in_file, SIGSEGV);
  EXPECT_EQ((c.on_stderr ? in_file : on_stderr).markers, 0) << "the crash lands once";
  EXPECT_TRUE(names((c.on_stderr ? on_stderr : in_file).frames, "host_fault"));
  EXPECT_FALSE(std::filesystem::exists(log_path)) << "nothing is made where the log was";
}

INSTANTIATE_TEST_SUITE_P(Moved, MovedLogFolder, ::testing::ValuesIn(k_moved),
                         [](const auto &info) { return info.param.name; });

struct stuck_case {
  std::string name;
  std::string stuck;  // where the other thread stops for good, holding the lock
  int sig;
};

const stuck_case k_stuck[] = {
    {"opening_the_log_segv", "stuck:write", SIGSEGV},
    {"opening_the_log_term", "stuck:write", SIGTERM},
    {"closing_the_log_segv", "stuck:flush", SIGSEGV},
};

class MovedFolderAndStuckWriter : public ::testing::TestWithParam<stuck_case> {};

// The log's folder is moved away while a thread is stuck with the lock: the
// run can neither take the lock nor open the log, and writes the trace on
// standard error, whole and once.
TEST_P(MovedFolderAndStuckWriter, TraceLandsWholeOnStandardError) {
  const stuck_case &c = GetParam();
  temp_dir dir;
  std::filesystem::create_directory(dir / "logs");
  const std::string log_path = dir / "logs/host.log";
  const std::string moved = dir / "moved";
  const host_result r = run_host(
      {{"log:5", c.stuck, "mvdir:" + moved, "crash:" + signal_name(c.sig) + ":main:idle"},
       log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.sig));
  const std::vector<log_line> log = read_log(moved + "/host.log");
  EXPECT_EQ(expect_main_lines_once(log), 5);
  EXPECT_EQ(find_trace(log, c.sig).markers, 0) << "the moved file cannot be reached by its path";
  EXPECT_FALSE(std::filesystem::exists(log_path)) << "nothing is made where the log was";
  const std::vector<log_line> err = whole_log_lines_of(r.err);
  const trace_view t = find_trace(err, c.sig);
  expect_trace(r, err, t, c.sig);
  EXPECT_TRUE(names(t.frames, "host_fault")) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Stuck, MovedFolderAndStuckWriter, ::testing::ValuesIn(k_stuck),
                         [](const auto &info) { return info.param.name; });

}  // namespace
