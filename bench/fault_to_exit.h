// One crashing host run for the crash benchmarks: how long it takes from
// its fault to the end of its process. The host runs in a fresh folder as
// its log's home, prints "stamp <ns>" (the monotonic clock) right before it
// faults, and the end is taken when waitpid returns. A clean end is the
// host killed by its SIGSEGV; no core is written, so the time is the
// layer's and not the disk's.
#ifndef VORN_BENCH_FAULT_TO_EXIT_H
#define VORN_BENCH_FAULT_TO_EXIT_H

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorn_bench {

inline long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// Runs host with args (argv[0] is the host); returns the fault-to-exit time
// in ns, or -1 when the host did not end by its SIGSEGV.
inline long fault_to_exit_ns(const char *host, const std::vector<const char *> &args,
                             const std::string &dir) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string log = "VORN_LOG=" + dir + "/host.log";
  std::vector<char *> argv = {const_cast<char *>(host)};
  for (const char *a : args) argv.push_back(const_cast<char *>(a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    putenv(const_cast<char *>(log.c_str()));
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execv(host, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const long end = now_ns();
  const size_t at = out.find("stamp ");
  if (at == std::string::npos || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return -1;
  return end - std::stol(out.substr(at + 6));
}

}  // namespace vorn_bench

#endif  // VORN_BENCH_FAULT_TO_EXIT_H
