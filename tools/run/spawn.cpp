#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vorn::run {

namespace {

// Kept as they are: vorn-run's own SIGCHLD, and the stops of job control,
// which reach the program's group from the terminal already.
constexpr int k_kept_signals[] = {SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

// vorn-run's own arguments, which the witness overwrites in its copy so
// that its command line is its name alone.
struct own_arguments {
  char *start = nullptr;
  size_t size = 0;
};
constinit own_arguments g_own_arguments;

}  // namespace

void keep_own_arguments(int argc, char **argv) {
  if (argc <= 0) return;
  g_own_arguments.start = argv[0];
  g_own_arguments.size = static_cast<size_t>(argv[argc - 1] + strlen(argv[argc - 1]) - argv[0]);
}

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

// A signal sent to a process group (a terminal's Ctrl-C, `kill -- -PGID`, a
// supervisor stopping a job, the program's own `kill 0`) reaches the
// program already when it shares vorn-run's group: passed on, it would
// arrive twice. The witness tells such a signal from one sent to vorn-run
// alone: a forked process of vorn-run's group that blocks every signal, so
// that a signal sent to the group stays pending in it; asked about one, it
// takes it back and says whether it was there. It ends when vorn-run closes
// its end of their socket.
// Its name: none that vorn-run's is part of, so that `pkill vorn-run`,
// `pkill -f vorn-run` or `killall vorn-run` do not reach it (a signal it got
// that way would pass for one sent to the group).
constexpr char k_witness_name[] = "vorn-witness";

struct witness {
  pid_t pid = -1;
  // vorn-run sends a signal number; the witness answers one byte, 1 when
  // it had it pending. A socket, so that a witness gone costs no SIGPIPE.
  int fd = -1;
  sigset_t answered;  // see sent_to_group
};

// The witness's loop: recv, sigtimedwait and send are async-signal-safe,
// and nothing else runs in this forked copy.
[[noreturn]] void witness_loop(int fd) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  prctl(PR_SET_NAME, k_witness_name);
  if (g_own_arguments.size > sizeof k_witness_name) {
    memset(g_own_arguments.start, 0, g_own_arguments.size);
    memcpy(g_own_arguments.start, k_witness_name, sizeof k_witness_name);
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // It holds none of vorn-run's streams: a reader of the program's output
  // sees its end when the program and vorn-run have ended.
  for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO && null_fd >= 0; ++std_fd) {
    dup2(null_fd, std_fd);
  }
  for (;;) {
    int sig = 0;
    ssize_t n;
    do {
      n = recv(fd, &sig, sizeof sig, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof sig)) _exit(0);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const timespec now = {0, 0};
    const char had = sigtimedwait(&one, nullptr, &now) == sig ? 1 : 0;
    if (send(fd, &had, 1, MSG_NOSIGNAL) != 1) _exit(0);
  }
}

// Started before anything else is open that the program's start is told
// by (the exec report's pipe): the witness never execs, and would hold it.
witness start_witness() {
  witness w;
  sigemptyset(&w.answered);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return w;
  w.pid = fork();
  if (w.pid == 0) {
    close(pair[0]);
    witness_loop(pair[1]);
  }
  close(pair[1]);
  if (w.pid < 0) {
    close(pair[0]);
    return w;
  }
  w.fd = pair[0];
  return w;
}

void end_witness(witness &w) {
  if (w.pid < 0) return;
  close(w.fd);
  while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  w.pid = -1;
}

// Whether the signal vorn-run took was sent to its whole group, so that a
// program of the same group has its own copy. The kernel sends a signal to
// a group under a lock that setpgid also takes: once a setpgid call of ours
// has returned, a group signal that reached vorn-run has reached the
// witness too. Without a witness, only the terminal's signals to the
// foreground group are told apart (the kernel is their sender).
//
// Two sends of one signal close together merge where the first is still
// pending: a second group signal can merge into the witness's copy of the
// first while vorn-run holds both apart, and then the witness has nothing
// left for the second. So when the witness had it and vorn-run had the
// same signal pending again before asking, the next one finds the
// witness's answer given already (w.answered): in doubt, a signal is not
// passed on rather than passed on twice.
bool sent_to_group(witness &w, const siginfo_t &si, pid_t child) {
  const pid_t group = getpgrp();
  if (getpgid(child) != group) return false;
  if (w.pid < 0) return si.si_code == SI_KERNEL;
  setpgid(w.pid, group);  // changes nothing: the barrier
  const int sig = si.si_signo;
  // Looked at before the witness is asked: a signal sent once the witness
  // has answered is a new one, and is judged on its own.
  sigset_t pending;
  const bool again = sigpending(&pending) == 0 && sigismember(&pending, sig) == 1;
  char had = 0;
  if (send(w.fd, &sig, sizeof sig, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof sig)) return false;
  ssize_t n;
  do {
    n = recv(w.fd, &had, 1, 0);
  } while (n < 0 && errno == EINTR);
  const bool answered = sigismember(&w.answered, sig) == 1;
  sigdelset(&w.answered, sig);
  if (n != 1 || had != 1) return answered;
  if (again) sigaddset(&w.answered, sig);
  return true;
}

// The program stopped itself (or was stopped alone): vorn-run stops by the
// same signal, so that the shell sees the job stop and takes the terminal
// back, as without vorn-run; the shell's `fg` or `bg` then continues both.
// A stop the terminal sent to the whole group stopped vorn-run already, and
// the continue that followed may have reached the program before vorn-run
// looked: then it stays running.
void follow_stop(pid_t child, int sig) {
  siginfo_t si = {};
  if (waitid(P_PID, static_cast<id_t>(child), &si, WCONTINUED | WNOHANG | WNOWAIT) == 0 &&
      si.si_pid == child) {
    return;
  }
  struct sigaction now = {};
  if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) return;
  raise(sig);
}

// A process's command name, as ps shows it; empty when it cannot be read.
std::string command_name(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  if (name.back() == '\n') name.pop_back();
  return name;
}

// Reaps every child that has ended: the program, and the orphans of the
// run that came to vorn-run; follows the program's stops. True once the
// program has ended.
bool reap_until(ending &out, pid_t witness_pid) {
  for (;;) {
    // Looked at before it is reaped: an ended process's command name is
    // still there to read, which names an orphan's death.
    siginfo_t peek = {};
    if (waitid(P_ALL, 0, &peek, WEXITED | WNOHANG | WNOWAIT) != 0) peek.si_pid = 0;
    const std::string name = peek.si_pid > 0 && peek.si_code != CLD_EXITED && peek.si_pid != out.pid
                                 ? command_name(peek.si_pid)
                                 : "";
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG | WUNTRACED);
    if (done <= 0) return false;
    if (done == out.pid && WIFSTOPPED(status)) {
      follow_stop(out.pid, WSTOPSIG(status));
      continue;
    }
    if (WIFSTOPPED(status) || done == witness_pid) continue;
    if (done == out.pid) {
      take_status(status, out);
      return true;
    }
    if (WIFSIGNALED(status)) {
      out.orphan_deaths.push_back({done, WTERMSIG(status), done == peek.si_pid ? name : ""});
    }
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
  witness w = start_witness();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    out.start_errno = errno;
    end_witness(w);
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
        if (!sent_to_group(w, si, out.pid)) kill(out.pid, si.si_signo);
        continue;
      }
      if (reap_until(out, w.pid)) break;
    }
  }
  end_witness(w);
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
