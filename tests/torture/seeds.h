// Seeds that once broke a promise, replayed by the suite (vorn_torture
// --fixed) so what they found stays found. Each names what it caught.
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
    {341655, 0, "SIGHUP 120 us after SIGTERM: the callbacks skipped"},
    {32754621, 0, "SIGHUP 250 us after SIGTERM: a line written twice, or other threads' lines after the trace"},
    {2926528, 0, "a cancellation pending at a fault: no callback, trace_info_6 for a SIGSEGV"},
    {40639, 0, "children forked during the run hang"},
    {192619, 0, "eight short processes' first rotations take the same backup name"},
    {88626, 0, "a callback that throws: the host's catch runs and the process never ends"},
};

}  // namespace torture

#endif  // VORN_TORTURE_SEEDS_H
