#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace vorn_test {
namespace {

using namespace std::chrono_literals;

enum class tempfile_is { missing, readable_by_root_only, directory, in_locked_folder };

struct quick_case {
  const char *name;
  tempfile_is setup;
  std::string out;
  bool unprivileged = false;
};

class OrphanfileQuickTest : public ::testing::TestWithParam<quick_case> {
 protected:
  temp_dir dir;
};

// Failures answer at once, without the wait.
TEST_P(OrphanfileQuickTest, FailsAtOnce) {
  const quick_case &c = GetParam();
  if (c.unprivileged && !why_no_user_switch().empty()) GTEST_SKIP() << why_no_user_switch();
  std::string tempfile = dir / "tempfile";
  switch (c.setup) {
    case tempfile_is::missing:
      break;
    case tempfile_is::readable_by_root_only:
      write_file(tempfile, "kept", 0644);
      break;
    case tempfile_is::directory:
      ASSERT_EQ(mkdir(tempfile.c_str(), 0777), 0);
      break;
    case tempfile_is::in_locked_folder:
      // Nobody may open the file but not remove names from the folder.
      write_file(tempfile, "kept", 0600);
      ASSERT_EQ(chown(tempfile.c_str(), nobody, nobody), 0);
      break;
  }

  run_result r = run(program_path("orphanfile"),
                     {.args = {"ignored"}, .cwd = dir.path(), .unprivileged = c.unprivileged}, 5s);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(exists(tempfile), c.setup != tempfile_is::missing);
}

const quick_case quick_cases[] = {
    {"Missing", tempfile_is::missing, "open error!\n"},
    {"Directory", tempfile_is::directory, "open error!\n"},
    {"NotWritableForCaller", tempfile_is::readable_by_root_only, "open error!\n", true},
    {"FolderRefusesRemoval", tempfile_is::in_locked_folder, "unlink error!\n", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OrphanfileQuickTest, ::testing::ValuesIn(quick_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each normal run waits 15 s; as separate cases they run side by side.
enum class other_name { none, hard_link, link_target };

struct normal_case {
  const char *name;
  other_name other;
};

class OrphanfileNormalTest : public ::testing::TestWithParam<normal_case> {
 protected:
  temp_dir dir;
};

TEST_P(OrphanfileNormalTest, NameGoesAtOnceFileGoesAtEnd) {
  const normal_case &c = GetParam();
  std::string tempfile = dir / "tempfile", other = dir / "other";
  switch (c.other) {
    case other_name::none:
      write_file(tempfile, "contents");
      break;
    case other_name::hard_link:
      write_file(tempfile, "contents");
      ASSERT_EQ(link(tempfile.c_str(), other.c_str()), 0);
      break;
    case other_name::link_target:
      write_file(other, "contents");
      ASSERT_EQ(symlink("other", tempfile.c_str()), 0);
      break;
  }

  child p = spawn(program_path("orphanfile"), {.cwd = dir.path()});
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (exists(tempfile) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exists(tempfile)) << "the name should go long before the end";
  EXPECT_TRUE(p.running()) << "the program should still hold the file";

  // Into a pipe the stream holds both lines until the end.
  run_result r = p.finish(60s);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "file unlinked\ndone\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(r.seconds, 14.0);
  EXPECT_FALSE(exists(tempfile));
  if (c.other == other_name::none)
    EXPECT_FALSE(exists(other));
  else
    EXPECT_EQ(read_file(other), "contents");
}

const normal_case normal_cases[] = {
    {"OnlyName", other_name::none},
    {"HardLinkKeepsContents", other_name::hard_link},
    {"SymlinkTargetKeepsName", other_name::link_target},
};

INSTANTIATE_TEST_SUITE_P(Cases, OrphanfileNormalTest, ::testing::ValuesIn(normal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
