// The preload library by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

TEST(Preload, WithoutVornLogItChangesNothing) {
  temp_dir dir("vorn-preload");
  const child_ending plain = run(dir, {.argv = {k_fixture, "state"}});
  ASSERT_EQ(plain.exit_code, 0) << describe(plain);
  for (const std::string &log : {std::string("VORN_LOG"), std::string("VORN_LOG=")}) {
    SCOPED_TRACE(log);
    const child_ending e =
        run(dir, {.argv = {k_fixture, "state"}, .env = {"LD_PRELOAD=" + k_preload, log}});
    EXPECT_EQ(e.exit_code, 0) << describe(e);
    EXPECT_EQ(e.out, plain.out)
        << "the signals' actions and the descriptors as without the library";
    EXPECT_EQ(e.err, "") << describe(e);
  }
}

// The call run with the library preloaded and a log in dir, p.log.
child_ending run_preloaded(const temp_dir &dir, run_call call) {
  call.env.push_back("LD_PRELOAD=" + k_preload);
  call.env.push_back("VORN_LOG=" + (dir / "p.log"));
  return run(dir, call);
}

// With VORN_LOG the program sees the actions it would see without the
// library, whatever it was started with, and no descriptor of the layer's.
TEST(Preload, WithVornLogTheProgramSeesItsSignalsAsWithoutIt) {
  const struct {
    const char *name;
    std::string ignore;  // for the shell's trap
  } cases[] = {
      {"nothing ignored", ""},
      {"nohup and a closed pipe", "HUP PIPE"},
      {"a background job", "INT QUIT"},
      {"a fault ignored", "SEGV"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-preload");
    const std::string script =
        (c.ignore.empty() ? "" : "trap '' " + c.ignore + "; ") + "exec \"$0\" state";
    const run_call call = {.argv = {"/bin/sh", "-c", script, k_fixture}};
    const child_ending plain = run(dir, call);
    ASSERT_EQ(plain.exit_code, 0) << describe(plain);
    const child_ending e = run_preloaded(dir, call);
    EXPECT_EQ(e.exit_code, 0) << describe(e);
    EXPECT_EQ(e.out, plain.out) << describe(e);
    EXPECT_EQ(e.err, "") << describe(e);
    EXPECT_EQ(access((dir / "p.log").c_str(), F_OK), -1) << "a log was written";
  }
}

// A thread the program starts gets the layer's alternate signal stack, so
// that its stack overflow is traced; without a log, nothing changes.
TEST(Preload, ThreadsGetAnAlternateStackOnlyWithALog) {
  const struct {
    const char *name;
    std::vector<std::string> env;
    const char *out;
  } cases[] = {
      {"without the library", {}, "alternate stack: no\n"},
      {"without VORN_LOG", {"LD_PRELOAD=" + k_preload}, "alternate stack: no\n"},
      {"with VORN_LOG",
       {"LD_PRELOAD=" + k_preload, "VORN_LOG=/tmp/vorn-unused.log"},
       "alternate stack: yes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-preload");
    const child_ending e = run(dir, {.argv = {k_fixture, "thread-stack"}, .env = c.env});
    EXPECT_EQ(e.exit_code, 0) << describe(e);
    EXPECT_EQ(e.out, c.out) << describe(e);
  }
}

// Nothing is opened or written until a crash: the program's first open gets
// descriptor 3, as without the library, and a run of processes leaves no log.
TEST(Preload, OpensAndWritesNothingUntilACrash) {
  temp_dir dir("vorn-preload");
  const run_call call = {.argv = {"/bin/sh", "-c", "\"$0\" first-open; \"$0\" exit 0", k_fixture}};
  const child_ending plain = run(dir, call);
  ASSERT_EQ(plain.out, "first open 3\n") << describe(plain);
  const child_ending e = run_preloaded(dir, call);
  EXPECT_EQ(e.exit_code, 0) << describe(e);
  EXPECT_EQ(e.out, plain.out) << describe(e);
  EXPECT_EQ(e.err, "") << describe(e);
  EXPECT_EQ(access((dir / "p.log").c_str(), F_OK), -1) << read_file(dir / "p.log");
}

// A process that cannot open the log (another user's folder, a folder gone)
// loses its trace: the program's standard error is the program's alone.
TEST(Preload, ALogItCannotOpenLeavesTheProgramsStandardErrorAlone) {
  const struct {
    const char *name;
    std::string log;  // under the case's folder
  } cases[] = {
      {"a missing folder", "missing/p.log"},
      {"a folder it cannot write", "locked/p.log"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-preload");
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0500), 0);
    std::vector<std::string> argv = {k_fixture, "fault"};
    std::string preload = k_preload;
    if (geteuid() == 0) {
      // Root writes anywhere: the fault runs as nobody, as under su. The
      // build tree may sit in a folder only root can search (a 0700 home),
      // so nobody runs copies of the program and the library from the
      // case's own folder.
      chmod(dir.path().c_str(), 0755);
      argv[0] = dir / "run_fixture";
      write_file(argv[0], read_file(k_fixture));
      chmod(argv[0].c_str(), 0755);
      preload = dir / "libvornpreload.so";
      write_file(preload, read_file(k_preload));
      chmod(preload.c_str(), 0644);
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      if (access(argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root's rights";
    }
    const child_ending e =
        run(dir, {.argv = argv, .env = {"LD_PRELOAD=" + preload, "VORN_LOG=" + (dir / c.log)}});
    EXPECT_EQ(e.term_signal, SIGSEGV) << describe(e);
    EXPECT_NE(e.out.find("faulting in "), std::string::npos) << describe(e);
    EXPECT_EQ(e.err, "") << describe(e);
  }
}

TEST(Preload, AProgramsOwnHandlerInstalledLaterWins) {
  temp_dir dir("vorn-preload");
  const child_ending e =
      run(dir, {.argv = {k_fixture, "own-handler"},
                .env = {"LD_PRELOAD=" + k_preload, "VORN_LOG=" + (dir / "p.log")}});
  EXPECT_EQ(e.exit_code, 42) << describe(e);
  EXPECT_EQ(e.out, "own handler\n") << describe(e);
  EXPECT_EQ(read_file(dir / "p.log").find("trace_info_"), std::string::npos);
}

// Only the calls it stands in front of: a program's thread creation and its
// look at the faults' actions, by every name the C library gives it.
TEST(Preload, ExportsOnlyTheCallsItStandsInFrontOf) {
  int status = 0;
  const std::string out = output_of("nm -D --defined-only " + k_preload, status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "nm is not installed";
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> names;
  const std::regex entry(R"(\S+ [TW] (\S+))");
  for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"__sysv_signal", "bsd_signal", "pthread_create",
                                              "sigaction", "signal", "sigset", "ssignal",
                                              "sysv_signal"}))
      << out;
}

// Its own copy of the layer, and the C library: no C++ runtime, and none of
// the layer's libraries, which a host built with the layer loads for itself.
TEST(Preload, NeedsTheCLibraryAlone) {
  int status = 0;
  const std::string out = output_of("readelf -dW " + k_preload, status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "readelf is not installed";
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> needed;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) {
    needed.push_back((*it)[1]);
  }
  EXPECT_EQ(needed, (std::vector<std::string>{"libc.so.6"})) << out;
}

}  // namespace
