// Hosts built by clang, whose debug information has no address-range table,
// so the compile unit of a frame is found by the units' own ranges; and by
// gcc and clang with split debug information, in .dwo files or a .dwp, whose
// functions and inlined calls are in the split units. Each form, each a fault
// the report must name with its file and line, inlined calls included.
#include <gtest/gtest.h>
#include <elfutils/libdwfl.h>
#include <signal.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

struct host_case {
  const char *form;    // compiler_form, as other_host_forms in CMakeLists.txt builds it
  const char *action;  // the host's fault
  const char *function;
  const char *line;  // its crash-line name
  size_t inlined_into;  // the calls the fault was inlined through
};

void PrintTo(const host_case &c, std::ostream *os) {
  *os << c.form << " " << c.action;
}

std::vector<host_case> host_cases() {
  std::vector<host_case> cases;
  for (const char *form : {"clang_dwarf4", "clang_dwarf5", "clang_split", "clang_split_dwp",
                           "gcc_split4", "gcc_split5", "gcc_split4_dwp"}) {
    cases.push_back({form, "null:main", "write_null()", "null", 0});
    cases.push_back({form, "divzero:worker", "divide(int)", "divzero", 0});
    // clang gives the inlined function its linkage name, and so its parameters.
    cases.push_back({form, "inline:main", "(anonymous namespace)::poke", "inline", 2});
  }
  return cases;
}

// The first libdw that reads a .dwp.
bool libdw_reads_dwp() {
  int major = 0;
  int minor = 0;
  return sscanf(dwfl_version(nullptr), "%d.%d", &major, &minor) == 2 &&
         (major > 0 || minor >= 191);
}

std::string host_path(const std::string &form) {
  return std::string(CLANG_HOST_DIR) + "/" + form + "/crash_host_" + form;
}

// Skips the test when the form was not built, with the reason.
bool built(const std::string &form) {
  const std::string why = OTHER_HOSTS_WHY_NOT;
  const size_t at = why.find(form.substr(0, form.find('_')) + ":" + form.substr(form.find('_') + 1) +
                             " (");
  return at == std::string::npos && !why.starts_with("a sanitized build");
}

class HostBuilds : public ::testing::TestWithParam<host_case> {};

TEST_P(HostBuilds, FramesHaveTheirFilesAndLines) {
  const host_case &c = GetParam();
  if (!built(c.form)) GTEST_SKIP() << "not built: " << OTHER_HOSTS_WHY_NOT;
  const std::string form = c.form;
  const std::string host = host_path(form);
  ASSERT_TRUE(std::filesystem::exists(host)) << host;
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result run = run_host({.log = log, .actions = {c.action}, .program = host});
  ASSERT_TRUE(ended_as_planned(run, {c.action})) << run.describe();
  const child_result tool = run_tool({"--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  const json crash = crash_of(tool);
  const json &frame = fault_frame(crash);
  if (form.ends_with("_dwp") && !libdw_reads_dwp()) {
    EXPECT_NE(notes_of(frame).find(host + ".dwp, which this libdw"), std::string::npos)
        << notes_of(frame);
    GTEST_SKIP() << "this libdw (" << dwfl_version(nullptr) << ") reads no .dwp; 0.191 does";
  }
  EXPECT_PRED2(names, frame["function"].string, c.function) << frame["logged"].string;
  EXPECT_EQ(base_name(frame["file"].string), "crash_host.cpp") << frame["logged"].string;
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), c.line))
      << frame["logged"].string;
  EXPECT_EQ(notes_of(frame).find("split DWARF"), std::string::npos) << notes_of(frame);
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

INSTANTIATE_TEST_SUITE_P(Forms, HostBuilds, testing::ValuesIn(host_cases()),
                         [](const testing::TestParamInfo<host_case> &info) {
                           std::string name = std::string(info.param.form) + "_" +
                                              info.param.action;
                           for (char &ch : name) {
                             if (ch == ':') ch = '_';
                           }
                           return name;
                         });

// Split units that are not at hand: the frames say so, and what the program
// itself holds (its lines, its symbols) still names them.
TEST(SplitDwarf, UnitsNotFoundAreSaid) {
  if (!built("gcc_split5_gone")) GTEST_SKIP() << "not built: " << OTHER_HOSTS_WHY_NOT;
  const std::string host = host_path("gcc_split5_gone");
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result run = run_host({.log = log, .actions = {"inline:main"}, .program = host});
  ASSERT_TRUE(ended_as_planned(run, {"inline:main"})) << run.describe();
  const json crash = crash_of(run_tool({"--json", log}));
  const json &frame = fault_frame(crash);
  EXPECT_NE(notes_of(frame).find("split DWARF: 1 of 1 units not found ("), std::string::npos)
      << notes_of(frame);
  EXPECT_NE(notes_of(frame).find("crash_host.dwo): no inlined calls there"), std::string::npos)
      << notes_of(frame);
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), "inline"));
}

}  // namespace
