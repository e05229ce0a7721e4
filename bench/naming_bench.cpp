// Naming cost: how long a crash takes from the fault to the end of the
// process when its 90 frames of a static function are named from the
// program's symbol table, for tables of several sizes and for the same
// program stripped (no table: the loader's offset form). Each run is a
// fresh host in a fresh folder; the host prints the monotonic clock right
// before it faults, and the end is taken when waitpid returns.
//
//   vorn_naming_bench RUNS HOST...
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

// One run; returns the fault-to-exit time in ns, or -1.
long one_run(const char *host, const std::string &dir) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const std::string log = "VORN_LOG=" + dir + "/host.log";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    putenv(const_cast<char *>(log.c_str()));
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    execl(host, host, nullptr);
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
  if (argc < 3) {
    fprintf(stderr, "usage: vorn_naming_bench RUNS HOST...\n");
    return 2;
  }
  const int runs = atoi(argv[1]);
  for (int h = 2; h < argc; ++h) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      char pattern[] = "/tmp/vorn-naming-XXXXXX";
      const char *dir = mkdtemp(pattern);
      if (dir == nullptr) return 1;
      const long ns = one_run(argv[h], dir);
      std::filesystem::remove_all(dir);
      if (ns < 0) {
        fprintf(stderr, "%s run %d: the host did not end cleanly\n", argv[h], i);
        return 1;
      }
      ms.push_back(static_cast<double>(ns) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
    printf("%-32s %d runs: min %.2f ms, median %.2f ms, p90 %.2f ms, max %.2f ms\n",
           std::filesystem::path(argv[h]).filename().c_str(), runs, ms.front(), at(0.5), at(0.9),
           ms.back());
  }
  return 0;
}
