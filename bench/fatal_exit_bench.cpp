// Fault to exit: how long a host takes from its fault to the end of its
// process, callbacks (the log's close), a 100-frame trace and exit included.
// Each run is a fresh vorn-host in a fresh folder (fault_to_exit.h).
//
//   vorn_fatal_exit_bench VORN_HOST [RUNS]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fault_to_exit.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vorn_fatal_exit_bench VORN_HOST [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? atoi(argv[2]) : 200;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    char pattern[] = "/tmp/vorn-fatal-XXXXXX";
    const char *dir = mkdtemp(pattern);
    if (dir == nullptr) return 1;
    // 95 frames of recursion under the fault: about 100 in the trace.
    const long ns = vorn_bench::fault_to_exit_ns(
        argv[1], {"log:200", "stamp", "crash:SEGV:main:idle:95"}, dir);
    std::filesystem::remove_all(dir);
    if (ns < 0) {
      fprintf(stderr, "run %d: the host did not end cleanly\n", i);
      return 1;
    }
    ms.push_back(static_cast<double>(ns) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1))]; };
  printf("fault to exit, %d runs, 100-frame trace: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
         runs, at(0.5), at(0.9), ms.back());
  return 0;
}
