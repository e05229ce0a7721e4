// How the lines of a log make up crashes: traces of two threads or two
// processes interleaved, markers that are no crash, traces opened and never
// closed, the fault and module lines around a trace, a trace cut short, and
// the lines logged before the crash.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_name.h"
#include "crash_finder.h"
#include "finder_feed.h"
#include "log_line.h"
#include "report_support.h"

using namespace crash_reader_test;
using namespace vorn::crash;

namespace {

using vorn_test::PrintTo;

TEST(CrashFinder, InterleavedTracesOfTwoThreads) {
  const std::vector<crash> found = find({
      {1, 1, "INFO", "one"},
      {1, 2, "INFO", "two"},
      {1, 2, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", marker(6)},
      {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 1, "EXCEPTION", "./a(+0x2) [0x2]"},
      {1, 1, "INFO", "the first thread goes on"},  // its trace was cut short
      {1, 2, "EXCEPTION", "./a(+0x3) [0x3]"},
      {1, 2, "EXCEPTION", marker(11)},
  });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].tid, 2);  // in the order they began
  EXPECT_TRUE(found[0].complete);
  EXPECT_EQ(found[0].frames, (std::vector<std::string>{"./a(+0x1) [0x1]", "./a(+0x3) [0x3]"}));
  ASSERT_EQ(found[0].before.size(), 2u);
  EXPECT_EQ(found[0].before[1].message, "two");
  EXPECT_EQ(found[1].tid, 1);
  EXPECT_EQ(found[1].signal, 6);
  EXPECT_FALSE(found[1].complete);
  EXPECT_EQ(found[1].frames, (std::vector<std::string>{"./a(+0x2) [0x2]"}));
}

TEST(CrashFinder, MarkersThatAreNoCrash) {
  EXPECT_TRUE(find({{1, 1, "INFO", marker(11)},
                    {1, 1, "ERROR", marker(11)},
                    {1, 1, "EXCEPTION", "x " + marker(11)}})
                  .empty());
  // Another number on the same thread is a new trace; the first is cut short.
  const std::vector<crash> found = find({{1, 1, "EXCEPTION", marker(15)},
                                         {1, 1, "EXCEPTION", marker(11)},
                                         {1, 1, "EXCEPTION", marker(11)}});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].complete);
  EXPECT_TRUE(found[1].complete);
}

// However many traces a damaged log opens and never closes, what is kept
// stays bounded and every crash still comes out, in order.
TEST(CrashFinder, ManyOpenTracesComeOutInOrder) {
  std::vector<fed_line> lines;
  for (long tid = 1; tid <= 500; ++tid) lines.push_back({7, tid, "EXCEPTION", marker(11)});
  lines.push_back({9, 9, "EXCEPTION", marker(6)});
  lines.push_back({9, 9, "EXCEPTION", marker(6)});
  for (int k = 0; k < 1000; ++k) lines.push_back({7, 1, "EXCEPTION", "./a(+0x1) [0x1]"});
  const std::vector<crash> found = find(lines);
  ASSERT_EQ(found.size(), 501u);
  for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].seq, found[i].seq);
  EXPECT_EQ(found[500].pid, 9);
  EXPECT_TRUE(found[500].complete);
  for (const crash &c : found) EXPECT_LE(c.frames.size(), k_max_frames);
}

const std::string k_fault = "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x5";

TEST(CrashFinder, FaultLineBeforeAndModuleLinesAfterTheTrace) {
  const std::vector<crash> found = find({
      {1, 1, "INFO", "one"},
      {1, 1, "EXCEPTION", k_fault},
      {1, 2, "INFO", "another thread"},
      {1, 1, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 1, "EXCEPTION", "/lib/b.so(f+0x2) [0x2]"},
      {1, 1, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", "module: ./a build-id 0a0b"},
      {1, 1, "EXCEPTION", "module: /lib/b.so build-id none"},
      {1, 1, "INFO", "after"},
      {1, 1, "EXCEPTION", "module: ./c build-id 0c"},  // not right after a trace
  });
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].fault.has_value());
  EXPECT_EQ(found[0].fault->address, 0u);
  EXPECT_EQ(found[0].fault->instruction, 5u);
  ASSERT_EQ(found[0].before.size(), 2u) << "the fault line is no context line";
  EXPECT_EQ(found[0].before[0].message, "one");
  EXPECT_EQ(found[0].frames.size(), 2u);
  using ids = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(found[0].build_ids, (ids{{"./a", "0a0b"}, {"/lib/b.so", ""}}));
  ASSERT_NE(found[0].build_id("./a"), nullptr);
  EXPECT_EQ(*found[0].build_id("./a"), "0a0b");
  EXPECT_EQ(found[0].build_id("./c"), nullptr);
}

TEST(CrashFinder, LinesThatAreNoFaultOrModuleLineOfTheTrace) {
  const std::vector<crash> found = find({
      {1, 2, "EXCEPTION", k_fault},  // another thread's
      {1, 1, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 1, "EXCEPTION", marker(11)},
      {1, 2, "EXCEPTION", "module: ./a build-id 0a"},  // another thread's
      {1, 1, "EXCEPTION", "module: ./a build-id 0b"},  // too late
      {1, 3, "INFO", "x"},
      {1, 3, "EXCEPTION", k_fault},
      {1, 3, "INFO", "the thread went on"},
      {1, 3, "EXCEPTION", marker(6)},
      {1, 3, "EXCEPTION", "./a(+0x1) [0x1]"},
      // Inside the trace no module line stands: its closing marker was
      // lost, the module lines are its own, and the marker after them
      // opens a trace of its own that the next line cuts short.
      {1, 3, "EXCEPTION", "module: ./a build-id 0a"},
      {1, 3, "EXCEPTION", marker(6)},
      {1, 3, "INFO", "module: ./a build-id 0a"},  // not at the trace's level
  });
  ASSERT_EQ(found.size(), 3u);
  EXPECT_FALSE(found[0].fault.has_value());
  EXPECT_TRUE(found[0].build_ids.empty());
  EXPECT_FALSE(found[1].fault.has_value());
  EXPECT_FALSE(found[1].complete);
  EXPECT_EQ(found[1].build_ids.size(), 1u);
  EXPECT_EQ(found[1].frames.size(), 1u);
  EXPECT_FALSE(found[2].complete);
  EXPECT_TRUE(found[2].frames.empty());
}

TEST(CrashFinder, TraceOfTheHandlersFrameLimitMayMissOuterFrames) {
  for (const size_t n : {k_trace_limit - 1, k_trace_limit, k_trace_limit + 1, k_max_frames + 5}) {
    std::vector<fed_line> lines{{1, 1, "EXCEPTION", marker(11)}};
    for (size_t k = 0; k < n; ++k) lines.push_back({1, 1, "EXCEPTION", "./a(+0x1) [0x1]"});
    lines.push_back({1, 1, "EXCEPTION", marker(11)});
    const std::vector<crash> found = find(lines);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at_frame_limit(), n >= k_trace_limit) << n << " frames";
  }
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
                         testing::PrintToStringParamName());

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
