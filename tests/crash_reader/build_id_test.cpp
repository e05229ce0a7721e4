// Whether the files at hand are the build that crashed: the build-ids the
// trace logs after its closing marker against the files' own, and, in a log
// without them, the logged symbols against the program's.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "elf_build_id.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

bool in_c_library(const json &frame) {
  return frame["module"].string.find("libc.so") != std::string::npos;
}

// The program replaced by another build, given a time before the crash, as
// a package install or "cp -p" leaves it.
void replace_with(const std::string &program, linkage build) {
  std::filesystem::copy_file(crash_host(build), program,
                             std::filesystem::copy_options::overwrite_existing);
  set_mtime(program, 978307200);  // 2001
}

TEST(BuildId, RebuiltProgramWithAnOlderTimeIsNotTheCrashedBuild) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  const std::string crashed_id = vorn_test::elf_build_id(program);
  ASSERT_NE(crashed_id, "none");
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(dir / "host.log", {.modules = true}));
  replace_with(program, linkage::rebuilt);
  ASSERT_NE(vorn_test::elf_build_id(program), crashed_id);

  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  EXPECT_TRUE(frame["not_crashed_build"].boolean) << notes_of(frame);
  EXPECT_NE(notes_of(frame).find("not the crashed build: the trace logged build-id " + crashed_id),
            std::string::npos)
      << notes_of(frame);
  bool saw_c_library = false;
  for (const json &f : crash["frames"].items) {
    if (!in_c_library(f)) continue;
    saw_c_library = true;
    EXPECT_FALSE(f["not_crashed_build"].boolean) << f["logged"].string << ": " << notes_of(f);
  }
  EXPECT_TRUE(saw_c_library);
  size_t listed = 0;
  for (const json &m : crash["modules"].items) {
    if (m["module"].string != program) continue;
    EXPECT_EQ(m["build_id"].string, crashed_id);
    ++listed;
  }
  EXPECT_EQ(listed, 1u) << "the program's module line";
  const child_result text = run_tool({dir / "host.log"});
  EXPECT_NE(text.out.find("! not the crashed build"), std::string::npos) << text.out;
}

// A file with the logged build-id is the crashed build, whenever it was copied.
TEST(BuildId, SameBuildCopiedAfterTheCrashIsTrusted) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(dir / "host.log", {.modules = true}));
  set_mtime(program, time(nullptr) + 3600);
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  expect_resolved(frame);
  EXPECT_FALSE(frame["not_crashed_build"].boolean);
  EXPECT_EQ(notes_of(frame), "");
}

// A module logged with no build-id and a file that has one: not the same build.
TEST(BuildId, LoggedNoneAgainstAFileWithOne) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  ASSERT_NO_FATAL_FAILURE(
      add_trace_lines(dir / "host.log", {.modules = true, .ids = {{program, "none"}}}));
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  EXPECT_TRUE(frame["not_crashed_build"].boolean);
  EXPECT_NE(notes_of(frame).find("logged build-id none"), std::string::npos) << notes_of(frame);
}

// Without module lines, a symbol the log names must be where the trace put it.
TEST(BuildId, OlderLogChecksTheLoggedSymbols) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::rdynamic);
  const std::string log = dir / "host.log";
  const json before = crash_of(run_tool({"--json", log}));
  ASSERT_FALSE(fault_frame(before)["symbol"].is_null()) << "the frame is logged by its symbol";
  EXPECT_FALSE(fault_frame(before)["not_crashed_build"].boolean);
  EXPECT_EQ(notes_of(fault_frame(before)), "");

  replace_with(program, linkage::rebuilt_rdynamic);
  const json after = crash_of(run_tool({"--json", log}));
  const json &frame = fault_frame(after);
  EXPECT_TRUE(frame["not_crashed_build"].boolean) << notes_of(frame);
  EXPECT_NE(notes_of(frame).find("not the crashed build: write_null()+0x"), std::string::npos)
      << notes_of(frame);
}

}  // namespace
