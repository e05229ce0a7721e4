// Naming cost: how long a crash takes from the fault to the end of the
// process when its 90 frames of a static function are named from the
// program's symbol table, for tables of several sizes and for the same
// program stripped (no table: the loader's offset form). Each run is a
// fresh host in a fresh folder (fault_to_exit.h).
//
//   vorn_naming_bench RUNS HOST...
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fault_to_exit.h"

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
      const long ns = vorn_bench::fault_to_exit_ns(argv[h], {}, dir);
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
