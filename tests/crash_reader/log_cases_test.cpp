// What the log holds around the crashes: a trace cut in two by a rotation,
// backups numbered round their cycle, two crashed processes in one log, a
// trace cut short, the marker text as an ordinary message, and the command
// line's errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

const std::string k_marker_11 = "################# trace_info_11 ##################";

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string last_line(const std::string &path) {
  const std::vector<std::string> lines = split_lines(read_file(path));
  return lines.empty() ? "" : lines.back();
}

json only_crash(const child_result &tool) {
  EXPECT_EQ(tool.exit_code, 0) << tool.describe();
  const std::vector<json> crashes = json_lines(tool.out);
  if (crashes.size() != 1) throw std::runtime_error("expected one crash:\n" + tool.out);
  return crashes[0];
}

void expect_null_write_found(const json &crash) {
  const json &frame = fault_frame(crash);
  EXPECT_EQ(frame["function"].string, "write_null()");
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), "null"));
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

TEST(TwoProcesses, EachCrashFoundAndSelectable) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_EQ(run_host({.log = log, .actions = {"null:main"}, .link = linkage::plain}).term_signal,
            SIGSEGV);
  ASSERT_EQ(
      run_host({.log = log, .actions = {"abort:worker"}, .link = linkage::rdynamic}).term_signal,
      SIGABRT);

  const child_result list = run_tool({"--list", "--json", log});
  ASSERT_EQ(list.exit_code, 0) << list.describe();
  const std::vector<json> listed = json_lines(list.out);
  ASSERT_EQ(listed.size(), 2u) << list.out;
  EXPECT_EQ(listed[0]["signal"].integer(), SIGSEGV);
  EXPECT_EQ(listed[1]["signal"].integer(), SIGABRT);
  EXPECT_EQ(listed[0]["tid"].integer(), listed[0]["pid"].integer());
  EXPECT_NE(listed[1]["tid"].integer(), listed[1]["pid"].integer());
  EXPECT_NE(listed[0]["pid"].integer(), listed[1]["pid"].integer());
  const std::string first_pid = std::to_string(listed[0]["pid"].integer());

  EXPECT_EQ(only_crash(run_tool({"--json", log}))["signal"].integer(), SIGABRT) << "the last crash";
  const json first = only_crash(run_tool({"--json", "--pid", first_pid, log}));
  EXPECT_EQ(first["signal"].integer(), SIGSEGV);
  expect_null_write_found(first);

  const child_result all = run_tool({"--all", "--json", log});
  ASSERT_EQ(all.exit_code, 0) << all.describe();
  const std::vector<json> both = json_lines(all.out);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["crash"].integer(), 1);
  EXPECT_EQ(both[1]["crash"].integer(), 2);

  const child_result text = run_tool({"--all", log});
  EXPECT_NE(text.out.find("SIGSEGV (signal 11) in process " + first_pid), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("SIGABRT (signal 6) in process "), std::string::npos) << text.out;
  const child_result listed_text = run_tool({"--list", log});
  EXPECT_EQ(split_lines(listed_text.out).size(), 2u) << listed_text.out;
  EXPECT_NE(listed_text.out.find("signal 11 SIGSEGV"), std::string::npos) << listed_text.out;
}

// A process killed while it wrote its trace leaves the opening marker and
// some frames, perhaps a torn last line, and no closing marker.
struct cut_case {
  const char *name;
  bool keep_fault;  // the frames up to the fault's are kept, else none
  bool torn_line;   // a piece of the next frame line follows
};

void PrintTo(const cut_case &c, std::ostream *os) {
  *os << c.name;
}

class CutShort : public testing::TestWithParam<cut_case> {};

TEST_P(CutShort, ShownAndMarkedIncomplete) {
  const cut_case &c = GetParam();
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_EQ(run_host({.log = log, .actions = {"log:2", "null:worker"}, .link = linkage::plain})
                .term_signal,
            SIGSEGV);
  const std::vector<std::string> lines = split_lines(read_file(log));
  size_t marker = 0;
  while (marker < lines.size() && !ends_with(lines[marker], k_marker_11)) ++marker;
  size_t last = marker;  // the last line kept
  if (c.keep_fault) {
    while (last < lines.size() && lines[last].find("/crash_host(") == std::string::npos) ++last;
  }
  ASSERT_LT(last + 1, lines.size());
  std::string cut;
  for (size_t i = 0; i <= last; ++i) cut += lines[i] + "\n";
  if (c.torn_line) cut += lines[last + 1].substr(0, lines[last + 1].find("]: ") + 3 + 10);
  write_file(log, cut);

  const json crash = only_crash(run_tool({"--json", log}));
  EXPECT_FALSE(crash["complete"].boolean);
  const size_t found = last - marker + (c.torn_line ? 1 : 0);
  ASSERT_EQ(crash["frames"].size(), found);
  if (c.keep_fault) expect_null_write_found(crash);
  if (c.torn_line) {
    EXPECT_NE(notes_of(crash["frames"][found - 1]).find("not a frame line"), std::string::npos);
  }
  const child_result text = run_tool({log});
  EXPECT_NE(text.out.find("incomplete: the trace has no closing marker"), std::string::npos)
      << text.out;
}

