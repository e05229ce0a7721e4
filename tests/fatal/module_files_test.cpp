// The files a trace reads its names from: a module's file is used only when
// it is provably the one mapped (for a module without a build-id, the inode
// the mapping shows); another build put at its path, or a FIFO, leaves the
// module's frames in the loader's offset form, and a FIFO never blocks the
// naming of the frames after them. Each case is a real host process with a
// deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crash_checks.h"
#include "elf_build_id.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

namespace fs = std::filesystem;

struct swap_case {
  std::string name;
  std::string with;  // what is put at the plugin's path after loading: "", a build, "fifo"
  bool named;        // the static function's frame gets the mapped build's name
};

const swap_case k_swap_cases[] = {
    {"left_in_place", "", true},
    {"replaced_by_another_build", "other", false},
    {"replaced_by_a_fifo", "fifo", false},
};

class PluginFile : public ::testing::TestWithParam<swap_case> {};

TEST_P(PluginFile, NamesOnlyFromTheMappedFile) {
  const swap_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  ASSERT_EQ(vorn_test::elf_build_id(VORN_PLUGIN_ALPHA), "none");
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const std::string plugin = dir / "plugin.so";
  const std::string other = dir / "other.so";
  fs::copy_file(VORN_PLUGIN_ALPHA, plugin);
  fs::copy_file(VORN_PLUGIN_OMEGA, other);
  const std::string with = c.with == "other" ? other : c.with == "" ? plugin : c.with;
  // Renaming the plugin onto itself leaves it in place.
  const host_result r = run_host({{"dlswap:" + plugin + ":" + with + ":plugin_fault"}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_EQ(t.markers, 2) << r.describe();
  for (const log_line &f : t.frames) {
    EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
    EXPECT_EQ(f.message.find("omega_wrong_name"), std::string::npos) << f.text;
  }
  // The first frame in the plugin is the static function's, which faulted.
  const long entry = frame_index(t.frames, "plugin_fault");
  ASSERT_GE(entry, 1) << r.describe();
  const std::string &victim = t.frames[size_t(entry - 1)].message;
  if (c.named) {
    EXPECT_EQ(victim.rfind(plugin + "(alpha_victim", 0), 0u) << victim;
  } else {
    EXPECT_EQ(victim.rfind(plugin + "(+0x", 0), 0u) << victim;
  }
  // The frames after it are named, and every module has its line.
  EXPECT_GT(frame_index(t.frames, "host_recurse"), entry) << r.describe();
  const std::string program = fs::canonical(VORN_HOST_PATH).string();
  long program_lines = 0, plugin_lines = 0;
  for (const log_line &m : t.modules) {
    program_lines += m.message.rfind("module: " + program + " build-id ", 0) == 0;
    plugin_lines += m.message == "module: " + plugin + " build-id none";
  }
  EXPECT_EQ(program_lines, 1) << r.describe();
  EXPECT_EQ(plugin_lines, 1) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Swaps, PluginFile, ::testing::ValuesIn(k_swap_cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace
