// What vorn-run cannot help with, said plainly.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

// Mode "exit 6" copies standard input to standard output and exits with 6, so the status and the
// echoed "in" show the static program ran as it would plainly, while standard error says why no
// trace is taken.
TEST(VornRunLimits, AStaticProgramRunsAndIsSaidToBeUntraced) {
  if (k_fixture_static.empty()) GTEST_SKIP() << "no static C library to link a static program";
  temp_dir dir("vorn-run");
  const child_ending e =
      run(dir, {.argv = with_log(dir, {k_fixture_static, "exit", "6"}), .input = "in\n"});
  EXPECT_EQ(e.exit_code, 6) << describe(e);
  EXPECT_EQ(e.out, "in\n") << describe(e);
  EXPECT_NE(e.err.find("cannot be traced: it is statically linked"), std::string::npos)
      << describe(e);
}

// The loader runs a program in secure mode, and ignores LD_PRELOAD, when it
// changes the ids it runs with; root's own run of a program with file
// capabilities is not secure, and is traced.
TEST(VornRunLimits, PrivilegedProgramsAreSaidToBeUntraced) {
  if (geteuid() != 0 || getuid() != 0) {
    GTEST_SKIP() << "only root can give a program another user's id or capabilities";
  }
  // A file capability as setcap writes it: revision 2, CAP_NET_BIND_SERVICE permitted.
  const uint32_t caps[5] = {0x02000000, 1u << 10, 0, 0, 0};
  const struct {
    const char *name;
    std::function<bool(const std::string &)> make;
    const char *says;  // empty: traced
  } cases[] = {
      {"set-user-ID",
       [](const std::string &f) {
         // Owned by a user other than the caller, so the set-user-ID bit changes the effective id
         // at exec and the loader runs in secure mode.
         return chown(f.c_str(), 65534, 0) == 0 && chmod(f.c_str(), 04755) == 0;
       },
       "cannot be traced: it is set-user-ID"},
      {"set-group-ID",
       [](const std::string &f) {
         return chown(f.c_str(), 0, 65534) == 0 && chmod(f.c_str(), 02755) == 0;
       },
       "cannot be traced: it is set-group-ID"},
      {"set-user-ID to its own caller",
       [](const std::string &f) { return chmod(f.c_str(), 04755) == 0; }, ""},
      {"file capabilities, run by root",
       [&caps](const std::string &f) {
         return setxattr(f.c_str(), "security.capability", caps, sizeof caps, 0) == 0;
       },
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    // Lets a process whose ids are not the folder owner's search it to reach the copy.
    chmod(dir.path().c_str(), 0755);
    const std::string copy = dir / "privileged_fixture";
    // A copy, so chown, chmod and setxattr change this case's file, never the shared fixture.
    write_file(copy, read_file(k_fixture));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    // A case whose file could not be made is reported and skipped; the loop goes on to the rest.
    if (!c.make(copy)) {
      ADD_FAILURE() << "could not make " << copy << " " << c.name << ": " << strerror(errno);
      continue;
    }
    const std::string says = c.says;
    const child_ending e = run(
        dir, {.argv = {k_run, "--log", dir / "run.log", copy, says.empty() ? "fault" : "state"}});
    if (says.empty()) {
      // The status a shell reports for a death by SIGSEGV: 128 + 11 = 139.
      EXPECT_EQ(shell_status(e), 128 + SIGSEGV) << describe(e);
      EXPECT_EQ(e.err.find("cannot be traced"), std::string::npos) << describe(e);
      // The trace must name the place fault_place gives for the fixture's line marked null-write.
      EXPECT_NE(e.err.find(fault_place("null-write")), std::string::npos) << describe(e);
    } else {
      EXPECT_EQ(e.exit_code, 0) << describe(e);
      EXPECT_NE(e.err.find(says), std::string::npos) << describe(e);
    }
  }
}

// As a shell does: 127 when the program is not found, 126 when it cannot be executed, and 125 for
// a command line vorn-run itself rejects.
TEST(VornRunLimits, CommandLinesItCannotRunGetTheShellsStatuses) {
  temp_dir dir("vorn-run");
  write_file(dir / "not_executable", "#!/bin/sh\n");
  const struct {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {"no program", {}, 125, "no program to run"},
      {"unknown option", {"--frobnicate", "true"}, 125, "unknown option --frobnicate"},
      {"log without a path", {"--log"}, 125, "--log needs a value"},
      {"log in a missing folder",
       {"--log", dir / "missing/run.log", "true"},
       125,
       "cannot write the log"},
      {"missing program", {"vorn-no-such-program"}, 127, "vorn-no-such-program: not found"},
      {"not executable", {dir / "not_executable"}, 126, "not an executable file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {k_run};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // TMPDIR points into the case's folder, so anything vorn-run makes there goes with it.
    const child_ending e = run(dir, {.argv = argv, .env = {"TMPDIR=" + dir.path()}});
    EXPECT_EQ(e.exit_code, c.status) << describe(e);
    EXPECT_NE(e.err.find(c.says), std::string::npos) << describe(e);
  }
}

}  // namespace
