// vorn-run and the preload library on programs that were never built
// against the layer: each case runs vorn-run (or a program with the library
// preloaded) as a child with a deadline, and reads its status, its output
// and the log it left.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using vorn_test::child_ending;
using vorn_test::child_process;
using vorn_test::temp_dir;

// Python and the crash reader's reading of its debug information take
// seconds on a loaded machine; a hang still fails.
constexpr auto k_deadline = 60s;

const std::string k_run = VORN_RUN_PATH;
const std::string k_crash = VORN_CRASH_PATH;
const std::string k_preload = VORN_PRELOAD_PATH;
const std::string k_fixture = RUN_FIXTURE_PATH;
const std::string k_fixture_static = RUN_FIXTURE_STATIC_PATH;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

std::string output_of(const std::string &command, int &status) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  status = pclose(p);
  return out;
}

// "run_fixture.c:N" for the line marked "crash-line: NAME" in the fixture.
std::string fault_place(const std::string &name) {
  std::ifstream in(RUN_FIXTURE_SOURCE);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find("crash-line: " + name) != std::string::npos) {
      return "run_fixture.c:" + std::to_string(n);
    }
  }
  ADD_FAILURE() << "no crash-line " << name << " in " << RUN_FIXTURE_SOURCE;
  return "<none>";
}

// The test's environment without a layer of its own, plus changes.
std::vector<std::string> env_with(std::vector<std::string> changes) {
  changes.insert(changes.begin(), {"VORN_LOG", "LD_PRELOAD"});
  return vorn_test::environment_with(changes);
}

struct run_call {
  std::vector<std::string> argv;  // argv[0] first, an absolute path
  std::vector<std::string> env{};
  std::string input{};  // standard input's text
};

child_ending run(const temp_dir &dir, const run_call &call) {
  vorn_test::child_command c;
  c.argv = call.argv;
  c.env = env_with(call.env);
  if (!call.input.empty()) {
    c.input_file = dir / "input";
    write_file(c.input_file, call.input);
  }
  child_process p(c, k_deadline);
  return p.finish();
}

std::string describe(const child_ending &e) {
  std::ostringstream s;
  s << (e.timed_out ? "timed out; " : "") << "exit " << e.exit_code << ", signal " << e.term_signal
    << "\n--- stdout:\n"
    << e.out << "--- stderr:\n"
    << e.err;
  return s.str();
}

// The status as a shell shows it: vorn-run gives a signal death as 128 + the signal.
int shell_status(const child_ending &e) {
  return e.term_signal != 0 ? 128 + e.term_signal : e.exit_code;
}

// vorn-run with a log in dir, then the command.
std::vector<std::string> with_log(const temp_dir &dir, std::vector<std::string> command) {
  command.insert(command.begin(), {k_run, "--log", dir / "run.log"});
  return command;
}

