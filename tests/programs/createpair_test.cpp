/*
 * Runs the createpair program in a fresh folder under several caller umasks, with foo and bar set
 * up beforehand, and checks what it writes and the mode and size each name leads to. Each
 * createpair_case says how make prepares the two names, how the run is made, and what found must
 * report afterwards. The cases expect foo at 0666 and bar at 0600 whatever the umask, and existing
 * files emptied with their modes kept. Unprivileged cases hand the folder or a file to the caller
 * first, and skip when why_no_unprivileged_run gives a reason.
 */
#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn_test {
namespace {

// link_to_missing is a symbolic link to "target", a name no test creates.
enum class before { nothing, file, dir, link_to_missing };

// mode applies to files and folders only.
struct existing {
  before kind = before::nothing;
  mode_t mode = 0;
  bool callers = false;  // owned by the unprivileged caller, not by the tests
};

// What a name holds afterwards: absent (mode 0), or a file of this mode and size.
struct left_behind {
  // Permission and special bits only, as found keeps st_mode & 07777.
  mode_t mode;
  // The default 0 lets a case that expects an emptied file give just the mode; -1 marks something
  // that is not a regular file.
  off_t size = 0;
};

struct createpair_case {
  const char *name;
  mode_t caller_umask;
  existing foo;
  existing bar;
  std::string out;
  left_behind foo_after;  // what "foo" leads to
  left_behind bar_after;
  // Runs the program as the unprivileged caller.
  bool unprivileged = false;
  // When false the folder becomes 0555 and is not handed to the caller, so the caller can create
  // nothing there.
  bool folder_writable = true;
};

std::ostream &operator<<(std::ostream &os, const existing &e) {
  static const char *const kinds[] = {"nothing", "file", "folder", "link to nothing"};
  os << kinds[static_cast<int>(e.kind)];
  // std::dec is restored so later numbers in the same stream print in decimal.
  if (e.kind == before::file || e.kind == before::dir) os << " " << std::oct << e.mode << std::dec;
  return os << (e.callers ? " of the caller" : "");
}

void PrintTo(const createpair_case &c, std::ostream *os) {
  *os << c.name << ": umask " << std::oct << c.caller_umask << std::dec << ", foo " << c.foo
      << ", bar " << c.bar << (c.folder_writable ? "" : ", folder read-only")
      << (c.unprivileged ? ", unprivileged" : "") << "; createpair writes " << quoted(c.out)
      << ", leaves foo " << std::oct << c.foo_after.mode << " and bar " << c.bar_after.mode
      << std::dec;
}

// A failed ASSERT here returns from make only; the test goes on.
void make(const std::string &dir, const std::string &name, const existing &e) {
  std::string path = dir + "/" + name;
  switch (e.kind) {
    case before::nothing:
      return;
    case before::file:
      write_file(path, "old contents", e.mode);
      break;
    case before::dir:
      ASSERT_EQ(mkdir(path.c_str(), e.mode), 0);
      break;
    case before::link_to_missing:
      // Returning skips the chown below, which would follow the link to its missing target.
      ASSERT_EQ(symlink("target", path.c_str()), 0);
      return;
  }
  // Handed over after creation so an unprivileged run finds the name as its own.
  if (e.callers) {
    ASSERT_EQ(chown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  }
}

// stat follows links, so for FooLinkToMissing this reports the file the program created at the
// target.
left_behind found(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) < 0) return {0, 0};
  // A 0640 file holding "old contents" gives {0640, 12}; a 0755 folder gives {0755, -1}.
  return {st.st_mode & 07777, S_ISREG(st.st_mode) ? st.st_size : -1};
}

class CreatepairTest : public ::testing::TestWithParam<createpair_case> {
 protected:
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

TEST_P(CreatepairTest, CreatesUnderTwoMasks) {
  const createpair_case &c = GetParam();
  if (c.unprivileged && !why_no_unprivileged_run().empty())
    GTEST_SKIP() << why_no_unprivileged_run();
  // Only a writable folder is handed over; a folder the caller owned could be made writable again.
  if (c.unprivileged && c.folder_writable) {
    ASSERT_EQ(chown(dir.path().c_str(), unprivileged_uid(), unprivileged_gid()), 0);
  }
  // FolderNotWritable makes neither name, so make writes nothing into the 0555 folder.
  if (!c.folder_writable) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  make(dir.path(), "foo", c.foo);
  make(dir.path(), "bar", c.bar);

  run_result r = run(program_path("createpair"), {.args = {"ignored"},
                                                  .cwd = dir.path(),
                                                  .umask = c.caller_umask,
                                                  .unprivileged = c.unprivileged});

  // Failures show only on standard output; the exit status stays 0.
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  left_behind foo = found(dir / "foo"), bar = found(dir / "bar");
  EXPECT_EQ(foo.mode, c.foo_after.mode) << std::oct << foo.mode;
  EXPECT_EQ(foo.size, c.foo_after.size);
  EXPECT_EQ(bar.mode, c.bar_after.mode) << std::oct << bar.mode;
  EXPECT_EQ(bar.size, c.bar_after.size);
}

// Umasks 022, 0 and 0777 all lead to foo 0666 and bar 0600, so the program sets its own masks. An
// existing file keeps its mode and ends with size 0. FooNotWritable keeps its 12 bytes and mode
// 0444 while bar is still made.
const createpair_case createpair_cases[] = {
    {"EmptyFolderUsualMask", 022, {}, {}, "", {0666}, {0600}},
    {"EmptyFolderNoMask", 0, {}, {}, "", {0666}, {0600}},
    {"EmptyFolderFullMask", 0777, {}, {}, "", {0666}, {0600}},
    {"ExistingFilesTruncatedModesKept",
     022,
     {before::file, 0640},
     {before::file, 0604},
     "",
     {0640},
     {0604}},
    {"FooDirectory", 022, {before::dir, 0755}, {}, "create error for foo!\n", {0755, -1}, {0600}},
    // The link is followed and its missing target created.
    {"FooLinkToMissing", 022, {before::link_to_missing}, {}, "", {0666}, {0600}},
    {"FooNotWritable",
     022,
     {before::file, 0444, true},
     {},
     "create error for foo!\n",
     {0444, 12},
     {0600},
     true},
    {"FolderNotWritable",
     022,
     {},
     {},
     "create error for foo!\ncreate error for bar!\n",
     {0},
     {0},
     true,
     false},
};

// Each instance is named by its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, CreatepairTest, ::testing::ValuesIn(createpair_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
