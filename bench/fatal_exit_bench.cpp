// Fault to exit: how long a host takes from its fault to the end of its
// process, callbacks (the log's close), the trace and exit included, for a
// 100-frame trace and for a short one (a null write after 1,000 lines),
// where a fixed cost of the run's (a wait for its clock) would stand out.
// Each run is a fresh vorn-host in a fresh folder; the host prints the
// monotonic clock right before it faults, and the end is taken when waitpid
// returns. A clean end is the host killed by its SIGSEGV; no core is
// written, so the time is the layer's and not the disk's.
//
//   vorn_fatal_exit_bench VORN_HOST [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// What a run's host does before its fault: lines logged and frames of
// recursion under the fault.
struct crash_shape {
  const char *name;
  const char *log;
  const char *crash;
};

constexpr crash_shape k_shapes[] = {
    // 95 frames of recursion under the fault: about 100 in the trace.
    {"100-frame trace", "log:200", "crash:SEGV:main:idle:95"},
    {"short trace", "log:1000", "crash:SEGV:main:idle"},
};

// One run; returns the fault-to-exit time in ns, or -1.
long one_run(const char *host, const std::string &dir, const crash_shape &shape) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string log = "VORN_LOG=" + dir + "/host.log";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    putenv(const_cast<char *>(log.c_str()));
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execl(host, host, shape.log, "stamp", shape.crash, nullptr);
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

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vorn_fatal_exit_bench VORN_HOST [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? atoi(argv[2]) : 200;
  for (const crash_shape &shape : k_shapes) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      char pattern[] = "/tmp/vorn-fatal-XXXXXX";
      const char *dir = mkdtemp(pattern);
      if (dir == nullptr) return 1;
      const long ns = one_run(argv[1], dir, shape);
      std::filesystem::remove_all(dir);
      if (ns < 0) {
        fprintf(stderr, "run %d: the host did not end cleanly\n", i);
        return 1;
      }
      ms.push_back(static_cast<double>(ns) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    printf("fault to exit, %d runs, %s: median %.2f ms, p90 %.2f ms, max %.2f ms\n", runs,
           shape.name, at(0.5), at(0.9), ms.back());
  }
  return 0;
}
