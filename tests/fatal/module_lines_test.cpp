// The module lines after the trace: one per module its frames name, with the
// build-id of the build that ran, "none" for a module without one, and the
// build that ran even when a newer one replaced it on disk. Each case is a
// real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "crash_checks.h"
#include "elf_build_id.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

// The modules of the frames, as the frames spell them, in order of first appearance.
std::vector<std::string> frame_modules(const std::vector<log_line> &frames) {
  std::vector<std::string> modules;
  for (const log_line &f : frames) {
    const size_t open = f.message.find('(');
    if (open == std::string::npos) continue;
    const std::string path = f.message.substr(0, open);
    if (std::find(modules.begin(), modules.end(), path) == modules.end()) modules.push_back(path);
  }
  return modules;
}

TEST(ModuleLines, OnePerModuleOfTheTraceWithItsBuildId) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  const std::vector<std::string> expected = frame_modules(t.frames);
  ASSERT_GE(expected.size(), 3u) << "the host, the layer and the C library";
  ASSERT_EQ(t.modules.size(), expected.size()) << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  const std::regex line(R"(module: (.*) build-id ([0-9a-f]+|none))");
  for (size_t i = 0; i < expected.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t.modules[i].message, m, line)) << t.modules[i].text;
    EXPECT_EQ(m[1].str(), expected[i]);
    EXPECT_EQ(m[2].str(), vorn_test::elf_build_id(expected[i])) << expected[i];
  }
}

// A module without a build-id note says so.
TEST(ModuleLines, AModuleWithoutABuildIdSaysNone) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const std::string library = VORN_NO_BUILD_ID_LIBRARY;
  ASSERT_EQ(vorn_test::elf_build_id(library), "none");
  const host_result r = run_host({{"dlcall:" + library + ":no_build_id_fault"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  EXPECT_TRUE(names(t.frames, "no_build_id_fault")) << r.describe();
  const std::vector<std::string> expected = frame_modules(t.frames);
  ASSERT_EQ(t.modules.size(), expected.size()) << r.describe();
  long found = 0;
  for (const log_line &m : t.modules) {
    found += m.message == "module: " + library + " build-id none";
  }
  EXPECT_EQ(found, 1) << r.describe();
}

// The program is replaced on disk while it runs, as a redeploy does: the
// module line names the build that ran, read from the mapped program.
TEST(ModuleLines, ABuildReplacedOnDiskIsNotTheOneNamed) {
  temp_dir dir;
  const std::string program = dir / "host";
  std::filesystem::copy_file(VORN_HOST_PATH, program);
  size_t desc = 0;
  const std::string ran = vorn_test::elf_build_id(program, &desc);
  ASSERT_NE(ran, "none");
  // The newer build: the same program with another build-id.
  const std::string newer = dir / "host.new";
  std::filesystem::copy_file(VORN_HOST_PATH, newer);
  std::filesystem::permissions(newer, std::filesystem::perms::owner_all);
  {
    std::fstream f(newer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(desc));
    const char first = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(desc));
    f.put(static_cast<char>(first ^ 0xff));
  }
  const std::string replaced = vorn_test::elf_build_id(newer);
  ASSERT_NE(replaced, ran);

  const std::string log_path = dir / "host.log";
  host_options o{{"wait"}, log_path};
  o.program = program;
  host_process p(o);
  ASSERT_TRUE(p.wait_for("waiting\n"));
  std::filesystem::rename(newer, program);
  ASSERT_EQ(vorn_test::elf_build_id(program), replaced);
  kill(p.pid(), SIGTERM);
  const host_result r = p.finish();
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  expect_trace(r, log, t, SIGTERM);
  bool named = false;
  for (const log_line &m : t.modules) {
    if (m.message.rfind("module: " + program + " ", 0) != 0) continue;
    named = true;
    EXPECT_EQ(m.message, "module: " + program + " build-id " + ran);
  }
  EXPECT_TRUE(named) << r.describe();
}

}  // namespace
