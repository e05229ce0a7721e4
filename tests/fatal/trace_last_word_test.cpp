// The trace is the log's last word: three threads log at full speed while
// the main thread faults after 2,000 lines of its own; once the trace's
// closing lines are in the live file nothing follows them, and the file
// ends in a newline. One real host process a round.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"
#include "text_file.h"

using namespace vorn_fatal_test;

namespace {

TEST(TraceBlock, OtherThreadsNeverWriteAfterIt) {
  const int rounds = k_asan || k_tsan ? 3 : 15;
  const std::string spin = k_asan || k_tsan ? "spin:3:100" : "spin:3:0";
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    const host_result r = run_host({{spin, "log:2000", "crash:SEGV:main:idle"}, log_path});
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
    const std::string text = vorn_test::read_file(log_path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the log ends in a torn line";
    const std::vector<log_line> log = log_lines_of(text);
    const trace_view t = find_trace(log, SIGSEGV);
    ASSERT_EQ(t.markers, 2) << "the trace is not in the live file";
    EXPECT_EQ(t.end, log.size() - 1) << "after the trace: " << log[t.end + 1].text;
  }
}

}  // namespace
