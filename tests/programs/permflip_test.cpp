/*
 * Runs permflip twice in a folder where foo and bar are prepared as files, a folder, links or
 * nothing. It checks the output, the modes foo and bar lead to, and that foo stays a link when it
 * was one. The expected modes show both changes: foo loses group execute and gains set-group-ID
 * with its other bits kept, and bar becomes 0644 whatever it was. The second run must write the
 * same and leave the same modes.
 */
#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn_test {
namespace {

enum class made { nothing, file, dir, link, dangling_link };

// What stands under one of the two names before the run. A link points at
// "target", a file of the given mode and owner.
struct node {
  made kind = made::nothing;
  mode_t mode = 0;
  // 0 means no chown; the group is always set to 0.
  uid_t owner = 0;
};

struct permflip_case {
  const char *name;
  node foo;
  node bar;
  std::string out;
  mode_t foo_after;  // mode of what "foo" leads to; 0 when it leads nowhere
  mode_t bar_after;
  bool unprivileged = false;  // run as nobody, among files of other owners
};

std::ostream &operator<<(std::ostream &os, const node &n) {
  static const char *const kinds[] = {"nothing", "file", "folder", "link", "dangling link"};
  os << kinds[static_cast<int>(n.kind)];
  if (n.kind != made::nothing && n.kind != made::dangling_link)
    os << " " << std::oct << n.mode << std::dec;
  if (n.owner != 0) os << " of user " << n.owner;
  return os;
}

void PrintTo(const permflip_case &c, std::ostream *os) {
  *os << c.name << ": foo " << c.foo << ", bar " << c.bar << (c.unprivileged ? ", as nobody" : "")
      << "; permflip writes " << quoted(c.out) << ", leaves foo " << std::oct << c.foo_after
      << " and bar " << c.bar_after << std::dec;
}

// made_path is what chown and chmod act on: the file itself, or "target" for a link.
void make(const std::string &dir, const std::string &name, const node &n) {
  std::string path = dir + "/" + name;
  std::string made_path = path;
  switch (n.kind) {
    case made::nothing:
      return;
    case made::file:
      write_file(path, "contents", n.mode);
      break;
    case made::dir:
      // chmod below sets the exact mode, which the umask could have cut from mkdir's mode.
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case made::link:
      made_path = dir + "/target";
      write_file(made_path, "contents", n.mode);
      ASSERT_EQ(symlink("target", path.c_str()), 0);
      break;
    case made::dangling_link:
      ASSERT_EQ(symlink("target", path.c_str()), 0);
      // A dangling link has no target to chown or chmod.
      return;
  }
  // A change of owner clears the set-ID bits, so the mode comes last.
  if (n.owner != 0) {
    ASSERT_EQ(chown(made_path.c_str(), n.owner, 0), 0);
  }
  ASSERT_EQ(chmod(made_path.c_str(), n.mode), 0);
}

// Follows links; 0 when nothing is reached, as for a dangling link.
mode_t followed_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) < 0 ? 0 : st.st_mode & 07777;
}

// lstat does not follow, so this sees the link itself.
bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class PermflipTest : public ::testing::TestWithParam<permflip_case> {
 protected:
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

TEST_P(PermflipTest, ChangesTheTwoModes) {
  const permflip_case &c = GetParam();
  // Both checks are needed: making files of another owner and running as nobody.
  if (c.unprivileged && !as_root())
    GTEST_SKIP() << "needs root: only root can make files of another owner and run as nobody";
  if (c.unprivileged && !why_no_unprivileged_run().empty())
    GTEST_SKIP() << why_no_unprivileged_run();
  make(dir.path(), "foo", c.foo);
  make(dir.path(), "bar", c.bar);

  // A second run must find nothing left to change.
  for (int pass = 1; pass <= 2; pass++) {
    // Failures name the run, so a fault only on the second run shows as such.
    SCOPED_TRACE("run " + std::to_string(pass));
    run_result r = run(program_path("permflip"),
                       {.args = {"ignored"}, .cwd = dir.path(), .unprivileged = c.unprivileged});

    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(followed_mode(dir / "foo"), c.foo_after) << std::oct << followed_mode(dir / "foo");
    EXPECT_EQ(followed_mode(dir / "bar"), c.bar_after) << std::oct << followed_mode(dir / "bar");
    // permflip must change the target and leave foo a link.
    bool linked = c.foo.kind == made::link || c.foo.kind == made::dangling_link;
    EXPECT_EQ(is_link(dir / "foo"), linked);
  }
}

// Worked modes: 0775 loses 010 and gains 02000, giving 02765; 0666 has no group execute and gives
// 02666; 05775 gives 07765; a 0755 folder gives 02745. A missing foo yields only "stat error for
// foo!", and bar is still handled. In FooOfAnotherOwner, nobody cannot chmod root's foo, so it
// stays 0775 while nobody's bar becomes 0644.
const permflip_case permflip_cases[] = {
    {"UsualModes", {made::file, 0775}, {made::file, 0777}, "", 02765, 0644},
    {"ReadWriteForAll", {made::file, 0666}, {made::file, 04755}, "", 02666, 0644},
    {"OtherSpecialBitsKept", {made::file, 05775}, {made::file, 01600}, "", 07765, 0644},
    {"NeitherPresent", {}, {}, "stat error for foo!\nchmod error for bar!\n", 0, 0},
    {"OnlyBarMissing", {made::file, 0775}, {}, "chmod error for bar!\n", 02765, 0},
    {"OnlyFooMissing", {}, {made::file, 0600}, "stat error for foo!\n", 0, 0644},
    {"FooLinkChangesTarget", {made::link, 0775}, {made::file, 0600}, "", 02765, 0644},
    {"FooDanglingLink",
     {made::dangling_link},
     {made::file, 0600},
     "stat error for foo!\n",
     0,
     0644},
    {"FooDirectory", {made::dir, 0755}, {made::file, 0600}, "", 02745, 0644},
    {"FooOfAnotherOwner",
     {made::file, 0775, 0},
     {made::file, 0600, nobody},
     "chmod error for foo!\n",
     0775,
     0644,
     true},
    // Not in the group of "foo": the system drops set-group-ID silently.
    {"NotInFoosGroup",
     {made::file, 0775, nobody},
     {made::file, 0600, nobody},
     "",
     0765,
     0644,
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PermflipTest, ::testing::ValuesIn(permflip_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
