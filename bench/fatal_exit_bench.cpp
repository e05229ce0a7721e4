// Fault to exit: how long a host takes from its fault to the end of its
// process, callbacks (the log's close), the trace and exit included, for a
// 100-frame trace and for a short one (a null write after 1,000 lines),
// where a fixed cost of the run's (a wait for its clock) would stand out.
// Each run is a fresh vorn-host in a fresh folder (fault_to_exit.h).
//
//   vorn_fatal_exit_bench VORN_HOST [RUNS]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fault_to_exit.h"

namespace {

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
      const long ns = vorn_bench::fault_to_exit_ns(argv[1], {shape.log, "stamp", shape.crash}, dir);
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
