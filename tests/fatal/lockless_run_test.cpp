// A fatal run that goes on without the log's lock, because another thread
// keeps it: where the trace lands when the log cannot be opened by its path
// any more. Each case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

struct stuck_case {
  std::string name;
  std::string stuck;  // where the other thread stops for good, holding the lock
  int sig;
};

void PrintTo(const stuck_case &c, std::ostream *os) {
  *os << c.name;
}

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
  // Standard error holds the log's lines among whatever else the process
  // wrote there (a sanitizer's warnings): only the log's lines are read.
  const std::string err_path = dir / "stderr.log";
  std::ofstream(err_path) << r.err;
  std::vector<log_line> err;
  for (const log_line &line : read_log(err_path)) {
    if (line.whole) err.push_back(line);
  }
  const trace_view t = find_trace(err, c.sig);
  ASSERT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.other_markers, 0);
  ASSERT_FALSE(t.frames.empty()) << r.describe();
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  EXPECT_TRUE(names(t.frames, "host_fault")) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Stuck, MovedFolderAndStuckWriter, ::testing::ValuesIn(k_stuck),
                         [](const auto &info) { return info.param.name; });

}  // namespace
