// Real programs under vorn-run do what they do without it: the same output
// on both streams, the same status, the same signal actions seen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

struct as_plain_case {
  const char *name;
  std::string program;  // looked up on PATH unless it holds a slash
  std::vector<std::string> args;
};

TEST(VornRunAsPlain, RealProgramsBehaveAsTheyDoWithoutIt) {
  temp_dir files("vorn-run-files");
  write_file(files / "Makefile", "all:\n\t@echo first\n\t@kill -TERM $$$$\n\t@echo not reached\n");
  const std::string python_signals =
      "import signal\n"
      "print([str(signal.getsignal(s)) for s in (signal.SIGINT, signal.SIGSEGV,"
      " signal.SIGPIPE, signal.SIGTERM, signal.SIGABRT)])\n";
  const std::string python_ctrl_c =
      "import os, signal, time\n"
      "try:\n"
      "    os.kill(os.getpid(), signal.SIGINT)\n"
      "    time.sleep(5)\n"
      "except KeyboardInterrupt:\n"
      "    print('interrupted')\n"
      "finally:\n"
      "    print('finally')\n";
  const std::string perl_script =
      "$| = 1; print join(',', map { defined $SIG{$_} ? $SIG{$_} : 'undef' } qw(SEGV INT TERM)),"
      " \"\\n\"; kill 'TERM', $$; sleep 5; print \"not reached\\n\";";
  const std::string python_pool =
      "import multiprocessing as m\n"
      "if __name__ == '__main__':\n"
      "    with m.get_context('fork').Pool(2) as p: print(p.map(abs, [-1, -2, -3]))\n"
      "    with m.get_context('spawn').Pool(2) as p: print(p.map(abs, [-4]))\n";
  write_file(files / "pool.py", python_pool);
  // The JVM takes its own faults (a null access is a SIGSEGV it turns into
  // an exception); the layer must leave them to it.
  write_file(files / "Npe.java",
             "public class Npe { public static void main(String[] a) { int[] x = null;"
             " try { x[0] = 1; } catch (NullPointerException e) { System.out.println(\"npe\"); }"
             " System.exit(3); } }\n");
  const as_plain_case cases[] = {
      // Whether the shell says "Terminated" depends on where the kill finds
      // the job (still the forked shell, or sleep already), so its standard
      // error is left out: the status is what a requested stop must keep.
      {"sh: a killed job's status",
       "/bin/sh",
       {"-c", "exec 2>/dev/null; sleep 5 & p=$!; sleep .2; kill $p; wait $p; echo $?"}},
      {"bash: a pipeline cut by SIGPIPE", "bash", {"-o", "pipefail", "-c", "yes | head -1"}},
      {"make: a recipe killed by SIGTERM", "make", {"-s", "-f", files / "Makefile"}},
      {"python3: its handlers", "python3", {"-c", python_signals}},
      {"python3: Ctrl-C raises KeyboardInterrupt", "python3", {"-c", python_ctrl_c}},
      {"perl: its handlers and a requested stop", "perl", {"-e", perl_script}},
      {"a library that recovers from its own faults", RUN_RECOVERING_PATH, {}},
      {"the signals' actions and the descriptors", k_fixture, {"state"}},
      {"the first descriptor opened", k_fixture, {"first-open"}},
      {"every call that returns a fault's action", k_fixture, {"asks"}},
      {"python3: a pool of forked and spawned workers", "python3", {files / "pool.py"}},
      {"java: a null access caught", "java", {files / "Npe.java"}},
      {"node: a requested stop", "node", {"-e", "console.log('up'); process.kill(process.pid, 'SIGTERM')"}},
      {"node: an exception's exit", "node", {"-e", "throw new Error('boom')"}},
  };
  for (const as_plain_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program =
        c.program.find('/') != std::string::npos ? c.program : on_path(c.program);
    if (program.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << c.program << " is not installed\n";
      continue;
    }
    std::vector<std::string> command = {program};
    command.insert(command.end(), c.args.begin(), c.args.end());
    temp_dir dir("vorn-run");
    const child_ending plain = run(dir, {.argv = command});
    const child_ending e = run(dir, {.argv = with_log(dir, command)});
    EXPECT_EQ(e.term_signal, plain.term_signal) << describe(plain) << "\n" << describe(e);
    EXPECT_EQ(e.exit_code, plain.exit_code) << describe(plain) << "\n" << describe(e);
    EXPECT_EQ(e.out, plain.out) << describe(plain) << "\n" << describe(e);
    EXPECT_EQ(e.err, plain.err) << describe(plain) << "\n" << describe(e);
  }
}

// Every crash is still reported, whatever the program or the thread.
TEST(VornRunAsPlain, EveryCrashIsStillReported) {
  const std::string python = on_path("python3");
  const struct {
    const char *name;
    std::vector<std::string> command;
    int signal;
    std::string place;  // a text the report holds
  } cases[] = {
      {"a C program's null write", {k_fixture, "fault"}, SIGSEGV, fault_place("null-write")},
      {"python3's abort", {python, "-c", "import os; os.abort()"}, SIGABRT, "SIGABRT (signal 6)"},
      {"a C program's child",
       {"/bin/sh", "-c", "\"$0\" fault; exit 3", k_fixture},
       0,
       fault_place("null-write")},
      {"a worker thread's stack overflow", {k_fixture, "thread-overflow"}, SIGSEGV, "recurse at "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.command[0].empty()) continue;  // python3 is not installed
    temp_dir dir("vorn-run");
    const child_ending e = run(dir, {.argv = with_log(dir, c.command)});
    EXPECT_EQ(shell_status(e), c.signal != 0 ? 128 + c.signal : 3) << describe(e);
    EXPECT_NE(e.err.find("holds 1 crash of this run"), std::string::npos) << describe(e);
    EXPECT_NE(e.err.find(c.place), std::string::npos) << describe(e);
  }
}

// A crash is not lost to the processes that run after it.
TEST(VornRunAsPlain, ACrashIsStillReportedAfterTwoThousandLaterProcesses) {
  temp_dir dir("vorn-run");
  const std::string script =
      "\"$0\" fault; i=0; while [ $i -lt 2000 ]; do /bin/true; i=$((i+1)); done; exit 0";
  const child_ending e = run(dir, {.argv = with_log(dir, {"/bin/sh", "-c", script, k_fixture})});
  EXPECT_EQ(e.exit_code, 0) << describe(e);
  EXPECT_NE(e.err.find("holds 1 crash of this run"), std::string::npos) << describe(e);
  EXPECT_NE(e.err.find(fault_place("null-write")), std::string::npos) << describe(e);
}

}  // namespace
