// A thread of a program run under vorn-run costs what it costs without it:
// the same address space (no malloc arena of its own), the same count of
// mappings, so a limit a program meets plainly it meets under vorn-run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

// Idle threads started by the fixture: enough that a per-thread cost shows
// far above the noise of one process's start.
constexpr int k_threads = 200;
// What a thread may add: the alternate stack's bookkeeping, well short of
// an arena (64 MiB) or a mapped stack (36 KiB and two mappings).
constexpr long k_extra_kib_per_thread = 40;
constexpr long k_extra_mappings = 16;

// "NAME value" read from the fixture's output; -1 when missing.
long figure(const std::string &out, const std::string &name) {
  const size_t at = out.find(name + " ");
  return at == std::string::npos ? -1 : atol(out.c_str() + at + name.size() + 1);
}

TEST(VornRunMemory, AThreadCostsTheAddressSpaceAndMappingsItCostsPlainly) {
  temp_dir dir("vorn-run");
  const std::vector<std::string> command = {k_fixture, "threads", std::to_string(k_threads)};
  const child_ending plain = run(dir, {.argv = command});
  const child_ending e = run(dir, {.argv = with_log(dir, command)});
  ASSERT_EQ(figure(plain.out, "started"), k_threads) << describe(plain);
  ASSERT_EQ(figure(e.out, "started"), k_threads) << describe(e);
  EXPECT_LE(figure(e.out, "vm"), figure(plain.out, "vm") + k_threads * k_extra_kib_per_thread)
      << describe(plain) << "\n"
      << describe(e);
  EXPECT_LE(figure(e.out, "maps"), figure(plain.out, "maps") + k_extra_mappings)
      << describe(plain) << "\n"
      << describe(e);
}

// Under `ulimit -v` set to what the threads take plainly plus a large
// allocation and some room, the allocation succeeds under vorn-run too.
TEST(VornRunMemory, AnAddressSpaceLimitMetPlainlyIsMetUnderVornRun) {
  constexpr long k_allocation_mib = 300;
  constexpr long k_room_mib = 48;  // less than one arena
  temp_dir dir("vorn-run");
  const std::vector<std::string> measure = {k_fixture, "threads", std::to_string(k_threads)};
  const child_ending sized = run(dir, {.argv = measure});
  const long vm_mib = figure(sized.out, "vm") / 1024;
  ASSERT_GT(vm_mib, 0) << describe(sized);
  std::vector<std::string> command = measure;
  command.push_back(std::to_string(k_allocation_mib));
  for (const bool under_run : {false, true}) {
    SCOPED_TRACE(under_run ? "under vorn-run" : "plain");
    vorn_test::child_command c;
    c.argv = under_run ? with_log(dir, command) : command;
    c.env = env_with({});
    c.address_space_mb = vm_mib + k_allocation_mib + k_room_mib;
    child_process p(c, k_deadline);
    const child_ending e = p.finish();
    EXPECT_EQ(figure(e.out, "started"), k_threads) << describe(e);
    EXPECT_NE(e.out.find("allocated yes"), std::string::npos) << describe(e);
  }
}

}  // namespace