INSTANTIATE_TEST_SUITE_P(Traces, CutShort,
                         testing::Values(cut_case{"after_the_fault_frame", true, false},
                                         cut_case{"inside_the_next_frame", true, true},
                                         cut_case{"right_after_the_marker", false, false}),
                         [](const testing::TestParamInfo<cut_case> &info) {
                           return info.param.name;
                         });

TEST(MarkerText, AsAnOrdinaryMessageIsNoCrash) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_EQ(run_host({.log = log, .actions = {"marker"}, .link = linkage::plain}).exit_code, 0);
  ASSERT_NE(read_file(log).find("[INFO]: " + k_marker_11), std::string::npos);
  const child_result none = run_tool({log});
  EXPECT_EQ(none.exit_code, 1) << none.describe();
  EXPECT_EQ(none.err, "vorn-crash: no crash in " + log + "\n");

  ASSERT_EQ(run_host({.log = log, .actions = {"marker", "divzero:main"}, .link = linkage::plain})
                .term_signal,
            SIGFPE);
  const child_result list = run_tool({"--list", log});
  EXPECT_EQ(list.exit_code, 0) << list.describe();
  ASSERT_EQ(split_lines(list.out).size(), 1u) << list.out;
  EXPECT_NE(list.out.find("signal 8 SIGFPE"), std::string::npos) << list.out;
}

struct usage_case {
  const char *name;
  std::vector<std::string> args;  // "LOG" stands for a log with no crash, "DIR" for its folder
  std::vector<std::string> env;
  int status;
  const char *says;  // the start of the one line on standard error
};

void PrintTo(const usage_case &c, std::ostream *os) {
  *os << c.name;
}

class CommandLine : public testing::TestWithParam<usage_case> {};

TEST_P(CommandLine, StatusAndOneLineMessage) {
  const usage_case &c = GetParam();
  temp_dir dir;
  const std::string log = dir / "quiet.log";
  ASSERT_EQ(run_host({.log = log, .actions = {"log:3"}, .link = linkage::plain}).exit_code, 0);
  std::vector<std::string> args;
  for (const std::string &a : c.args)
    args.push_back(a == "LOG" ? log : a == "DIR" ? dir.path() : a);
  const child_result tool = run_tool(args, c.env);
  EXPECT_EQ(tool.exit_code, c.status) << tool.describe();
  EXPECT_EQ(tool.out, "");
  ASSERT_EQ(split_lines(tool.err).size(), 1u) << tool.err;
  EXPECT_EQ(tool.err.rfind(c.says, 0), 0u) << tool.err;
}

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
    [](const testing::TestParamInfo<usage_case> &info) { return info.param.name; });

TEST(CommandLine, UnreadableLogIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_EQ(run_host({.log = log, .actions = {"null:main"}, .link = linkage::plain}).term_signal,
            SIGSEGV);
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
  const child_result from_env = run_tool({"--list"}, {"VORN_LOG=" + log});
  EXPECT_EQ(from_env.exit_code, 0) << from_env.describe();
  EXPECT_EQ(split_lines(from_env.out).size(), 1u);
  const child_result help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: vorn-crash", 0), 0u) << help.out;
}

// The lines before the crash: the crashing thread's last three and its
// process's last five, each once, in the order logged. Both rings have gone
// round more than once, and the newest line belongs to both.
TEST(LinesBeforeTheCrash, LastOfTheThreadAndOfTheProcessInOrder) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result host =
      run_host({.log = log, .actions = {"log:5", "other:4", "null:main"}, .link = linkage::plain});
  EXPECT_NE(read_file(log).find(k_marker_11), std::string::npos) << host.describe();
  const std::vector<std::string> thread_last = {"line 4 of 5", "line 5 of 5",
                                                "crash_host: null on the first thread"};
  const std::vector<std::string> process_last = {"other 1 of 4", "other 2 of 4", "other 3 of 4",
                                                 "other 4 of 4", thread_last.back()};
  // In the order logged: the thread's two older lines, then the process's five.
  std::vector<std::string> want(thread_last.begin(), thread_last.end() - 1);
  want.insert(want.end(), process_last.begin(), process_last.end());

  const json crash = only_crash(run_tool({"--json", log}));
  std::vector<std::string> got;
  for (const json &line : crash["before"].items) {
    got.push_back(line["message"].string);
    const bool other_thread = got.back().rfind("other ", 0) == 0;
    EXPECT_EQ(line["tid"].integer() != crash["tid"].integer(), other_thread) << got.back();
    EXPECT_EQ(line["level"].string, "INFO") << got.back();
  }
  EXPECT_EQ(got, want);

  const child_result text = run_tool({log});
  ASSERT_EQ(text.exit_code, 0) << text.describe();
  const std::vector<std::string> lines = split_lines(text.out);
  const auto heading = std::find(lines.begin(), lines.end(),
                                 "Last lines logged before it, by this thread and its process:");
  ASSERT_NE(heading, lines.end()) << text.out;
  std::vector<std::string> shown;
  for (auto l = heading + 1; l != lines.end() && !l->empty(); ++l) {
    const size_t at = l->find("[INFO]: ");
    shown.push_back(at == std::string::npos ? *l : l->substr(at + 8));
  }
  EXPECT_EQ(shown, want) << text.out;
}

}  // namespace
