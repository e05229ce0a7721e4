// Where the reader looks for the files a trace names: --exe for the
// program's frames whatever path the log gives, --module-path for modules
// that moved, the file with the logged build-id first, and an option that
// found nothing said.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "case_name.h"
#include "elf_build_id.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

using vorn_test::PrintTo;

// --exe applies to the program's frames, whatever path the log names.
TEST(Options, ExeWithAnotherNameAndFolder) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  std::filesystem::remove(program);
  const std::string release = dir / "release/renamed_host";
  std::filesystem::create_directories(dir / "release");
  std::filesystem::copy_file(crash_host(linkage::plain), release);
  const child_result tool = run_tool({"--json", "--exe", release, dir / "host.log"});
  const json crash = crash_of(tool);
  expect_resolved(fault_frame(crash));
  EXPECT_EQ(fault_frame(crash)["module_file"].string, release);
  EXPECT_EQ(tool.err, "");
}

struct search_case {
  const char *name;
  bool as_root;  // the module below the folder at its logged path, else by base name
};

class ModulePath : public testing::TestWithParam<search_case> {};

// A module that moved is found in a folder given with --module-path.
TEST_P(ModulePath, FindsAModuleThatMoved) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  const std::string folder = dir / "copy";
  const std::string moved = GetParam().as_root ? folder + program : folder + "/crash_host";
  std::filesystem::create_directories(std::filesystem::path(moved).parent_path());
  std::filesystem::rename(program, moved);
  const std::string empty = dir / "empty";
  std::filesystem::create_directories(empty);

  const child_result tool =
      run_tool({"--json", "--module-path", empty, "--module-path=" + folder, dir / "host.log"});
  const json crash = crash_of(tool);
  expect_resolved(fault_frame(crash));
  EXPECT_EQ(fault_frame(crash)["module_file"].string, moved);
  EXPECT_EQ(tool.err, "vorn-crash: note: --module-path " + empty +
                          " was not used: no module of a frame was found there\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModulePath,
                         testing::Values(search_case{"by_base_name", false},
                                         search_case{"under_it_as_a_root", true}),
                         testing::PrintToStringParamName());

// Where several folders hold the module, the file with the logged build-id
// is read; without module lines, the first folder's.
TEST(ModulePath, TheFileWithTheLoggedBuildIdWins) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  std::filesystem::remove(program);
  const std::string newer = dir / "newer";
  const std::string release = dir / "release";
  for (const auto &[folder, build] :
       {std::pair{newer, linkage::rebuilt}, {release, linkage::plain}}) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(crash_host(build), folder + "/crash_host");
  }
  const std::string log = dir / "host.log";
  const std::vector<std::string> args = {"--json",        "--module-path", newer,
                                         "--module-path", release,         log};
  EXPECT_EQ(fault_frame(crash_of(run_tool(args)))["module_file"].string, newer + "/crash_host");

  ASSERT_NO_FATAL_FAILURE(add_trace_lines(
      log,
      {.modules = true, .ids = {{program, vorn_test::elf_build_id(release + "/crash_host")}}}));
  const json crash = crash_of(run_tool(args));
  const json &frame = fault_frame(crash);
  EXPECT_EQ(frame["module_file"].string, release + "/crash_host");
  expect_resolved(frame);
  EXPECT_FALSE(frame["not_crashed_build"].boolean) << notes_of(frame);
}

// An option that found nothing for any frame is said, in one line.
TEST(Options, ExeNotUsedIsSaid) {
  temp_dir dir;
  const std::string log = dir / "libs.log";
  const std::string prefix = "2026-12-17 04:12:27 [pid:7][tid:7][EXCEPTION]: ";
  write_file(log, prefix + k_marker_11 + "\n" + prefix +
                      "/lib/x86_64-linux-gnu/libc.so.6(+0x891f5) [0x7f00000891f5]\n" + prefix +
                      k_marker_11 + "\n");
  const child_result tool = run_tool({"--exe", crash_host(linkage::plain), log});
  EXPECT_EQ(tool.exit_code, 0) << tool.describe();
  EXPECT_EQ(tool.err, "vorn-crash: note: --exe " + crash_host(linkage::plain) +
                          " was not used: no frame is in a program (every module is a shared "
                          "library)\n");
}

}  // namespace

namespace {

// A stripped program whose debug file sits in a folder of debug files by
// build-id, DIR/.build-id/xx/yyyy.debug: --module-path DIR finds it there.
TEST(DebugFileFolder, SearchedByBuildId) {
  if (std::string(STRIP_PATH).empty()) GTEST_SKIP() << "no strip program was found at configure time";
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  const std::string id = vorn_test::elf_build_id(program);
  ASSERT_GT(id.size(), 2u);
  const std::string debug = dir / "debug";
  const std::string debug_file = debug + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
  std::filesystem::create_directories(std::filesystem::path(debug_file).parent_path());
  std::filesystem::copy_file(program, debug_file);
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, program};
  ASSERT_EQ(run_child(strip).exit_code, 0);

  const json bare = crash_of(run_tool({"--json", dir / "host.log"}));
  EXPECT_NE(notes_of(fault_frame(bare)).find("stripped"), std::string::npos)
      << "the debug file is found only through the option";
  const child_result tool = run_tool({"--json", "--module-path", debug, dir / "host.log"});
  const json crash = crash_of(tool);
  expect_resolved(fault_frame(crash));
  EXPECT_EQ(fault_frame(crash)["module_file"].string, program);
  EXPECT_EQ(tool.err, "");
}

}  // namespace
