/*
 * Runs pathkind on paths in a folder that SetUp fills with one name of each type it can make. It
 * checks the single line written for each argument, either "name: kind" or "name: lstat error!". A
 * symbolic link is reported as a link, not by its missing target. The block device case is skipped
 * when the device cannot be made.
 */
#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorn_test {
namespace {

struct pathkind_case {
  const char *name;
  std::vector<std::string> args;
  std::string out;
};

void PrintTo(const pathkind_case &c, std::ostream *os) {
  *os << c.name << ": pathkind " << quoted(c.args) << " writes " << quoted(c.out);
}

// Every file type the tests can make inside a fresh folder.
class PathkindTest : public ::testing::TestWithParam<pathkind_case> {
 protected:
  void SetUp() override {
    write_file(dir / "f", "x", 0644);
    // A file whose name looks like an option.
    write_file(dir / "-n", "", 0644);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
    // A link to nothing, so only a call that does not follow links can tell its type.
    ASSERT_EQ(symlink("missing", (dir / "l").c_str()), 0);
    make_socket(dir / "s");
    // A block device's type bits include a directory's and a character
    // device's; only root may make one.
    have_block = mknod((dir / "b").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
  }

  // Binding creates the socket's file, which stays after close. addr{} zero-fills, so the copied
  // path needs no terminator; ASSERT_LT leaves room for one.
  void make_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
  }

  temp_dir dir{"vorn-programs", folder_access::others_may_search};
  bool have_block = false;
};

TEST_P(PathkindTest, WritesOneLinePerArgument) {
  const pathkind_case &c = GetParam();
  // Only cases that name "b" depend on the block device.
  bool wants_block = std::find(c.args.begin(), c.args.end(), "b") != c.args.end();
  if (wants_block && !have_block) GTEST_SKIP() << "making a block device needs root";

  run_result r = run(program_path("pathkind"), {.args = c.args, .cwd = dir.path()});

  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

// An error for one argument does not stop the next, as in MissingThenValid and
// ComponentNotADirectory, where "f/x" fails because "f" is a file. Names are printed as given, so
// "100%d" stays as it is.
const pathkind_case pathkind_cases[] = {
    {"NoArguments", {}, ""},
    {"Root", {"/"}, "/: directory\n"},
    {"DevNull", {"/dev/null"}, "/dev/null: character special\n"},
    {"Regular", {"f"}, "f: regular\n"},
    {"Directory", {"d"}, "d: directory\n"},
    {"BlockDevice", {"b"}, "b: block special\n"},
    {"Fifo", {"p"}, "p: fifo\n"},
    {"Socket", {"s"}, "s: socket\n"},
    {"SymlinkToMissing", {"l"}, "l: symbolic link\n"},
    {"MissingThenValid", {"m", "f"}, "m: lstat error!\nf: regular\n"},
    {"EmptyArgument", {""}, ": lstat error!\n"},
    {"PercentIsNoFormat", {"100%d"}, "100%d: lstat error!\n"},
    {"DashIsAPath", {"-n"}, "-n: regular\n"},
    {"SamePathTwice", {"p", "p"}, "p: fifo\np: fifo\n"},
    {"ComponentNotADirectory", {"f/x", "d"}, "f/x: lstat error!\nd: directory\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PathkindTest, ::testing::ValuesIn(pathkind_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
