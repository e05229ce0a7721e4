// A service in a crash loop: one host after another on the same log, each
// logging a while and crashing. The log's rotation must keep the crashes of
// the processes before it, and --summary must count what the files hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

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
    ASSERT_TRUE(ended_as_planned(host, {"null:main"})) << "restart " << i << ": "
                                                       << host.describe();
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
  const child_result host = run_host({.log = log,
                                      .actions = {"log:180:460", "trace:80:77",
                                                  "crash:SEGV:main:idle:80"},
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
