// A trace cut short, at its end (the process died while writing it) or at
// its start (the log begins inside it: a `tail -c`, a backup whose start is
// gone), followed by more crashes of the same process and thread ids, as a
// restarted container service logs them (pid 1 and the same thread ids every
// time). The markers that open and close a trace are the same text: the cut
// one must not pair with a marker of the next crash, and every whole trace
// after it must read whole.
#include <gtest/gtest.h>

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

const std::string k_fault = "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x5";

// One whole crash of thread 1/2: its frames "./a(+0x1)" and "./a(+0x2)".
std::vector<fed_line> whole_crash(int signal, bool fault) {
  std::vector<fed_line> lines;
  if (fault) lines.push_back({1, 2, "EXCEPTION", k_fault});
  lines.push_back({1, 2, "EXCEPTION", marker(signal)});
  lines.push_back({1, 2, "EXCEPTION", "./a(+0x1) [0x1]"});
  lines.push_back({1, 2, "EXCEPTION", "./a(+0x2) [0x2]"});
  lines.push_back({1, 2, "EXCEPTION", marker(signal)});
  lines.push_back({1, 2, "EXCEPTION", "module: ./a build-id 0a"});
  return lines;
}

struct found_crash {
  bool complete;
  bool start_missing;
  size_t frames;
  bool has_fault;
  size_t modules;
};

struct step_case {
  const char *name;
  std::vector<fed_line> head;  // what stands before two whole crashes
  std::vector<found_crash> cut;  // what the head must give, before the two
  int signal;
  bool fault;
};

class OutOfStep : public testing::TestWithParam<step_case> {};

