// The output the README, docs/ and the manual pages show is what a real run
// of this build prints, times, ids, addresses and the system's own frames
// aside.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "usage_support.h"

namespace {

using namespace vorn_usage_test;

TEST(Samples, ShownOutputMatchesARealRun) {
  if (!VORN_SAMPLES) {
    GTEST_SKIP() << "the samples are read by vorn-crash and vorn-run, which need libdw and "
                    "a build without sanitizers";
  }
  const child_ending e =
      run({"/bin/bash", k_source + "/scripts/sample_output.sh", "--check", k_build}, 90s);
  EXPECT_EQ(e.exit_code, 0) << describe(e);
}

}  // namespace
