// Crashes read across the log's rotation: the backups in the order they
// were written, round their cycle of 200; a trace cut in two by a rotation
// of an earlier version; and a service in a crash loop, one host after
// another on the same log, whose rotations keep the crashes of the
// processes before them and whose --summary counts what the files hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log_files.h"
#include "report_support.h"

using namespace crash_reader_test;
using namespace vorn::crash;

namespace {

// Numbers of the backups in the order order_backups gives them.
std::vector<int> order(const std::vector<backup_file> &backups) {
  std::vector<int> numbers;
  for (const backup_file &b : order_backups(backups)) numbers.push_back(b.number);
  return numbers;
}

backup_file backup(int number, long long mtime_s, long long mtime_ns_part, time_t last_line) {
  return backup_file{"", number, mtime_s * 1000000000LL + mtime_ns_part, last_line};
}

TEST(BackupOrder, AsWritten) {
  const long long t = 1800000000;
  // 0..2 rewritten by a later cycle; 3..4 older.
  EXPECT_EQ(order({backup(0, t + 5, 0, t + 5), backup(1, t + 6, 0, t + 6),
                   backup(2, t + 7, 0, t + 7), backup(3, t, 0, t), backup(4, t + 1, 0, t + 1)}),
            (std::vector<int>{3, 4, 0, 1, 2}));
  // One burst within one clock tick, across the end of the cycle.
  EXPECT_EQ(
      order({backup(0, t, 7, t), backup(1, t, 7, t), backup(198, t, 7, t), backup(199, t, 7, t)}),
      (std::vector<int>{198, 199, 0, 1}));
  EXPECT_EQ(order({backup(5, t, 7, t), backup(3, t, 7, t), backup(4, t, 7, t)}),
            (std::vector<int>{3, 4, 5}));
  // Copied files: every modification time is the copy's; the lines' times order them.
  const long long copied = t + 86400;
  EXPECT_EQ(order({backup(0, copied, 3, t + 9), backup(1, copied, 1, t + 2),
                   backup(2, copied, 2, t + 5)}),
            (std::vector<int>{1, 2, 0}));
}

std::string last_line(const std::string &path) {
  const std::vector<std::string> lines = split_lines(read_file(path));
  return lines.empty() ? "" : lines.back();
}

// The layer now writes a trace as one block that no rotation splits. A log
// written by an earlier version, or shared with another process that
// rotated it meanwhile, still holds traces cut in two: the opening marker
// as the last line of a backup, the frames and the closing marker at the
// start of the next file. Cut this log's trace as such a rotation did.
void cut_at_opening_marker(const std::string &log, const std::string &backup) {
  const std::string text = read_file(log);
  const size_t closing = text.rfind(k_marker_11 + "\n");
  ASSERT_NE(closing, std::string::npos);
  ASSERT_GT(closing, 0u);
  const size_t opening = text.rfind(k_marker_11 + "\n", closing - 1);
  ASSERT_NE(opening, std::string::npos);
  const size_t cut = opening + k_marker_11.size() + 1;
  write_file(backup, text.substr(0, cut));
  write_file(log, text.substr(cut));
}

// The backup that a rotation wrote last, by its modification time.
int newest_backup(const std::string &log) {
  int newest = -1;
  std::filesystem::file_time_type newest_time{};
  for (int n = 0; n < 200; ++n) {
    const std::string path = log + ".bak" + std::to_string(n);
    if (!std::filesystem::exists(path)) continue;
    const auto time = std::filesystem::last_write_time(path);
    if (newest < 0 || time > newest_time) {
      newest = n;
      newest_time = time;
    }
  }
  return newest;
}

// The opening marker is the line that passed the size limit: it ends the
// backup, and the frames and the closing marker start the new file.
TEST(Rotation, TraceStraddlingARotationIsOneCrash) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result host =
      run_host({.log = log, .actions = {"fill:11", "null:main"}, .link = linkage::plain});
  ASSERT_EQ(host.term_signal, SIGSEGV) << host.describe();
  cut_at_opening_marker(log, log + ".bak0");
  ASSERT_TRUE(ends_with(last_line(log + ".bak0"), k_marker_11)) << "the trace did not straddle";
  std::vector<std::string> rest = split_lines(read_file(log));
  // The module lines after the closing marker are no frames.
  while (!rest.empty() && rest.back().find("[EXCEPTION]: module: ") != std::string::npos) {
    rest.pop_back();
  }
  ASSERT_FALSE(rest.empty());
  ASSERT_TRUE(ends_with(rest.back(), k_marker_11));

  const json crash = only_crash(run_tool({"--json", log}));
  EXPECT_TRUE(crash["complete"].boolean);
  EXPECT_EQ(crash["log"].string, log + ".bak0");
  EXPECT_EQ(crash["frames"].size(), rest.size() - 1);
  expect_null_write_found(crash);
}

