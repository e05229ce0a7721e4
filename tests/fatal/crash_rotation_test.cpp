// The log's rotation met by a crash: a fatal signal inside each step of a
// rotation destroys no backup and loses no line, and the trace is one block
// in one file whether the limit passes inside it or other threads log
// meanwhile; the rotation it made due comes before the next line. Each case
// is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"
#include "text_file.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::file_size;
using vorn_test::PrintTo;

// The one file of the log (or its backups) that holds the trace's markers.
int files_with_markers(const std::string &log_path, int sig) {
  int files = 0;
  for (int n = -1; n < 200; ++n) {
    const std::string path = n < 0 ? log_path : log_path + ".bak" + std::to_string(n);
    if (!std::filesystem::exists(path)) continue;
    files += find_trace(read_log(path), sig).markers > 0;
  }
  return files;
}

struct rotation_case {
  std::string name;
  std::string hook;  // the host's hook that raises SIGTERM in that step
};

class RotationInterrupted : public ::testing::TestWithParam<rotation_case> {};

TEST_P(RotationInterrupted, NoBackupDestroyedNoLineLostTraceWhole) {
  const rotation_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  // The first rename, close and open after start-up are the first rotation's.
  const host_result r = run_host({{"cb:1", "hook:" + c.hook + ":TERM", "log:3000"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out.find("done"), std::string::npos) << "the signal came: " << r.describe();
  EXPECT_GT(file_size(log_path + ".bak0"), 102400) << "the newest backup is whole";
  const std::vector<log_line> all = read_log_and_backups(log_path);
  for (const log_line &line : all) EXPECT_TRUE(line.whole) << line.text;
  const long last = expect_main_lines_once(all);
  EXPECT_GT(last, 1000) << "the lines before the rotation are all there";
  const trace_view t = find_trace(all, SIGTERM);
  EXPECT_EQ(t.markers, 2);
  EXPECT_FALSE(t.frames.empty());
  EXPECT_EQ(files_with_markers(log_path, SIGTERM), 1) << "the trace is not split";
}

INSTANTIATE_TEST_SUITE_P(Steps, RotationInterrupted,
                         ::testing::Values(rotation_case{"InTheClose", "close"},
                                           rotation_case{"BeforeTheRename", "rename"},
                                           rotation_case{"AfterTheRenameBeforeTheCount", "renamed"},
                                           rotation_case{"InTheReopen", "open"}),
                         [](const ::testing::TestParamInfo<rotation_case> &info) {
                           return info.param.name;
                         });

// Four threads log as fast as they can while the first thread faults with
// the log about 5 KB short of its limit: the trace's markers and frames
// stand together in one file, with no other line between them.
TEST(TraceBlock, OtherThreadsNeverStandBetweenItsLines) {
  // A sanitized host is many times slower: fewer rounds, writers less eager.
  const int rounds = k_asan || k_tsan ? 2 : 10;
  const std::string spin = k_asan || k_tsan ? "spin:4:100" : "spin:4:0";
  for (int round = 0; round < rounds; ++round) {
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    // 180 lines of ~530 bytes: about 97 KB, whatever the ids' widths.
    const host_result r = run_host({{"log:180:460", spin, "crash:SEGV:main:idle:60"}, log_path});
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
    const std::vector<log_line> all = read_log_and_backups(log_path);
    const trace_view t = find_trace(all, SIGSEGV);
    ASSERT_EQ(t.markers, 2) << "round " << round;
    for (size_t i = t.first + 1; i < t.last; ++i) {
      EXPECT_EQ(all[i].tid, all[t.first].tid) << "round " << round << ": " << all[i].text;
      EXPECT_TRUE(looks_like_frame(all[i].message)) << all[i].text;
    }
    EXPECT_EQ(t.last - t.first - 1, t.frames.size());
    EXPECT_EQ(files_with_markers(log_path, SIGSEGV), 1) << "round " << round;
    EXPECT_GE(t.frames.size(), 60u);
  }
}

// The same near the limit without other threads: no rotation inside the
// trace, and it stays in the log itself rather than a backup.
TEST(TraceBlock, ATraceThatPassesTheLimitIsNotSplit) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"log:180:460", "crash:SEGV:main:idle:80"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_GT(file_size(log_path), 102400) << "the limit passed inside the trace";
  EXPECT_FALSE(std::filesystem::exists(log_path + ".bak0"));
  EXPECT_EQ(t.end, log.size() - 1);
  EXPECT_EQ(expect_main_lines_once(log), 180);
}

// A trace rotated into a backup is not the end: the next line of the next
// run rotates first, as any line past the limit does.
TEST(TraceBlock, TheRotationItMadeDueComesBeforeTheNextLine) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"log:180:460", "trace:80:77", "log:3", "flush"}, log_path});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::vector<log_line> backup = read_log(log_path + ".bak0");
  const trace_view t = find_trace(backup, 77);
  EXPECT_EQ(t.markers, 2);
  EXPECT_EQ(t.end, backup.size() - 1) << "the backup ends with the trace";
  const std::vector<log_line> log = read_log(log_path);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].message, "main line 1");
}

}  // namespace
