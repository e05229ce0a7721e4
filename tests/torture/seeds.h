// Seeds that once broke a promise, replayed by the suite (vorn_torture
// --fixed) so what they found stays found. Each names what it caught.
// Seed 192619/0 (eight short processes' first rotations take the same
// backup name) joins them once rotations shared between processes are
// mended; until then it fails every time. Seed 32754621/0 (SIGHUP 250 us
// after SIGTERM, two threads at full speed near the limit: lines written
// twice, mended) joins them once the host it leaves running past 5 s in
// about one run in ten is found; seed
// 341655/0 (SIGHUP 120 us after SIGTERM: the callbacks skipped, now mended)
// once the checker and the documents agree on whether another thread's line
// may follow a stop's trace while the host's exit runs.
#ifndef VORN_TORTURE_SEEDS_H
#define VORN_TORTURE_SEEDS_H

#include <cstdint>
#include <string_view>

namespace torture {

struct fixed_seed {
  std::uint64_t seed;
  unsigned version;  // of the table of dimensions it was drawn from
  std::string_view found;
};

inline constexpr fixed_seed fixed_seeds[] = {
    {3668081, 0, "other threads' lines follow a fault's trace (8 threads at full speed)"},
    {2926528, 0, "a cancellation pending at a fault: no callback, trace_info_6 for a SIGSEGV"},
    {40639, 0, "children forked during the run hang"},
    {88626, 0, "a callback that throws: the host's catch runs and the process never ends"},
};

}  // namespace torture

#endif  // VORN_TORTURE_SEEDS_H
