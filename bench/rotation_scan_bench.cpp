// What a process's first rotation pays for looking for the newest backup
// (up to 200 names, one stat(2) each) against a later rotation, which does
// not look: with no backup left by earlier processes and with all 200.
// Each run is a process of its own, as each first rotation is. Run by hand,
// never by the tests; it judges no time, it prints them.
//
// usage: vorn_rotation_scan_bench [RUNS] [FOLDER]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn_log.h"

namespace {

constexpr int k_backups = 200;

double now_us() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The time of the line that rotates, for the first two rotations of this process.
void rotations_of_one_process(const std::string &log, double out[2]) {
  setenv("VORN_LOG", log.c_str(), 1);
  if (vorn_log_init() != 0) _exit(2);
  const std::string pad(900, 'p');
  for (int seen = 0; seen < 2;) {
    const double start = now_us();
    vorn_log_write(1, "%s", pad.c_str());
    const double took = now_us() - start;
    if (!exists(log)) out[seen++] = took;
  }
}

struct sample {
  std::vector<double> first;
  std::vector<double> later;
};

void run_once(const std::string &dir, sample &s) {
  const std::string log = dir + "/bench.log";
  std::filesystem::remove(log);
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    double t[2] = {0, 0};
    rotations_of_one_process(log, t);
    if (write(fds[1], t, sizeof t) != sizeof t) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double t[2] = {0, 0};
  const bool got = read(fds[0], t, sizeof t) == sizeof t;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got) exit(1);
  s.first.push_back(t[0]);
  s.later.push_back(t[1]);
}

// The backups earlier processes left: none, or every name of the cycle.
void leave_backups(const std::string &dir, int n) {
  for (int i = 0; i < k_backups; ++i) {
    const std::string bak = dir + "/bench.log.bak" + std::to_string(i);
    if (i < n) {
      FILE *f = fopen(bak.c_str(), "w");
      if (f != nullptr) fclose(f);
    } else {
      std::filesystem::remove(bak);
    }
  }
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void report(const char *what, const std::vector<double> &v) {
  printf("  %-34s median %7.1f us   p10 %7.1f   p90 %7.1f\n", what, quantile(v, 0.5),
         quantile(v, 0.1), quantile(v, 0.9));
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 200;
  std::string dir = argc > 2 ? argv[2] : "";
  if (dir.empty()) {
    char templ[] = "/tmp/vorn-rotation-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    dir = templ;
  }
  if (runs < 1) return 2;
  printf("the line that rotates, %d processes each, in %s\n", runs, dir.c_str());
  for (const int left : {0, k_backups}) {
    leave_backups(dir, left);
    sample s;
    for (int i = 0; i < runs; ++i) run_once(dir, s);
    printf("%d backups left by earlier processes:\n", left);
    report("first rotation (looks for the newest)", s.first);
    report("second rotation (does not)", s.later);
    std::vector<double> diff;
    for (size_t i = 0; i < s.first.size(); ++i) diff.push_back(s.first[i] - s.later[i]);
    report("difference, per process", diff);
  }
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
