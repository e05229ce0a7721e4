// Crashes: the report names the place, the status is a signal death's.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

TEST(VornRunCrash, CProgramReportsTheFileAndLineOfItsFault) {
  temp_dir dir("vorn-run");
  const child_ending e =
      run(dir, {.argv = {k_run, k_fixture, "fault"}, .env = {"TMPDIR=" + dir.path()}});
  ASSERT_EQ(shell_status(e), 128 + SIGSEGV) << describe(e);
  EXPECT_NE(e.out.find("faulting in "), std::string::npos) << "the program's output is kept\n"
                                                           << describe(e);
  EXPECT_NE(e.err.find("SIGSEGV (signal 11)"), std::string::npos) << describe(e);
  EXPECT_NE(e.err.find(fault_place("null-write")), std::string::npos) << describe(e);
  EXPECT_NE(e.err.find("write_null"), std::string::npos) << describe(e);
  // The fresh log is named on standard error, in a fresh folder of TMPDIR.
  std::smatch m;
  const std::regex named("vorn-run: the log is (" + dir.path() +
                         "/vorn-run\\.[^/\n]+/vorn\\.log)\n");
  ASSERT_TRUE(std::regex_search(e.err, m, named)) << describe(e);
  EXPECT_NE(read_file(m[1]).find("trace_info_11 "), std::string::npos);
}

TEST(VornRunCrash, PythonCtypesFaultIsReportedDownToStringAt) {
  const std::string python = on_path("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  temp_dir dir("vorn-run");
  const child_ending e =
      run(dir, {.argv = with_log(dir, {python, "-c", "import ctypes; ctypes.string_at(0)"})});
  ASSERT_EQ(shell_status(e), 128 + SIGSEGV) << describe(e);
  EXPECT_NE(e.err.find("SIGSEGV (signal 11)"), std::string::npos) << describe(e);
  // The fault is in the C library's strlen, called from the ctypes module.
  // The C library's own symbol table is stripped: strlen has a name only
  // where its debug file (libc6-dbg) is installed, which a plain system lacks.
  std::smatch libc;
  ASSERT_TRUE(std::regex_search(
      e.err, libc,
      std::regex(R"(\n  #\d+  (\S+).*\n +/\S*/libc\.so\.6\(\+0x[0-9a-f]+\)  \(the interrupted )"
                 R"(instruction\)\n( +! stripped)?)")))
      << "the interrupted instruction is not in the C library\n"
      << describe(e);
  if (!libc[2].matched) {
    EXPECT_NE(libc[1].str().find("strlen"), std::string::npos) << describe(e);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      e.err, m,
      std::regex(R"(\n +(/\S*/_ctypes[^/\s]*\.so)\([^()\s]*\+0x[0-9a-f]+\)\n( +! stripped)?)")))
      << "no frame in the ctypes module\n"
      << describe(e);
  if (m[2].matched && e.err.find("string_at") == std::string::npos) {
    GTEST_SKIP() << m[1] << " has no symbol table and its debug file is not installed, "
                 << "so no report can name string_at";
  }
  EXPECT_NE(e.err.find("string_at"), std::string::npos) << describe(e);
}

// A shell script's child crashes: the report is the child's, and the status
// is the script's own.
TEST(VornRunCrash, ScriptWhoseChildCrashesKeepsItsStatusAndReportsTheChild) {
  temp_dir dir("vorn-run");
  const child_ending e = run(
      dir, {.argv = with_log(
                dir, {"/bin/sh", "-c", "\"$0\" fault; echo \"child ended\"; exit 3", k_fixture})});
  ASSERT_EQ(e.exit_code, 3) << describe(e);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(e.out, m, std::regex("faulting in (\\d+)"))) << describe(e);
  EXPECT_NE(e.out.find("child ended"), std::string::npos) << describe(e);
  EXPECT_NE(e.err.find("holds 1 crash of this run"), std::string::npos) << describe(e);
  EXPECT_NE(e.err.find("SIGSEGV (signal 11) in process " + m[1].str() + ","), std::string::npos)
      << describe(e);
  EXPECT_NE(e.err.find(fault_place("null-write")), std::string::npos) << describe(e);
}

// Processes that crash at once share the log: each trace whole, each line
// whole, each crash reported.
TEST(VornRunCrash, ChildrenCrashingTogetherEachLeaveAWholeTrace) {
  temp_dir dir("vorn-run");
  const std::string script = "for i in 1 2 3 4; do \"$0\" fault & done; wait; exit 0";
  const child_ending e = run(dir, {.argv = with_log(dir, {"/bin/sh", "-c", script, k_fixture})});
  ASSERT_EQ(e.exit_code, 0) << describe(e);
  EXPECT_NE(e.err.find("holds 4 crashes of this run"), std::string::npos) << describe(e);
  const std::regex faulting("faulting in (\\d+)");
  int children = 0;
  for (std::sregex_iterator it(e.out.begin(), e.out.end(), faulting), end; it != end; ++it) {
    ++children;
    EXPECT_NE(e.err.find("in process " + (*it)[1].str() + ","), std::string::npos)
        << "no report of " << (*it)[1] << "\n"
        << describe(e);
  }
  EXPECT_EQ(children, 4) << describe(e);
  const std::vector<std::string> crashes = listed(dir / "run.log");
  EXPECT_EQ(crashes.size(), 4u);
  for (const std::string &c : crashes) EXPECT_EQ(c.find("incomplete"), std::string::npos) << c;
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[pid:\d+\]\[tid:\d+\]\[(INFO|EXCEPTION)\]: .+)");
  std::istringstream log(read_file(dir / "run.log"));
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(std::regex_match(line, whole)) << "not a whole line: " << line;
  }
}

// A host brings the layer up a second time over the preloaded one: its
// crash is still one trace, and reported once.
TEST(VornRunCrash, AHostBuiltWithTheLayerIsReportedOnce) {
  temp_dir dir("vorn-run");
  const child_ending e =
      run(dir, {.argv = with_log(dir, {VORN_HOST_PATH, "crash:SEGV:other:idle"})});
  ASSERT_EQ(shell_status(e), 128 + SIGSEGV) << describe(e);
  EXPECT_NE(e.err.find("holds 1 crash of this run"), std::string::npos) << describe(e);
  EXPECT_NE(e.err.find("crash-line: segv"), std::string::npos) << describe(e);
  EXPECT_EQ(listed(dir / "run.log").size(), 1u);
}

// A crash already in a given log, or in a backup of it, is not this run's:
// not shown again, and the status stays the program's.
TEST(VornRunCrash, OlderCrashesInAGivenLogAreNotThisRuns) {
  for (const bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "in a backup" : "in the log");
    temp_dir dir("vorn-run");
    const child_ending first = run(dir, {.argv = with_log(dir, {k_fixture, "fault"})});
    ASSERT_EQ(shell_status(first), 128 + SIGSEGV) << describe(first);
    if (rotated) {
      ASSERT_EQ(rename((dir / "run.log").c_str(), (dir / "run.log.bak0").c_str()), 0);
    }
    const child_ending second = run(dir, {.argv = with_log(dir, {k_fixture, "exit", "0"})});
    EXPECT_EQ(second.exit_code, 0) << describe(second);
    EXPECT_EQ(second.err, "") << describe(second);
  }
}

}  // namespace
