// Descriptors: with none left, the trace is still written with named frames;
// a program started by the host, or by a callback in the middle of a fatal
// run, is handed the standard streams and nothing of the layer's (its log,
// the descriptor it keeps in reserve, the copy of standard error a run writes
// to when the log's folder is gone). Each case is a real host process with a
// deadline; the program started is ls, listing its own descriptors.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct no_fd_case {
  std::string name;
  std::vector<std::string> args;
};

const no_fd_case k_no_fd[] = {
    {"stream_open", {"log:5", "nofd", "crash:SEGV:main:idle"}},
    {"stream_closed_before", {"log:5", "flush", "nofd", "crash:SEGV:main:idle"}},
    // The host's five callbacks take every slot: the log's close is dropped.
    {"log_close_not_registered", {"cb:5", "frame", "log:5", "nofd", "crash:SEGV:main:idle"}},
};

class NoDescriptorLeft : public ::testing::TestWithParam<no_fd_case> {};

TEST_P(NoDescriptorLeft, TraceIsWrittenWithNamedFrames) {
  const no_fd_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  EXPECT_NE(r.out.find("no descriptor left\n"), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  EXPECT_TRUE(names(t.frames, "host_fault")) << r.describe();
  EXPECT_EQ(expect_main_lines_once(log), 5);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NoDescriptorLeft, ::testing::ValuesIn(k_no_fd),
                         [](const auto &info) { return info.param.name; });

struct start_case {
  std::string name;
  std::vector<std::string> args;  // "MOVED" stands for a folder to move the log's to
  std::string lister;             // what the listing's lines start with
  int sig;                        // the run's signal; 0: the host exits
  bool moved;                     // the log's folder is moved before the listing
};

const start_case k_starts[] = {
    {"by_the_host_while_the_log_is_open", {"log:3", "fds"}, "", 0, false},
    {"by_the_host_after_the_log_was_closed", {"log:3", "flush", "fds"}, "", 0, false},
    {"by_a_callback_in_a_run", {"log:3", "cbfds", "crash:TERM:main:idle"}, "callback 1 ",
     SIGTERM, false},
    // A writer stuck with the log's lock and the folder gone: the run writes
    // its callback's line, and then its trace, on a copy of standard error.
    {"by_a_callback_while_the_run_writes_on_a_copy_of_stderr",
     {"log:3", "stuck:write", "mvdir:MOVED", "cblog", "cbfds", "crash:TERM:main:idle"},
     "callback 2 ", SIGTERM, true},
};

class ProgramStarted : public ::testing::TestWithParam<start_case> {};

TEST_P(ProgramStarted, GetsNoDescriptorAboveTheStandardStreamsButItsOwn) {
  const start_case &c = GetParam();
  if (k_tsan && c.sig != 0) {
    GTEST_SKIP() << "the thread sanitizer blocks every signal in a handler and reports a "
                    "program started there";
  }
  temp_dir dir;
  std::filesystem::create_directory(dir / "logs");
  const std::string log_path = dir / "logs/host.log";
  const std::string moved = dir / "moved";
  std::vector<std::string> args;
  for (const std::string &a : c.args) args.push_back(a == "mvdir:MOVED" ? "mvdir:" + moved : a);
  const host_result r = run_host({args, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  if (c.sig == 0) {
    EXPECT_EQ(r.exit_code, 0) << r.describe();
  } else {
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.sig));
  }
  ASSERT_NE(r.out.find(c.lister + "listed\n"), std::string::npos) << r.describe();
  // "lrwx------ 1 user group 64 Dec 17 16:00 3 -> /proc/1234/fd"
  const std::regex entry(R"(.* ([0-9]+) -> (.*))");
  const std::regex own_listing(R"(/proc/[0-9]+/fd)");
  long listed = 0;
  for (const std::string &line : lines_of(r.out)) {
    if (line.rfind(c.lister + "fd ", 0) != 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    ++listed;
    if (std::stoi(m[1].str()) <= 2) continue;
    EXPECT_TRUE(std::regex_match(m[2].str(), own_listing))
        << "a descriptor the program did not open itself: " << line << "\n"
        << r.describe();
  }
  EXPECT_GE(listed, 4) << "the standard streams and the listing's own\n" << r.describe();
  if (c.moved) {
    // The case did what it says: the run wrote on standard error.
    EXPECT_NE(r.err.find("callback 1 logged"), std::string::npos) << r.describe();
    EXPECT_NE(r.err.find(marker_text(c.sig)), std::string::npos) << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, ProgramStarted, ::testing::ValuesIn(k_starts),
                         [](const auto &info) { return info.param.name; });

}  // namespace
