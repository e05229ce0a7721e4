// Programs that end by themselves: their input, output and status, no report.
#include <gtest/gtest.h>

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

}  // namespace
