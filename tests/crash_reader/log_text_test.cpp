// What a log holds reaches the reader readable and harmless: its lines
// however they end, control characters in its text, and a summary of a
// group of many processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "log_line.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

using vorn_test::PrintTo;

struct line_end_case {
  const char *name;
  const char *end;
};

class LineEnds : public testing::TestWithParam<line_end_case> {};

// A log copied through a system that ends lines otherwise reads the same.
TEST_P(LineEnds, TheCrashIsFound) {
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string log = dir / "host.log";
  std::string rewritten;
  // split_lines drops each line's old ending, so every line, the last included, gets the case's
  // ending; with "cr", two lines a and b become "a\rb\r".
  for (const std::string &line : split_lines(read_file(log))) rewritten += line + GetParam().end;
  write_file(log, rewritten);
  // Whatever the ending, the null write must still be found as the log's only crash.
  expect_null_write_found(only_crash(run_tool({"--json", log})));
}

INSTANTIATE_TEST_SUITE_P(Ends, LineEnds,
                         testing::Values(line_end_case{"lf", "\n"}, line_end_case{"crlf", "\r\n"},
                                         line_end_case{"cr", "\r"}),
                         testing::PrintToStringParamName());

// vorn-crash with these options on a log of this text, named for its case.
child_result run_on(const temp_dir &dir, const std::string &name, const std::string &text,
                    std::vector<std::string> args) {
  // Each case writes its own log in the shared folder. The options are taken by value, so
  // appending the log path leaves the caller's vector alone.
  const std::string log = dir / (name + ".log");
  write_file(log, text);
  args.push_back(log);
  return run_tool(args);
}

// The log's lines with one more logged by the crashed thread right before its trace.
std::string with_line_before_trace(const std::string &log, const std::string &message) {
  std::string out;
  bool added = false;
  for (const std::string &line : split_lines(log)) {
    // The first line ending in k_marker_11 opens the trace. The flag keeps the insert to one even
    // though the marker can appear again later.
    if (!added && ends_with(line, k_marker_11)) {
      // Keeps the marker line's prefix up to "[EXCEPTION]", so the new line carries the same time,
      // pid and tid at INFO level. If "[EXCEPTION]" is absent, find gives npos and the whole line
      // is kept as the prefix.
      out += line.substr(0, line.find("[EXCEPTION]")) + "[INFO]: " + message + "\n";
      added = true;
    }
    out += line + "\n";
  }
  return out;
}

TEST(TextOutput, ControlCharactersAreShownEscaped) {
  struct {
    const char *name;
    std::string logged;
    // Where shown equals logged, the bytes must pass through unescaped.
    std::string shown;
  } const cases[] = {
      {"c0_escape", "a\x1b[31mb", "a\\x1b[31mb"},
      {"c1_csi_raw", "a\x9b" "31mb", "a\\x9b31mb"},
      {"c1_csi_utf8", "a\xc2\x9b" "31mb", "a\\xc2\\x9b31mb"},
      {"c1_nel_utf8", "a\xc2\x85z", "a\\xc2\\x85z"},
      {"not_utf8", "a\xff\xc3z", "a\\xff\\xc3z"},
      {"utf8_with_9b_inside", "z\xc4\x9bz \xe2\x82\xac", "z\xc4\x9bz \xe2\x82\xac"},
      {"nbsp_is_no_control", "a\xc2\xa0z", "a\xc2\xa0z"},
  };
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string crashed = read_file(dir / "host.log");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const child_result text =
        run_on(dir, c.name, with_line_before_trace(crashed, "<" + c.logged + ">"), {});
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    EXPECT_NE(text.out.find("]: <" + c.shown + ">\n"), std::string::npos) << text.out;
    // Only when escaping changed the text must the raw bytes appear nowhere in the output.
    if (c.shown != c.logged) {
      EXPECT_EQ(text.out.find(c.logged), std::string::npos);
    }
  }
}

// The log's crash once for each process id given.
std::string crashes_of(const std::string &log, const std::vector<long> &pids) {
  std::string out;
  for (const long pid : pids) {
    // For each pid, every line parse_log_line accepts is written again with that pid as both pid
    // and tid. Rejected lines are dropped, so {7, 3, 5} yields three crashes in that order.
    for (const std::string &line : split_lines(log)) {
      vorn::crash::log_line l;
      if (!vorn::crash::parse_log_line(line, l)) continue;
      out += std::string(l.time) + " [pid:" + std::to_string(pid) + "][tid:" +
             std::to_string(pid) + "][" + std::string(l.level) + "]: " + std::string(l.message) +
             "\n";
    }
  }
  return out;
}

TEST(SummaryText, ManyProcessesGiveCountAndEnds) {
  struct {
    const char *name;
    std::vector<long> pids;
    std::string shown;
  } const cases[] = {
      {"few", {7, 3, 5}, "pids: 3, 5, 7\n"},
      {"six", {1, 2, 3, 4, 5, 6}, "pids: 1, 2, 3, 4, 5, 6\n"},
      {"seven", {1, 2, 3, 4, 5, 6, 7}, "pids: 7 processes: 1, 2, 3, ..., 5, 6, 7\n"},
      {"many",
       {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112},
       "pids: 12 processes: 101, 102, 103, ..., 110, 111, 112\n"},
  };
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string crashed = read_file(dir / "host.log");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const child_result text = run_on(dir, c.name, crashes_of(crashed, c.pids), {"--summary"});
    ASSERT_EQ(text.exit_code, 0) << text.describe();
    // One crash per pid, e.g. "3 crash" for three pids.
    EXPECT_NE(text.out.find(std::to_string(c.pids.size()) + " crash"), std::string::npos)
        << text.out;
    // The pids line is indented by nine spaces. Up to six pids are listed in full; from seven on,
    // the count comes first, then the first three, "..." and the last three, so twelve give 101,
    // 102, 103, ..., 110, 111, 112.
    EXPECT_NE(text.out.find("         " + c.shown), std::string::npos) << text.out;
  }
}

}  // namespace
