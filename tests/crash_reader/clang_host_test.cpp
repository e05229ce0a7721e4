// Hosts built by clang: its debug information has no address-range table,
// so the compile unit of a frame is found by the units' own ranges. Each
// form of the debug information clang writes, each a fault the report must
// name with its file and line, inlined calls included.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

struct clang_case {
  const char *form;    // how the host was built: clang_host_forms in CMakeLists.txt
  const char *action;  // the host's fault
  const char *function;
  const char *line;  // its crash-line name
  size_t inlined_into;  // the calls the fault was inlined through
};

void PrintTo(const clang_case &c, std::ostream *os) {
  *os << c.form << " " << c.action;
}

std::vector<clang_case> clang_cases() {
  std::vector<clang_case> cases;
  for (const char *form : {"dwarf4", "dwarf5", "split"}) {
    cases.push_back({form, "null:main", "write_null()", "null", 0});
    cases.push_back({form, "divzero:worker", "divide(int)", "divzero", 0});
    // clang gives the inlined function its linkage name, and so its parameters.
    cases.push_back(
        {form, "inline:main", "(anonymous namespace)::poke(int* volatile*, int)", "inline", 2});
  }
  return cases;
}

class ClangHost : public ::testing::TestWithParam<clang_case> {};

TEST_P(ClangHost, FramesHaveTheirFilesAndLines) {
  const clang_case &c = GetParam();
  if (std::string(CLANG_HOST_WHY_NOT) != "") GTEST_SKIP() << "no host built by clang: " << CLANG_HOST_WHY_NOT;
  const std::string host = std::string(CLANG_HOST_DIR) + "/crash_host_clang_" + c.form;
  ASSERT_TRUE(std::filesystem::exists(host)) << host;
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result run = run_host({.log = log, .actions = {c.action}, .program = host});
  ASSERT_TRUE(ended_as_planned(run, {c.action})) << run.describe();
  const child_result tool = run_tool({"--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  const json crash = crash_of(tool);
  const json &frame = fault_frame(crash);
  EXPECT_EQ(frame["function"].string, c.function) << frame["logged"].string;
  EXPECT_EQ(base_name(frame["file"].string), "crash_host.cpp") << frame["logged"].string;
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), c.line))
      << frame["logged"].string;
  const std::vector<json> &outer = frame["inlined_into"].items;
  ASSERT_EQ(outer.size(), c.inlined_into) << frame["logged"].string;
  if (c.inlined_into == 2) {
    EXPECT_EQ(outer[0]["line"].integer(), crash_line(crash_host_source(), "inline-step"));
    EXPECT_EQ(outer[1]["line"].integer(), crash_line(crash_host_source(), "inline-run"));
  }
  // Every frame of the host's own functions past the fault has its place
  // too, main at least; the start-up code has no debug information.
  size_t placed = 0;
  for (const json *f : frames_past_handler(crash)) {
    if ((*f)["module"].string != host || (*f)["function"].string == "_start") continue;
    EXPECT_FALSE((*f)["file"].is_null()) << (*f)["logged"].string;
    ++placed;
  }
  EXPECT_GE(placed, 2u) << tool.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, ClangHost, testing::ValuesIn(clang_cases()),
                         [](const testing::TestParamInfo<clang_case> &info) {
                           std::string name = std::string(info.param.form) + "_" +
                                              info.param.action;
                           for (char &ch : name) {
                             if (ch == ':') ch = '_';
                           }
                           return name;
                         });

}  // namespace
