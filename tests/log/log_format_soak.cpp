// Soak of the log's message formatter: COUNT random formats from SEED, each
// compared with vsnprintf at every cap around its length. Stops at the first
// difference and prints the case, so that it can be replayed.
//
//   log_format_soak [COUNT [SEED]]    (default 2000000 formats from seed 1)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "log_format_check.h"
#include "vorn_log_format.h"

namespace {

bool parse(const char *text, unsigned long long &out) {
  char *end = nullptr;
  out = std::strtoull(text, &end, 10);
  return text[0] != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long long count = 2000000;
  unsigned long long seed = 1;
  if (argc > 3 || (argc > 1 && !parse(argv[1], count)) || (argc > 2 && !parse(argv[2], seed))) {
    std::fprintf(stderr, "usage: log_format_soak [COUNT [SEED]]\n");
    return 2;
  }
  std::mt19937_64 rng(seed);
  for (unsigned long long i = 0; i < count; ++i) {
    const vorn_test::generated_case c = vorn_test::random_case(rng);
    const std::string d = vorn_test::differences_of(vorn::text::format_message, c);
    if (!d.empty()) {
      std::fprintf(stderr,
                   "log_format_soak: case %llu of seed %llu differs from vsnprintf: %s\n  %s\n", i,
                   seed, d.c_str(), vorn_test::describe(c).c_str());
      return 1;
    }
  }
  std::printf(
      "log_format_soak: %llu random formats from seed %llu, each at every cap around "
      "its length: the same bytes and lengths as vsnprintf\n",
      count, seed);
  return 0;
}
