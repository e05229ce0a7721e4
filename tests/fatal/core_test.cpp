// The core a re-raised fault leaves, read by gdb as a person would: its
// backtrace reaches the frame that faulted and that frame's callers, and
// the core holds the host's threads and no other. Each case is one real
// host process with a deadline, then one gdb with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

// Why no core can be had here, or empty.
std::string why_no_core() {
  if (k_asan) return "the address sanitizer turns cores off";
  if (k_tsan) return "the thread sanitizer turns cores off";
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    return "cores go elsewhere here (core_pattern " + pattern + ")";
  }
  return "";
}

std::string find_gdb() {
  for (const char *dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/gdb";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

struct core_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  // Functions the crashing thread's backtrace shows, innermost first.
  std::vector<std::string> frames;
  int threads;  // the host's threads when it faults
  // Whether the backtrace goes on to the thread's start. A fault inside a
  // callback stands on the run's own stack: gdb shows it and its callers
  // up to the run's start, where that stack was switched to, and stops.
  bool whole = true;
};

class Core : public ::testing::TestWithParam<core_case> {};

// gdb's backtrace of the crashing thread: the section of "thread apply all
// bt" that holds the signal handler's frame.
std::string crashing_thread_bt(const std::string &all) {
  size_t at = all.find("<signal handler called>");
  if (at == std::string::npos) return "";
  size_t from = all.rfind("\nThread ", at);
  from = from == std::string::npos ? 0 : from + 1;
  size_t to = all.find("\nThread ", at);
  return all.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST_P(Core, GdbBacktraceReachesTheFaultAndItsCallers) {
  const core_case &c = GetParam();
  const std::string why = why_no_core();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string gdb = find_gdb();
  if (gdb.empty()) GTEST_SKIP() << "gdb is not installed";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  std::vector<std::string> args{"core:" + dir.path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const host_result r = run_host({args, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.sig));
  std::string core;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("core", 0) == 0) core = entry.path();
  }
  if (core.empty()) GTEST_SKIP() << "the system wrote no core (a limit or a policy of its own)";
  vorn_test::child_command command;
  command.argv = {gdb,  "-nx",      "-batch", "-ex", "set debuginfod enabled off", "-ex",
                  "info threads", "-ex", "thread apply all bt", VORN_HOST_PATH, core};
  command.env = vorn_test::environment_with({"LC_ALL=C"});
  vorn_test::child_process run(command, std::chrono::milliseconds(60000));
  const vorn_test::child_ending e = run.finish();
  ASSERT_FALSE(e.timed_out) << "gdb did not finish";
  const std::string &out = e.out;
  if (c.whole) {
    EXPECT_EQ(out.find("corrupt stack"), std::string::npos) << out;
  }
  const std::string bt = crashing_thread_bt(out);
  ASSERT_FALSE(bt.empty()) << "no thread stands in the signal handler:\n" << out << e.err;
  // After the handler's frame, each expected function in order.
  size_t at = bt.find("<signal handler called>");
  for (const std::string &fn : c.frames) {
    std::smatch m;
    const std::string rest = bt.substr(at);
    // "#6  0x... in (anonymous namespace)::host_fault (sig=11) at ...", "#7 __GI_abort () at ...".
    const std::regex frame("#[0-9]+[^\n]*[ :](__GI_)?" + fn + " \\(");
    ASSERT_TRUE(std::regex_search(rest, m, frame))
        << fn << " after the handler's frame:\n" << bt;
    at += static_cast<size_t>(m.position(0)) + 1;
  }
  // One line per thread in "info threads": the host's own, nothing of the run's.
  int threads = 0;
  const std::regex thread_line("^[ *] +[0-9]+ +(Thread|LWP|process) ");
  for (const std::string &line : lines_of(out)) {
    if (std::regex_search(line, thread_line)) ++threads;
  }
  EXPECT_EQ(threads, c.threads) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Core,
    ::testing::Values(
        core_case{"null_write", {"cb:1", "crash:SEGV:main:idle:2"}, SIGSEGV,
                  {"host_fault", "host_recurse", "host_recurse", "host_crash_now", "main"}, 1},
        core_case{"abort", {"crash:ABRT:main:idle"}, SIGABRT,
                  {"abort", "host_fault", "host_crash_now", "main"}, 1},
        core_case{"on_another_thread", {"crash:SEGV:other:idle"}, SIGSEGV,
                  {"host_fault", "host_crash_now", "host_crash_thread"}, 2},
        core_case{"in_a_callback", {"cbfault:SEGV", "crash:TERM:main:idle"}, SIGSEGV,
                  {"host_fault", "host_report_fault", "run_fatal"}, 1, false}),
    [](const ::testing::TestParamInfo<core_case> &info) { return info.param.name; });

}  // namespace
