// vorn-crash's command line: each error's status and one-line message, an
// unreadable log, the log named by the environment, and --help.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

using vorn_test::PrintTo;

// One command-line error case: the tool's arguments, changes to its environment, the exit status
// it must end with, and the text its single standard-error line must begin with.
struct usage_case {
  const char *name;
  std::vector<std::string> args;  // "LOG" stands for a log with no crash, "DIR" for its folder
  std::vector<std::string> env;
  // The cases expect 2 for usage errors and unreadable logs, and 1 when the log holds no crash, or
  // none of the given process.
  int status;
  const char *says;  // the start of the one line on standard error
};

class CommandLine : public testing::TestWithParam<usage_case> {};

TEST_P(CommandLine, StatusAndOneLineMessage) {
  const usage_case &c = GetParam();
  temp_dir dir;
  const std::string log = dir / "quiet.log";
  // The log:3 host ends normally, so the log exists and holds no crash; each case then fails for
  // its own reason, and no_crash has a real log to read.
  ASSERT_EQ(run_host({.log = log, .actions = {"log:3"}, .link = linkage::plain}).exit_code, 0);
  std::vector<std::string> args;
  for (const std::string &a : c.args)
    args.push_back(a == "LOG" ? log : a == "DIR" ? dir.path() : a);
  const child_result tool = run_tool(args, c.env);
  EXPECT_EQ(tool.exit_code, c.status) << tool.describe();
  // An error must print nothing on standard output and exactly one line on standard error; rfind
  // from position 0 only matches when that line starts with the expected text.
  EXPECT_EQ(tool.out, "");
  ASSERT_EQ(split_lines(tool.err).size(), 1u) << tool.err;
  EXPECT_EQ(tool.err.rfind(c.says, 0), 0u) << tool.err;
}

// In no_log_at_all, "VORN_LOG" alone unsets the variable, so no log is named at all.
INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLine,
    testing::Values(
        usage_case{
            "unknown_option", {"--bogus", "LOG"}, {}, 2, "vorn-crash: unknown option --bogus"},
        usage_case{"pid_without_value", {"--pid"}, {}, 2, "vorn-crash: --pid needs a value"},
        usage_case{"pid_not_a_number",
                   {"--pid", "abc", "LOG"},
                   {},
                   2,
                   "vorn-crash: --pid needs a process id"},
        usage_case{"pid_zero", {"--pid=0", "LOG"}, {}, 2, "vorn-crash: --pid needs a process id"},
        usage_case{"exe_without_value", {"LOG", "--exe"}, {}, 2, "vorn-crash: --exe needs a value"},
        usage_case{"budget_not_seconds",
                   {"--debuginfod-budget", "15s", "LOG"},
                   {},
                   2,
                   "vorn-crash: --debuginfod-budget needs seconds from 0 to 3600, not '15s'"},
        usage_case{"budget_negative",
                   {"--debuginfod-budget=-1", "LOG"},
                   {},
                   2,
                   "vorn-crash: --debuginfod-budget needs seconds"},
        usage_case{"two_logs", {"LOG", "LOG"}, {}, 2, "vorn-crash: one log at a time"},
        usage_case{
            "list_and_all", {"--list", "--all", "LOG"}, {}, 2, "vorn-crash: --list and --all"},
        usage_case{"summary_and_all",
                   {"--summary", "--all", "LOG"},
                   {},
                   2,
                   "vorn-crash: --summary and --all do not go together"},
        usage_case{"no_log_at_all",
                   {},
                   {"VORN_LOG"},
                   2,
                   "vorn-crash: no log given and VORN_LOG is not set"},
        usage_case{
            "missing_log", {"/nonexistent/x.log"}, {}, 2, "vorn-crash: cannot read the log: "},
        usage_case{"log_is_a_folder", {"DIR"}, {}, 2, "vorn-crash: cannot read the log: "},
        // A file that opens but fails when read.
        usage_case{"log_read_fails",
                   {"/proc/self/mem"},
                   {},
                   2,
                   "vorn-crash: cannot read the log: /proc/self/mem: "},
        usage_case{"no_crash", {"LOG"}, {}, 1, "vorn-crash: no crash in "},
        usage_case{"no_crash_of_that_pid",
                   {"--pid", "4194305", "LOG"},
                   {},
                   1,
                   "vorn-crash: no crash of process 4194305 in "}),
    testing::PrintToStringParamName());

TEST(CommandLine, UnreadableLogIsAnError) {
  // Root could still read the file after chmod, so the expected error would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  temp_dir dir;
  const std::string log = dir / "host.log";
  // The SIGSEGV shows the host crashed and logged a crash, so the tool's only reason to fail is
  // the file's permissions.
  ASSERT_EQ(run_host({.log = log, .actions = {"null:main"}, .link = linkage::plain}).term_signal,
            SIGSEGV);
  // Mode 0 leaves no read permission, so opening fails and the message ends in the system's text
  // for EACCES.
  ASSERT_EQ(chmod(log.c_str(), 0), 0);
  const child_result tool = run_tool({log});
  EXPECT_EQ(tool.exit_code, 2) << tool.describe();
  EXPECT_EQ(tool.err, "vorn-crash: cannot read the log: " + log + ": Permission denied\n");
}

TEST(CommandLine, LogFromTheEnvironmentAndHelp) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_EQ(run_host({.log = log, .actions = {"null:main"}, .link = linkage::plain}).term_signal,
            SIGSEGV);
  // No log argument is given: VORN_LOG names it, and --list on this log with its single crash
  // prints one line.
  const child_result from_env = run_tool({"--list"}, {"VORN_LOG=" + log});
  EXPECT_EQ(from_env.exit_code, 0) << from_env.describe();
  EXPECT_EQ(split_lines(from_env.out).size(), 1u);
  const child_result help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Help is a success, exit 0, and its output must begin with the usage line.
  EXPECT_EQ(help.out.rfind("usage: vorn-crash", 0), 0u) << help.out;
}

}  // namespace