// The crashes vorn-crash lists in a log.
std::vector<std::string> listed(const std::string &log) {
  vorn_test::child_command c;
  c.argv = {k_crash, "--list", log};
  c.env = env_with({});
  child_process p(c, k_deadline);
  const child_ending e = p.finish();
  std::vector<std::string> lines;
  std::istringstream in(e.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The python3 a user who types the name gets.
std::string python3() {
  const char *path = getenv("PATH");
  std::istringstream in(path != nullptr ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string p = dir + "/python3";
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Crashes: the report names the place, the status is a signal death's.

TEST(VornRunCrash, CProgramReportsTheFileAndLineOfItsFault) {
  temp_dir dir("vorn-run");
  const child_ending e =
      run(dir, {.argv = {k_run, k_fixture, "fault"}, .env = {"TMPDIR=" + dir.path()}});
  ASSERT_EQ(e.exit_code, 128 + SIGSEGV) << describe(e);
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
  const std::string python = python3();
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  temp_dir dir("vorn-run");
  const child_ending e =
      run(dir, {.argv = with_log(dir, {python, "-c", "import ctypes; ctypes.string_at(0)"})});
  ASSERT_EQ(e.exit_code, 128 + SIGSEGV) << describe(e);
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
  ASSERT_EQ(e.exit_code, 128 + SIGSEGV) << describe(e);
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
    ASSERT_EQ(first.exit_code, 128 + SIGSEGV) << describe(first);
    if (rotated) {
      ASSERT_EQ(rename((dir / "run.log").c_str(), (dir / "run.log.bak0").c_str()), 0);
    }
    const child_ending second = run(dir, {.argv = with_log(dir, {k_fixture, "exit", "0"})});
    EXPECT_EQ(second.exit_code, 0) << describe(second);
    EXPECT_EQ(second.err, "") << describe(second);
  }
}

// ---------------------------------------------------------------------------
// Programs that end by themselves: their input, output and status, no report.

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

// ---------------------------------------------------------------------------
// Real programs under vorn-run do what they do without it: the same output
// on both streams, the same status, the same signal actions seen.

// The first file called name on PATH; empty when there is none.
std::string on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::istringstream in(path != nullptr ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct as_plain_case {
  const char *name;
  std::string program;  // looked up on PATH unless it holds a slash
  std::vector<std::string> args;
};

TEST(VornRunAsPlain, RealProgramsBehaveAsTheyDoWithoutIt) {
  temp_dir files("vorn-run-files");
  write_file(files / "Makefile",
             "all:\n\t@echo first\n\t@kill -TERM $$$$\n\t@echo not reached\n");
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
  const as_plain_case cases[] = {
      // Whether the shell says "Terminated" depends on where the kill finds
      // the job (still the forked shell, or sleep already), so its standard
      // error is left out: the status is what a requested stop must keep.
      {"sh: a killed job's status", "/bin/sh",
       {"-c", "exec 2>/dev/null; sleep 5 & p=$!; sleep .2; kill $p; wait $p; echo $?"}},
      {"bash: a pipeline cut by SIGPIPE", "bash", {"-o", "pipefail", "-c", "yes | head -1"}},
      {"make: a recipe killed by SIGTERM", "make", {"-s", "-f", files / "Makefile"}},
      {"python3: its handlers", "python3", {"-c", python_signals}},
      {"python3: Ctrl-C raises KeyboardInterrupt", "python3", {"-c", python_ctrl_c}},
      {"perl: its handlers and a requested stop", "perl", {"-e", perl_script}},
      {"a library that recovers from its own faults", RUN_RECOVERING_PATH, {}},
      {"the signals' actions and the descriptors", k_fixture, {"state"}},
      {"the first descriptor opened", k_fixture, {"first-open"}},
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
    EXPECT_EQ(e.exit_code, shell_status(plain)) << describe(plain) << "\n" << describe(e);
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
      {"a C program's child", {"/bin/sh", "-c", "\"$0\" fault; exit 3", k_fixture}, 0,
       fault_place("null-write")},
      {"a worker thread's stack overflow", {k_fixture, "thread-overflow"}, SIGSEGV, "recurse at "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.command[0].empty()) continue;  // python3 is not installed
    temp_dir dir("vorn-run");
    const child_ending e = run(dir, {.argv = with_log(dir, c.command)});
    EXPECT_EQ(e.exit_code, c.signal != 0 ? 128 + c.signal : 3) << describe(e);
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

// ---------------------------------------------------------------------------
// Signals sent to vorn-run reach the program.

struct signal_case {
  const char *name;
  std::vector<std::string> command;
  int signal;
  int status;
  std::string out;  // what the program printed after "ready"
};

TEST(VornRunSignals, SignalsSentToVornRunReachTheProgram) {
  const std::string trapping =
      "trap 'echo got INT; exit 7' INT; echo ready; while :; do sleep 0.1; done";
  const signal_case cases[] = {
      // A handler of its own, installed after start-up, is the program's.
      {"own INT handler", {"/bin/sh", "-c", trapping}, SIGINT, 7, "got INT\n"},
      {"Ctrl-C", {k_fixture, "wait"}, SIGINT, 128 + SIGINT, ""},
      {"SIGTERM", {k_fixture, "wait"}, SIGTERM, 128 + SIGTERM, ""},
      {"SIGHUP", {k_fixture, "wait"}, SIGHUP, 128 + SIGHUP, ""},
      {"SIGQUIT", {k_fixture, "wait"}, SIGQUIT, 128 + SIGQUIT, ""},
      // Signals the layer leaves alone: the program dies by them.
      {"SIGUSR1", {k_fixture, "wait"}, SIGUSR1, 128 + SIGUSR1, ""},
      {"SIGUSR2", {k_fixture, "wait"}, SIGUSR2, 128 + SIGUSR2, ""},
      // A shell's timers and the rest: vorn-run survives them and passes them on.
      {"SIGALRM", {k_fixture, "wait"}, SIGALRM, 128 + SIGALRM, ""},
      {"SIGVTALRM", {k_fixture, "wait"}, SIGVTALRM, 128 + SIGVTALRM, ""},
      {"SIGPROF", {k_fixture, "wait"}, SIGPROF, 128 + SIGPROF, ""},
      {"SIGXCPU", {k_fixture, "wait"}, SIGXCPU, 128 + SIGXCPU, ""},
      {"SIGSTKFLT", {k_fixture, "wait"}, SIGSTKFLT, 128 + SIGSTKFLT, ""},
      {"SIGPWR", {k_fixture, "wait"}, SIGPWR, 128 + SIGPWR, ""},
  };
  for (const signal_case &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    vorn_test::child_command cmd;
    cmd.argv = with_log(dir, c.command);
    cmd.env = env_with({});
    child_process p(cmd, k_deadline);
    ASSERT_TRUE(p.wait_for_output("ready\n"));
    kill(p.pid(), c.signal);
    const child_ending e = p.finish();
    EXPECT_EQ(e.exit_code, c.status) << describe(e);
    EXPECT_EQ(e.out, "ready\n" + c.out) << describe(e);
  }
}

// A program that dies by a fault or by SIGKILL without a trace: vorn-run
// says so in one line, with the process, the signal and the likely cause.
// A requested stop (SIGTERM and the like) is no crash, and is not remarked on.
TEST(VornRunSignals, ADeathWithoutATraceIsSaidInOneLine) {
  // A process whose parent has ended comes to vorn-run, which sees it die.
  const std::string orphan = "( \"$0\" segv-reset-hand & ); sleep 1";
  const struct {
    const char *name;
    std::vector<std::string> command;
    int status;
    int signal;         // the one the line names
    const char *cause;  // empty: nothing said
  } cases[] = {
      {"a one-shot handler of its own", {k_fixture, "segv-reset-hand"}, 128 + SIGSEGV, SIGSEGV,
       "a handler of its own"},
      {"a handler that gives the fault back to the default", {k_fixture, "segv-own-default"},
       128 + SIGSEGV, SIGSEGV, "a handler of its own"},
      {"SIGKILL", {"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, SIGKILL, "out-of-memory"},
      {"SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, SIGTERM, ""},
      {"an orphan of the run", {"/bin/sh", "-c", orphan, k_fixture}, 0, SIGSEGV,
       "a handler of its own"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    const child_ending e = run(dir, {.argv = with_log(dir, c.command)});
    EXPECT_EQ(e.exit_code, c.status) << describe(e);
    const std::string cause = c.cause;
    if (cause.empty()) {
      EXPECT_EQ(e.err, "") << describe(e);
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.err, m, std::regex("vorn-run: [^\n]*\n")))
        << "one line\n" << describe(e);
    EXPECT_NE(e.err.find(std::string("SIG") + sigabbrev_np(c.signal)), std::string::npos)
        << describe(e);
    EXPECT_TRUE(std::regex_search(e.err, std::regex("process \\d+"))) << describe(e);
    EXPECT_NE(e.err.find("no trace"), std::string::npos) << describe(e);
    EXPECT_NE(e.err.find(cause), std::string::npos) << describe(e);
  }
}

// Ctrl-C typed at a terminal: the kernel sends it to the whole foreground
// group, vorn-run and the program alike, so passing it on again would make
// two. The program counts its SIGINTs; the SIGTERM sent after the first is
// passed on after any second SIGINT would have been, and makes it print the count.
TEST(VornRunSignals, CtrlCAtTheTerminalReachesTheProgramOnce) {
  temp_dir dir("vorn-run");
  std::vector<std::string> args = with_log(dir, {k_fixture, "count-int"});
  std::vector<std::string> env = env_with({});
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + k_deadline;
  std::string seen;
  // Reads the terminal until it shows text; false at the deadline or its end.
  auto read_until = [&](const std::string &text) {
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd = {master, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  const bool ready = read_until("ready");
  if (ready) {
    const char ctrl_c = 3;
    EXPECT_EQ(write(master, &ctrl_c, 1), 1);
  }
  const bool interrupted = ready && read_until("INT 1");
  if (interrupted) kill(pid, SIGTERM);
  const bool counted = interrupted && read_until("\ncount ") && read_until("\n");
  int status = 0;
  if (!counted) kill(pid, SIGKILL);
  // Reaped before the terminal closes: its hang-up would reach vorn-run.
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(counted) << "terminal:\n" << seen;
  EXPECT_NE(seen.find("\ncount 1"), std::string::npos) << "terminal:\n" << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << seen;
}

// ---------------------------------------------------------------------------
// Runtimes that report their own crashes keep their reports.

// The program's address sanitizer reports the fault as it does without
// vorn-run, which runs it without the layer and says why in one line.
TEST(VornRunRuntimes, AnAddressSanitizedProgramReportsAsWithoutIt) {
  const std::string asan = RUN_FIXTURE_ASAN_PATH;
  if (asan.empty()) GTEST_SKIP() << "the compiler has no address sanitizer runtime";
  for (const std::string mode : {"state", "fault"}) {
    SCOPED_TRACE(mode);
    temp_dir dir("vorn-run");
    const child_ending plain = run(dir, {.argv = {asan, mode}});
    const child_ending e = run(dir, {.argv = with_log(dir, {asan, mode})});
    EXPECT_EQ(e.exit_code, shell_status(plain)) << describe(plain) << "\n" << describe(e);
    const std::string said = "vorn-run: " + asan +
                             " is built with the address sanitizer, which reports its own "
                             "crashes: it runs without the layer\n";
    ASSERT_EQ(e.err.substr(0, said.size()), said) << describe(e);
    // The sanitizer's report names the process and addresses that differ
    // from run to run: the same report but for those.
    const auto masked = [](const std::string &text) {
      return std::regex_replace(std::regex_replace(text, std::regex("==\\d+=="), "==pid=="),
                                std::regex("0x[0-9a-f]+"), "0x");
    };
    EXPECT_EQ(masked(e.err.substr(said.size())), masked(plain.err));
    if (mode == "state") {
      EXPECT_EQ(e.out, plain.out);
    }
  }
}

// A Go program's runtime takes every fault, C code's included, and reports
// them with its goroutines: it runs without the layer. Recognised by the
// section the Go linker writes, added here to a C program.
TEST(VornRunRuntimes, AGoProgramRunsWithoutTheLayer) {
  temp_dir dir("vorn-run");
  const std::string go = dir / "go_shaped";
  write_file(dir / "buildinfo", "\xff Go buildinf:");
  int status = 0;
  const std::string out = output_of("objcopy --add-section .go.buildinfo=" + (dir / "buildinfo") +
                                        " " + k_fixture + " " + go,
                                    status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "objcopy is not installed";
  ASSERT_EQ(status, 0) << out;
  const child_ending e = run(dir, {.argv = with_log(dir, {go, "fault"})});
  EXPECT_EQ(e.exit_code, 128 + SIGSEGV) << describe(e);
  EXPECT_EQ(e.err.rfind("vorn-run: " + go +
                            " is a Go program, whose runtime reports its own crashes: it runs "
                            "without the layer\n",
                        0),
            0u)
      << describe(e);
  EXPECT_EQ(e.err.find("crash of this run"), std::string::npos) << describe(e);
}

// Rust prints its own message for a stack overflow, on the main thread and
// on a spawned one, and ends by SIGABRT: the same under vorn-run.
TEST(VornRunRuntimes, RustKeepsItsStackOverflowMessage) {
  const std::string rustc = on_path("rustc");
  if (rustc.empty()) GTEST_SKIP() << "rustc is not installed";
  temp_dir dir("vorn-run");
  write_file(dir / "overflow.rs",
             "fn deep(n: u64) -> u64 { let a = [n; 512]; std::hint::black_box(&a);"
             " deep(n + 1) + a[3] }\n"
             "fn main() {\n"
             "  if std::env::args().nth(1).as_deref() == Some(\"thread\") {\n"
             "    std::thread::spawn(|| deep(0)).join().unwrap();\n"
             "  } else { deep(0); }\n"
             "}\n");
  int status = 0;
  const std::string out = output_of(rustc + " -O -o " + (dir / "overflow") + " " +
                                        (dir / "overflow.rs"),
                                    status);
  ASSERT_EQ(status, 0) << out;
  for (const std::string mode : {"main", "thread"}) {
    SCOPED_TRACE(mode);
    const child_ending plain = run(dir, {.argv = {dir / "overflow", mode}});
    ASSERT_NE(plain.err.find("has overflowed its stack"), std::string::npos) << describe(plain);
    const child_ending e = run(dir, {.argv = with_log(dir, {dir / "overflow", mode})});
    EXPECT_EQ(e.exit_code, shell_status(plain)) << describe(e);
    // The message names the thread by its id, which differs from run to run.
    const std::regex tid("\\(\\d+\\)");
    const std::string message = std::regex_replace(plain.err, tid, "(tid)");
    EXPECT_EQ(std::regex_replace(e.err, tid, "(tid)").rfind(message, 0), 0u)
        << describe(plain) << "\n"
        << describe(e);
  }
}

// ---------------------------------------------------------------------------
// What vorn-run cannot help with, said plainly.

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
    chmod(dir.path().c_str(), 0755);
    const std::string copy = dir / "privileged_fixture";
    write_file(copy, read_file(k_fixture));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    if (!c.make(copy)) {
      ADD_FAILURE() << "could not make " << copy << " " << c.name << ": " << strerror(errno);
      continue;
    }
    const std::string says = c.says;
    const child_ending e = run(
        dir, {.argv = {k_run, "--log", dir / "run.log", copy, says.empty() ? "fault" : "state"}});
    if (says.empty()) {
      EXPECT_EQ(e.exit_code, 128 + SIGSEGV) << describe(e);
      EXPECT_EQ(e.err.find("cannot be traced"), std::string::npos) << describe(e);
      EXPECT_NE(e.err.find(fault_place("null-write")), std::string::npos) << describe(e);
    } else {
      EXPECT_EQ(e.exit_code, 0) << describe(e);
      EXPECT_NE(e.err.find(says), std::string::npos) << describe(e);
    }
  }
}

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
    const child_ending e = run(dir, {.argv = argv, .env = {"TMPDIR=" + dir.path()}});
    EXPECT_EQ(e.exit_code, c.status) << describe(e);
    EXPECT_NE(e.err.find(c.says), std::string::npos) << describe(e);
  }
}

// ---------------------------------------------------------------------------
// The preload library by itself.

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
      {"with VORN_LOG", {"LD_PRELOAD=" + k_preload, "VORN_LOG=/tmp/vorn-unused.log"},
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
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups"});
      if (access(argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root's rights";
    }
    const child_ending e = run(
        dir, {.argv = argv, .env = {"LD_PRELOAD=" + preload, "VORN_LOG=" + (dir / c.log)}});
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
// look at the faults' actions.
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
  EXPECT_EQ(names, (std::vector<std::string>{"pthread_create", "sigaction", "signal"})) << out;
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
