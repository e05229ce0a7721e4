// Seeds that once broke a promise, replayed by the suite (vorn_torture
// --fixed) so what they found stays found. Each names what it caught.
#ifndef VORN_TORTURE_SEEDS_H
#define VORN_TORTURE_SEEDS_H

#include <cstdint>
#include <string_view>

namespace torture {

struct fixed_seed {
  std::uint64_t seed;
  std::string_view found;
};

inline constexpr fixed_seed fixed_seeds[] = {
    {0, ""},
};

}  // namespace torture

#endif  // VORN_TORTURE_SEEDS_H