// Past 200 rotations the numbers start again at 0: the trace straddles from
// a low-numbered backup into the log, while higher numbers hold older lines.
TEST(Rotation, BackupsReadInTheOrderWrittenAfterTheCycleWraps) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result host = run_host(
      {.log = log, .actions = {"log:320000", "fill:11", "null:main"}, .link = linkage::plain});
  ASSERT_EQ(host.term_signal, SIGSEGV) << host.describe();
  // The next rotation would have taken the number after the newest backup's,
  // replacing an older backup, as a wrapped cycle does.
  const int newest = newest_backup(log);
  ASSERT_GE(newest, 0);
  cut_at_opening_marker(log, log + ".bak" + std::to_string((newest + 1) % 200));
  int straddled = -1;
  for (int n = 0; n < 200 && straddled < 0; ++n) {
    if (ends_with(last_line(log + ".bak" + std::to_string(n)), k_marker_11)) straddled = n;
  }
  ASSERT_GE(straddled, 0) << "no backup ends with the opening marker";
  ASSERT_TRUE(std::filesystem::exists(log + ".bak" + std::to_string(straddled + 1)))
      << "the cycle did not wrap";

  const json crash = only_crash(run_tool({"--json", log}));
  EXPECT_TRUE(crash["complete"].boolean);
  EXPECT_EQ(crash["log"].string, log + ".bak" + std::to_string(straddled));
  expect_null_write_found(crash);
}

constexpr int k_restarts = 200;
constexpr size_t k_most_bytes = 300 * 1024;
// "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][INFO]: line K of N" and its newline.
constexpr size_t k_bytes_per_line = 75;

// Up to k_most_bytes each, most of them small as a service's short runs
// are, a few near the top; the same every run of the test.
size_t bytes_of_restart(int i) {
  const double u = static_cast<double>((i * 37) % k_restarts) / (k_restarts - 1);
  return static_cast<size_t>(u * u * static_cast<double>(k_most_bytes));
}

// The log and every backup name that exists.
std::vector<std::string> log_files(const std::string &log) {
  std::vector<std::string> files;
  if (std::filesystem::exists(log)) files.push_back(log);
  for (int n = 0; n < 200; ++n) {
    const std::string bak = log + ".bak" + std::to_string(n);
    if (std::filesystem::exists(bak)) files.push_back(bak);
  }
  return files;
}

// The processes whose trace of signal 11 stands whole in one file: both
// of its markers there, the opening one first. Read from the text itself.
std::map<std::string, int> whole_traces(const std::vector<std::string> &files) {
  const std::string marker = "]: ################# trace_info_11 ##################";
  std::map<std::string, int> whole;
  for (const std::string &file : files) {
    std::map<std::string, int> markers;  // by "[pid:P]"
    for (const std::string &line : split_lines(read_file(file))) {
      if (!line.ends_with(marker)) continue;
      const size_t pid = line.find("[pid:");
      if (pid == std::string::npos) continue;
      ++markers[line.substr(pid, line.find(']', pid) - pid)];
    }
    for (const auto &[pid, n] : markers) {
      if (n == 2) ++whole[pid];
    }
  }
  return whole;
}

TEST(RestartLoop, CrashesOfEarlierProcessesSurviveTheirSuccessorsRotations) {
  temp_dir dir;
  const std::string log = dir / "service.log";
  for (int i = 0; i < k_restarts; ++i) {
    const std::string lines = "log:" + std::to_string(bytes_of_restart(i) / k_bytes_per_line);
    const child_result host = run_host({.log = log, .actions = {lines, "null:main"}});
    ASSERT_TRUE(ended_as_planned(host, {"null:main"}))
        << "restart " << i << ": " << host.describe();
  }
  const std::vector<std::string> files = log_files(log);
  EXPECT_GT(files.size(), 150u) << "the restarts rotated the log through most of the cycle";
  const std::map<std::string, int> whole = whole_traces(files);
  for (const auto &[pid, n] : whole) EXPECT_EQ(n, 1) << pid << " crashed once";
  EXPECT_GE(whole.size(), 150u) << "of " << k_restarts << " crashes";

  const child_result tool = run_tool({"--summary", "--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  size_t counted = 0;
  for (const json &group : json_lines(tool.out)) {
    EXPECT_EQ(group["signal"].integer(), SIGSEGV) << tool.out;
    counted += static_cast<size_t>(group["count"].integer());
  }
  EXPECT_EQ(counted, whole.size());
}

}  // namespace

namespace {

// A process whose first rotation is the fatal run's own: the scan for the
// newest backup runs in the signal handler too, and the run goes on after
// the newest backup as any first rotation does.
TEST(RestartLoop, AFatalRunsFirstRotationContinuesAfterTheNewestBackup) {
  temp_dir dir;
  const std::string log = dir / "service.log";
  constexpr int k_left = 5;
  for (int n = 0; n < k_left; ++n) {
    const std::string bak = log + ".bak" + std::to_string(n);
    write_file(bak, "left " + std::to_string(n) + "\n");
    set_mtime(bak, 1000000 + n);
  }
  // A trace of its own takes the log past the limit; the rotation it made
  // due is the fatal run's, at the start of the crash's trace.
  const child_result host =
      run_host({.log = log,
                .actions = {"log:180:460", "trace:80:77", "crash:SEGV:main:idle:80"},
                .program = VORN_HOST_PATH});
  ASSERT_EQ(host.term_signal, SIGSEGV) << host.describe();
  for (int n = 0; n < k_left; ++n) {
    const std::string bak = log + ".bak" + std::to_string(n);
    EXPECT_TRUE(read_file(bak) == "left " + std::to_string(n) + "\n") << bak << " written over";
  }
  const std::string moved = log + ".bak" + std::to_string(k_left);
  ASSERT_TRUE(std::filesystem::exists(moved)) << "the fatal run rotated the log";
  EXPECT_NE(read_file(moved).find("trace_info_77"), std::string::npos);
  EXPECT_EQ(whole_traces({log, moved}).size(), 1u);
}

}  // namespace