TEST_P(OutOfStep, EveryWholeTraceAfterTheCutOneReadsWhole) {
  const step_case &c = GetParam();
  std::vector<fed_line> lines = c.head;
  for (int i = 0; i < 2; ++i) {
    lines.push_back({1, 1, "INFO", "log init success."});
    const std::vector<fed_line> whole = whole_crash(c.signal, c.fault);
    lines.insert(lines.end(), whole.begin(), whole.end());
  }
  const std::vector<crash> found = find(lines);
  ASSERT_EQ(found.size(), c.cut.size() + 2);
  for (size_t i = 0; i < found.size(); ++i) {
    const found_crash want =
        i < c.cut.size() ? c.cut[i] : found_crash{true, false, 2, c.fault, 1};
    SCOPED_TRACE("crash " + std::to_string(i));
    EXPECT_EQ(found[i].complete, want.complete);
    EXPECT_EQ(found[i].start_missing, want.start_missing);
    EXPECT_EQ(found[i].frames.size(), want.frames);
    EXPECT_EQ(found[i].fault.has_value(), want.has_fault);
    EXPECT_EQ(found[i].build_ids.size(), want.modules);
    EXPECT_EQ(found[i].signal, c.signal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, OutOfStep,
    testing::Values(
        // The log begins among the frames: the closing marker closes them.
        step_case{"starts_among_the_frames",
                  {{1, 2, "EXCEPTION", "./a(+0x2) [0x2]"},
                   {1, 2, "EXCEPTION", marker(11)},
                   {1, 2, "EXCEPTION", "module: ./a build-id 0a"}},
                  {{false, true, 1, false, 1}},
                  11,
                  true},
        // The log begins at the closing marker: the module lines show it is one.
        step_case{"starts_at_the_closing_marker",
                  {{1, 2, "EXCEPTION", marker(6)}, {1, 2, "EXCEPTION", "module: ./a build-id 0a"}},
                  {{false, true, 0, false, 1}},
                  6,
                  false},
        // Cut at its end; the next crash's fault line ends it.
        step_case{"cut_before_a_fault_line",
                  {{1, 2, "EXCEPTION", k_fault},
                   {1, 2, "EXCEPTION", marker(11)},
                   {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"}},
                  {{false, false, 1, true, 0}},
                  11,
                  true},
        // Cut at its end, no fault line next (a raised signal): the
        // restarted process's start-up line on its first thread ends it.
        step_case{"cut_before_a_restart",
                  {{1, 2, "EXCEPTION", marker(6)}, {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"}},
                  {{false, false, 1, false, 0}},
                  6,
                  false},
        // The host's own message at the trace's level right before a raised
        // signal is no frame: the trace after it is whole.
        step_case{"host_message_before_the_trace",
                  {{1, 2, "EXCEPTION", "config broken, stopping"},
                   {1, 2, "EXCEPTION", marker(6)},
                   {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"},
                   {1, 2, "EXCEPTION", marker(6)}},
                  {{true, false, 1, false, 0}},
                  6,
                  false},
        // The closing marker was lost: the module lines end the trace and are its own.
        step_case{"closing_marker_lost",
                  {{1, 2, "EXCEPTION", marker(6)},
                   {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"},
                   {1, 2, "EXCEPTION", "module: ./a build-id 0a"}},
                  {{false, false, 1, false, 1}},
                  6,
                  false}),
    testing::PrintToStringParamName());

// Frames of a thread with no trace open, not followed by a marker, stay
// lines of the context.
TEST(CutTrace, LooseFrameLinesWithoutAMarkerAreContext) {
  const std::vector<crash> found = find({{1, 2, "EXCEPTION", "./a(+0x9) [0x9]"},
                                         {1, 2, "INFO", "went on"},
                                         {1, 2, "EXCEPTION", marker(6)},
                                         {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"},
                                         {1, 2, "EXCEPTION", marker(6)}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].complete);
  EXPECT_FALSE(found[0].start_missing);
  ASSERT_EQ(found[0].before.size(), 2u);
  EXPECT_EQ(found[0].before[0].message, "./a(+0x9) [0x9]");
}

// The same, through a real crash's log: its ids made those of a restarted
// container service, cut at its start or at its end, then the whole log twice.
struct real_case {
  const char *name;
  const char *fault;  // on the worker: "null", "abort"
  bool cut_start;     // else its end
};

class OutOfStepLog : public testing::TestWithParam<real_case> {};

// The log with pid 1, the first thread 1 and the crashed thread 2.
std::string as_restarted_service(const std::string &log) {
  std::string out;
  for (std::string line : split_lines(log)) {
    log_line l;
    if (!parse_log_line(line, l)) continue;
    const std::string pid = std::to_string(l.pid);
    const std::string tid = std::to_string(l.tid);
    const std::string head(l.time);
    out += head + " [pid:1][tid:" + (tid == pid ? "1" : "2") + "][" + std::string(l.level) +
           "]: " + std::string(l.message) + "\n";
  }
  return out;
}

TEST_P(OutOfStepLog, TheCutTraceIsSaidAndTheWholeOnesReadWhole) {
  const real_case &c = GetParam();
  temp_dir dir;
  const std::string host_log = dir / "host.log";
  const std::vector<std::string> actions = {"log:2", std::string(c.fault) + ":worker"};
  ASSERT_TRUE(ended_as_planned(
      run_host({.log = host_log, .actions = actions, .link = linkage::plain}), actions));
  const std::string whole = as_restarted_service(read_file(host_log));
  const std::vector<std::string> lines = split_lines(whole);
  size_t opening = 0;
  while (opening < lines.size() && !ends_with(lines[opening], k_marker_11) &&
         !ends_with(lines[opening], marker(6))) {
    ++opening;
  }
  ASSERT_LT(opening + 4, lines.size());
  std::string head;
  for (size_t i = c.cut_start ? opening + 3 : 0; i < (c.cut_start ? lines.size() : opening + 3);
       ++i) {
    head += lines[i] + "\n";
  }
  const std::string log = dir / "service.log";
  write_file(log, head + whole + whole);

  const child_result all = run_tool({"--all", "--json", log});
  ASSERT_EQ(all.exit_code, 0) << all.describe();
  const std::vector<json> crashes = json_lines(all.out);
  ASSERT_EQ(crashes.size(), 3u) << all.out;
  EXPECT_FALSE(crashes[0]["complete"].boolean);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(crashes[i]["complete"].boolean) << i;
    EXPECT_EQ(crashes[i]["frames"].size(), crashes[2]["frames"].size());
    bool at_the_fault = false;
    for (const json *f : frames_past_handler(crashes[i])) {
      at_the_fault = at_the_fault ||
                     (*f)["line"].integer() == crash_line(crash_host_source(), c.fault);
    }
    EXPECT_TRUE(at_the_fault) << all.out;
  }
  const child_result text = run_tool({"--all", log});
  const std::string said = c.cut_start ? "incomplete: the trace's start is not in the log"
                                       : "incomplete: the trace has no closing marker";
  EXPECT_NE(text.out.find(said), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Cuts, OutOfStepLog,
                         testing::Values(real_case{"fault_start", "null", true},
                                         real_case{"fault_end", "null", false},
                                         real_case{"raised_start", "abort", true},
                                         real_case{"raised_end", "abort", false}),
                         testing::PrintToStringParamName());

}  // namespace
