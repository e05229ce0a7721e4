// Programs that end by themselves: their input, output and status, no report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

TEST(VornRunNormal, ProgramsThatExitKeepTheirStatusAndStreams) {
  const struct {
    const char *name;
    std::vector<std::string> command;
    std::string input;
    int status;
    std::string out;
  } cases[] = {
      {"exit 0", {k_fixture, "exit", "0"}, "", 0, ""},
      {"exit 5 with input",
       {k_fixture, "exit", "5"},
       "line one\nline two\n",
       5,
       "line one\nline two\n"},
      {"shell exit 4", {"/bin/sh", "-c", "echo from sh; exit 4"}, "", 4, "from sh\n"},
      {"option-like arguments", {"/bin/sh", "-c", "echo \"$1\"", "sh", "--log"}, "", 0, "--log\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    const child_ending e = run(dir, {.argv = with_log(dir, c.command), .input = c.input});
    EXPECT_EQ(e.exit_code, c.status) << describe(e);
    EXPECT_EQ(e.out, c.out) << describe(e);
    EXPECT_EQ(e.err, "") << describe(e);
    // Nothing is written until a crash.
    EXPECT_EQ(read_file(dir / "run.log"), "");
  }
}

// Without --log, a run that wrote nothing leaves no folder behind; a run
// whose log holds a crash keeps it where it said it would be.
TEST(VornRunNormal, AFreshLogGoesWhenItHoldsNothing) {
  const struct {
    const char *name;
    std::vector<std::string> command;
    bool kept;
  } cases[] = {
      {"no crash", {"/bin/true"}, false},
      {"a crash", {k_fixture, "fault"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    std::vector<std::string> argv = {k_run};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    const child_ending e = run(dir, {.argv = argv, .env = {"TMPDIR=" + dir.path()}});
    const std::string said = "vorn-run: the log is ";
    ASSERT_EQ(e.err.rfind(said, 0), 0u) << describe(e);
    const std::string log = e.err.substr(said.size(), e.err.find('\n') - said.size());
    EXPECT_EQ(access(log.c_str(), F_OK) == 0, c.kept) << log;
    EXPECT_EQ(access(log.substr(0, log.rfind('/')).c_str(), F_OK) == 0, c.kept) << log;
  }
}

}  // namespace
