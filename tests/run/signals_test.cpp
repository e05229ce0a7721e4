// Signals sent to vorn-run reach the program.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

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
    EXPECT_EQ(shell_status(e), c.status) << describe(e);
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
    std::string who;    // the process as the line names it
  } cases[] = {
      {"a one-shot handler of its own",
       {k_fixture, "segv-reset-hand"},
       128 + SIGSEGV,
       SIGSEGV,
       "a handler of its own",
       k_fixture},
      {"a handler that gives the fault back to the default",
       {k_fixture, "segv-own-default"},
       128 + SIGSEGV,
       SIGSEGV,
       "a handler of its own",
       k_fixture},
      {"SIGKILL",
       {"/bin/sh", "-c", "kill -KILL $$"},
       128 + SIGKILL,
       SIGKILL,
       "out-of-memory",
       "/bin/sh"},
      {"SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, SIGTERM, "", "/bin/sh"},
      {"an orphan of the run",
       {"/bin/sh", "-c", orphan, k_fixture},
       0,
       SIGSEGV,
       "a handler of its own",
       "run_fixture"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    const child_ending e = run(dir, {.argv = with_log(dir, c.command)});
    EXPECT_EQ(shell_status(e), c.status) << describe(e);
    const std::string cause = c.cause;
    if (cause.empty()) {
      EXPECT_EQ(e.err, "") << describe(e);
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.err, m, std::regex("vorn-run: [^\n]*\n"))) << "one line\n"
                                                                              << describe(e);
    EXPECT_NE(e.err.find(std::string("SIG") + sigabbrev_np(c.signal)), std::string::npos)
        << describe(e);
    EXPECT_TRUE(std::regex_search(e.err, std::regex("process \\d+"))) << describe(e);
    EXPECT_NE(e.err.find("no trace"), std::string::npos) << describe(e);
    EXPECT_NE(e.err.find(cause), std::string::npos) << describe(e);
    EXPECT_NE(e.err.find("(" + c.who + ")"), std::string::npos) << describe(e);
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

}  // namespace
