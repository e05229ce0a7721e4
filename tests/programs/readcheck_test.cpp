/*
 * Runs readcheck in a fresh folder and checks its two-line report: one line from a permission
 * test, one from a real open. Each parameterized case gets its own temp_dir, which SetUp fills
 * with a readable file, a write-only file owned by the unprivileged user, a folder and two
 * symbolic links. The path under test is passed relative to that folder. The set-user-ID case
 * builds its own folder, holding a copy owned by keeper.
 */
#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

namespace vorn_test {
namespace {

// name becomes the instance name in gtest, so each must be unique and made only of letters, digits
// and underscores; out is the whole expected standard output.
struct readcheck_case {
  const char *name;
  std::vector<std::string> args;
  std::string out;
  bool unprivileged = false;
};

// gtest calls this to show the parameter when a case fails.
void PrintTo(const readcheck_case &c, std::ostream *os) {
  *os << c.name << ": readcheck " << quoted(c.args) << (c.unprivileged ? " unprivileged" : "")
      << " writes " << quoted(c.out);
}

class ReadcheckTest : public ::testing::TestWithParam<readcheck_case> {
 protected:
  void SetUp() override {
    write_file(dir / "readable", "data", 0644);
    // Write-only for its owner, who is the unprivileged caller.
    write_file(dir / "writeonly", "data", 0200);
    // Under root, nobody owns the file, so its own read is refused by the 0200 mode. Without root
    // this chowns the file to the caller, which is allowed.
    ASSERT_EQ(chown((dir / "writeonly").c_str(), unprivileged_uid(), unprivileged_gid()), 0);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("readable", (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  }

  // Built before SetUp and gone after each case; others_may_search lets nobody reach the files.
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

TEST_P(ReadcheckTest, ReportsBothTests) {
  const readcheck_case &c = GetParam();
  // Without root this is never skipped: the unprivileged run is simply the caller's.
  if (c.unprivileged && !why_no_unprivileged_run().empty())
    GTEST_SKIP() << why_no_unprivileged_run();

  // cwd is the folder, so relative arguments such as "link" resolve inside it.
  run_result r = run(program_path("readcheck"),
                     {.args = c.args, .cwd = dir.path(), .unprivileged = c.unprivileged});

  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

const readcheck_case readcheck_cases[] = {
    {"ReadableFile", {"readable"}, "read access ok!\nopen for reading ok!\n"},
    {"MissingPath", {"missing"}, "access error for missing!\nopen error for missing!\n"},
    {"PercentIsNoFormat", {"50%s"}, "access error for 50%s!\nopen error for 50%s!\n"},
    {"EmptyArgument", {""}, "access error for !\nopen error for !\n"},
    {"Directory", {"d"}, "read access ok!\nopen for reading ok!\n"},
    // Both tests follow a symbolic link to what it names.
    {"LinkToReadable", {"link"}, "read access ok!\nopen for reading ok!\n"},
    {"LinkToMissing", {"dangling"}, "access error for dangling!\nopen error for dangling!\n"},
    {"NoArgument", {}, "usage: <pathname>!\n"},
    {"TwoArguments", {"readable", "readable"}, "usage: <pathname>!\n"},
    {"UnprivilegedReadable", {"readable"}, "read access ok!\nopen for reading ok!\n", true},
    {"UnprivilegedWriteOnly",
     {"writeonly"},
     "access error for writeonly!\nopen error for writeonly!\n",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadcheckTest, ::testing::ValuesIn(readcheck_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A user other than the caller, who owns both the secret and the program copy.
constexpr uid_t keeper = 4242;

// Installed set-user-ID for a user who may read what the caller may not, the
// permission test (real IDs) fails while the open (effective IDs) succeeds.
TEST(ReadcheckSetUserId, AccessFailsWhileOpenSucceeds) {
  if (!as_root())
    GTEST_SKIP() << "needs root: only root can give the program's copy to another user and run "
                    "it as a third";
  if (std::string why = why_no_unprivileged_run(); !why.empty()) GTEST_SKIP() << why;
  if (*VORN_SANITIZE)
    GTEST_SKIP() << "a set-user-ID copy cannot read the sanitizer options, and the leak "
                    "checker fails in it; the plain build runs this case";
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  // On a nosuid mount the copy would run with nobody's effective ID and the open would fail too.
  if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << dir.path() << " is on a file system mounted nosuid";

  std::string copy = dir / "readcheck";
  std::filesystem::copy_file(program_path("readcheck"), copy);
  // chown can clear a set-user-ID bit, so the mode is set afterwards.
  ASSERT_EQ(chown(copy.c_str(), keeper, keeper), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  // Only keeper may read it: nobody's real ID fails the permission test, while keeper's effective
  // ID passes the open.
  write_file(dir / "secret", "data", 0400);
  ASSERT_EQ(chown((dir / "secret").c_str(), keeper, keeper), 0);

  // spawn must run this copy in place. A copy made by runnable_by_nobody would belong to root with
  // mode 0755, without keeper or the set-user-ID bit.
  run_result r = run(copy, {.args = {"secret"}, .cwd = dir.path(), .unprivileged = true});

  EXPECT_EQ(r.out, "access error for secret!\nopen for reading ok!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
}  // namespace vorn_test
