#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn::run {

namespace {

// Kept as they are: vorn-run's own SIGCHLD, and the stops of job control,
// which reach the program's group from the terminal already.
constexpr int k_kept_signals[] = {SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

sigset_t passed_signals() {
  sigset_t set;
  // sigfillset leaves out SIGKILL's and SIGSTOP's bits as the kernel would
  // ignore them, and the two the C library keeps for itself.
  sigfillset(&set);
  sigdelset(&set, SIGKILL);
  sigdelset(&set, SIGSTOP);
  for (int s : k_kept_signals) sigdelset(&set, s);
  return set;
}

namespace {

std::vector<char *> argv_of(const std::vector<std::string> &command) {
  std::vector<char *> argv;
  for (const std::string &s : command) argv.push_back(const_cast<char *>(s.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reports exec's failure to the parent through a close-on-exec pipe: end of
// file means the exec happened.
[[noreturn]] void exec_or_report(char *const *argv, int report_fd) {
  execvp(argv[0], argv);
  const int e = errno;
  ssize_t ignored = write(report_fd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// Waits for the child's exec; false with start_errno set when it failed.
bool started(int report_fd, ending &out) {
  int e = 0;
  ssize_t n;
  do {
    n = read(report_fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(report_fd);
  out.started = n != static_cast<ssize_t>(sizeof e);
  if (!out.started) {
    out.start_errno = e;
    while (waitpid(out.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return out.started;
}

void take_status(int status, ending &out) {
  out.signaled = WIFSIGNALED(status);
  out.code = out.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
}

// The terminal sends Ctrl-C, Ctrl-\ and a hang-up to every process of its
// foreground group (the kernel is then the sender); a program in our group
// has its own copy already.
bool already_delivered(const siginfo_t &si, pid_t child) {
  return si.si_code == SI_KERNEL && getpgid(child) == getpgrp();
}

// Reaps every child that has ended: the program, and the orphans of the
// run that came to vorn-run. True once the program has ended.
bool reap_until(ending &out) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done <= 0) return false;
    if (done == out.pid) {
      take_status(status, out);
      return true;
    }
    if (WIFSIGNALED(status)) out.orphan_deaths.push_back({done, WTERMSIG(status)});
  }
}

}  // namespace

ending run_program(const std::vector<std::string> &command,
                   const std::vector<std::pair<std::string, std::string>> &set_env) {
  ending out;
  sigset_t waited = passed_signals(), old_mask;
  sigaddset(&waited, SIGCHLD);
  // Blocked from before the fork, so none is lost; taken by sigwaitinfo.
  sigprocmask(SIG_BLOCK, &waited, &old_mask);
  // An inherited SIGCHLD of SIG_IGN would have the kernel reap the child
  // unseen; the program gets back what vorn-run was given.
  struct sigaction dfl = {}, old_chld = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, &old_chld);
  // The orphans of the run come to vorn-run rather than to init, so that
  // their deaths are seen (refused: they go to init, unseen).
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    out.start_errno = errno;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return out;
  }
  std::vector<char *> argv = argv_of(command);
  out.pid = fork();
  if (out.pid == 0) {
    close(report[0]);
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    for (const auto &[name, value] : set_env) setenv(name.c_str(), value.c_str(), 1);
    exec_or_report(argv.data(), report[1]);
  }
  close(report[1]);
  if (out.pid < 0) {
    out.start_errno = errno;
    close(report[0]);
  } else if (started(report[0], out)) {
    for (;;) {
      siginfo_t si;
      if (sigwaitinfo(&waited, &si) < 0) continue;  // EINTR: a stop and continue
      if (si.si_signo != SIGCHLD) {
        if (!already_delivered(si, out.pid)) kill(out.pid, si.si_signo);
        continue;
      }
      if (reap_until(out)) break;
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  sigaction(SIGCHLD, &old_chld, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  return out;
}

ending run_tool(const std::vector<std::string> &command, std::string *text) {
  ending out;
  int pipe_fds[2] = {-1, -1};
  if (text != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.start_errno = errno;
    return out;
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    out.start_errno = errno;
    if (text != nullptr) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    return out;
  }
  std::vector<char *> argv = argv_of(command);
  out.pid = fork();
  if (out.pid == 0) {
    close(report[0]);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(text != nullptr ? pipe_fds[1] : STDERR_FILENO, STDOUT_FILENO);
    if (text != nullptr && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    exec_or_report(argv.data(), report[1]);
  }
  close(report[1]);
  if (text != nullptr) close(pipe_fds[1]);
  if (out.pid < 0) {
    out.start_errno = errno;
    close(report[0]);
  } else if (started(report[0], out) && text != nullptr) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text->append(buf, static_cast<size_t>(n));
    }
  }
  if (text != nullptr) close(pipe_fds[0]);
  if (out.started) {
    int status = 0;
    while (waitpid(out.pid, &status, 0) < 0 && errno == EINTR) {
    }
    take_status(status, out);
  }
  return out;
}

}  // namespace vorn::run
