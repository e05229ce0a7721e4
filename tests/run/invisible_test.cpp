// vorn-run stays out of sight of whoever runs it: signals sent to the job
// reach the program as often as without it, the program's signal death is
// vorn-run's, and a program that stops itself stops the job. Each case runs
// the program plain and under vorn-run, with a deadline, and compares.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

// The command plain, or under vorn-run with a log in dir.
std::vector<std::string> plain_or_run(bool under_run, const temp_dir &dir,
                                      const std::vector<std::string> &command) {
  return under_run ? with_log(dir, command) : command;
}

// Its own process group, as a shell gives a job: what `kill -- -PGID`,
// a terminal or `fg` address.
vorn_test::child_command as_job(std::vector<std::string> argv) {
  vorn_test::child_command c;
  c.argv = std::move(argv);
  c.env = env_with({});
  c.before_exec = [] { return setpgid(0, 0) == 0; };
  return c;
}

// Whether a process of the group holds sig pending, not yet taken.
bool pending_in_group(pid_t group, int sig) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool pending = false;
  for (dirent *d; !pending && (d = readdir(proc)) != nullptr;) {
    const std::string pid = d->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("SigPnd:", 0) != 0 && l.rfind("ShdPnd:", 0) != 0) continue;
      const unsigned long long mask = std::stoull(l.substr(7), nullptr, 16);
      pending = pending || ((mask >> (sig - 1)) & 1) != 0;
    }
  }
  closedir(proc);
  return pending;
}

// Waits until no process of the group holds sig pending: two signals sent
// closer together than a relay takes them merge in it, as in any process,
// and a person's or a supervisor's signals come further apart.
bool settled(pid_t group, int sig) {
  const auto deadline = std::chrono::steady_clock::now() + k_deadline;
  while (pending_in_group(group, sig)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Signals sent to the job's group, or to its first process alone, in turn.
// The program counts its SIGINTs, and prints the count at the SIGTERM sent
// to the first process last (passed on after any second SIGINT would be).
TEST(VornRunInvisible, ASignalSentToTheJobArrivesAsOftenAsWithoutIt) {
  const struct {
    const char *name;
    std::vector<bool> to_group;  // each SIGINT: to the group, or to the first process
  } cases[] = {
      {"kill -INT -- -PGID", {true}},
      {"kill -INT PID", {false}},
      {"to the group, then to the process", {true, false}},
      {"twice to the group", {true, true}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string outputs[2];
    for (const bool under_run : {false, true}) {
      temp_dir dir("vorn-run");
      child_process p(as_job(plain_or_run(under_run, dir, {k_fixture, "count-int"})), k_deadline);
      ASSERT_TRUE(p.wait_for_output("ready\n"));
      int sent = 0;
      for (const bool group : c.to_group) {
        kill(group ? -p.pid() : p.pid(), SIGINT);
        ++sent;
        ASSERT_TRUE(p.wait_for_output("INT " + std::to_string(sent) + "\n"));
        ASSERT_TRUE(settled(p.pid(), SIGINT));
      }
      kill(p.pid(), SIGTERM);
      const child_ending e = p.finish();
      EXPECT_EQ(e.exit_code, 0) << describe(e);
      outputs[under_run] = e.out;
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_NE(outputs[1].find("count " + std::to_string(c.to_group.size()) + "\n"),
              std::string::npos)
        << outputs[1];
  }
}

// `pkill vorn-run` and `pkill -f vorn-run` reach vorn-run alone, which
// passes the signal on: nothing else of the run answers to its name.
TEST(VornRunInvisible, ASignalSentByVornRunsNameIsPassedOn) {
  temp_dir dir("vorn-run");
  child_process p(as_job(with_log(dir, {k_fixture, "count-int"})), k_deadline);
  ASSERT_TRUE(p.wait_for_output("ready\n"));
  int status = 0;
  const std::string out =
      output_of("pkill -INT -f '^" + k_run + " --log " + (dir / "run.log") + "'", status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "pkill is not installed";
  ASSERT_TRUE(p.wait_for_output("INT 1\n")) << out;
  kill(p.pid(), SIGTERM);
  const child_ending e = p.finish();
  EXPECT_EQ(e.out, "ready\nINT 1\ncount 1\n") << describe(e);
}

// The program's end is vorn-run's: the same exit status, or a death by the
// same signal (a parent reads -11, not 139; a shell's loop stops at a
// Ctrl-C only when its child died by SIGINT).
TEST(VornRunInvisible, TheProgramsEndIsVornRunsEnd) {
  const struct {
    const char *name;
    std::vector<std::string> command;
  } cases[] = {
      {"a traced crash", {k_fixture, "fault"}},
      {"a Ctrl-C", {"/bin/sh", "-c", "kill -INT $$"}},
      {"SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}},
      {"SIGKILL", {"/bin/sh", "-c", "kill -KILL $$"}},
      {"an untraced fault", {k_fixture, "segv-reset-hand"}},
      {"an exit status", {"/bin/sh", "-c", "exit 3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir("vorn-run");
    const child_ending plain = run(dir, {.argv = c.command});
    const child_ending e = run(dir, {.argv = with_log(dir, c.command)});
    EXPECT_EQ(e.term_signal, plain.term_signal) << describe(plain) << "\n" << describe(e);
    EXPECT_EQ(e.exit_code, plain.exit_code) << describe(plain) << "\n" << describe(e);
  }
}

// A program that stops itself (kill(getpid(), SIGTSTP), ssh's ~^Z) stops
// the job: its parent, a shell, sees it stop and takes the terminal back,
// and its SIGCONT to the group (fg) carries on.
TEST(VornRunInvisible, AProgramThatStopsItselfStopsTheJob) {
  const std::vector<std::string> command = {"/bin/sh", "-c", "echo ready; kill -TSTP $$; echo on"};
  for (const bool under_run : {false, true}) {
    SCOPED_TRACE(under_run ? "under vorn-run" : "plain");
    temp_dir dir("vorn-run");
    child_process p(as_job(plain_or_run(under_run, dir, command)), k_deadline);
    ASSERT_TRUE(p.wait_for_output("ready\n"));
    siginfo_t si = {};
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
      si = {};
      if (waitid(P_PID, static_cast<id_t>(p.pid()), &si, WSTOPPED | WNOHANG | WNOWAIT) != 0 ||
          si.si_pid == p.pid()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(si.si_code, CLD_STOPPED);
    EXPECT_EQ(si.si_status, SIGTSTP);
    kill(-p.pid(), SIGCONT);
    const child_ending e = p.finish();
    EXPECT_EQ(e.exit_code, 0) << describe(e);
    EXPECT_EQ(e.out, "ready\non\n") << describe(e);
  }
}

}  // namespace
