#include "program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vorn_test {
namespace {

// A descriptor the case hands to the program: its number there, the file
// behind it (relative names are in the case's folder) and the open flags.
struct handed_fd {
  int number;
  std::string path;
  int flags;
};

struct fdmode_case {
  const char *name;
  std::vector<std::string> args;
  std::vector<handed_fd> fds;
  // Standard output, or the whole file when standard output itself is
  // redirected into it.
  std::string out;
  // That file and what it held before the run.
  std::string out_file = "";
  std::string out_file_before = "";
};

void PrintTo(const fdmode_case &c, std::ostream *os) {
  *os << c.name << ": fdmode " << quoted(c.args);
  for (const handed_fd &h : c.fds)
    *os << ", descriptor " << h.number << " on " << h.path << " (flags " << std::showbase
        << std::oct << h.flags << std::dec << std::noshowbase << ")";
  *os << " writes " << quoted(c.out);
}

class FdmodeTest : public ::testing::TestWithParam<fdmode_case> {
 protected:
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

TEST_P(FdmodeTest, ReportsTheAccessMode) {
  const fdmode_case &c = GetParam();
  write_file(dir / "in", "input\n", 0644);
  if (!c.out_file.empty()) write_file(dir / c.out_file, c.out_file_before, 0644);

  spawn_options o{.args = c.args, .cwd = dir.path()};
  std::vector<int> opened;
  for (const handed_fd &h : c.fds) {
    std::string path = h.path[0] == '/' ? h.path : dir / h.path;
    int fd = open(path.c_str(), h.flags, 0644);
    ASSERT_GE(fd, 0) << path;
    opened.push_back(fd);
    o.fds.push_back({h.number, fd});
  }
  run_result r = run(program_path("fdmode"), o);
  for (int fd : opened) close(fd);

  std::string out = c.out_file.empty() ? r.out : read_file(dir / c.out_file);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

const fdmode_case fdmode_cases[] = {
    {"NoArgument", {}, {}, "usage: a.out <descriptor#>!\n"},
    {"TwoArguments", {"0", "1"}, {}, "usage: a.out <descriptor#>!\n"},
    {"StdinFromFile", {"0"}, {{0, "in", O_RDONLY}}, "read only!\n"},
    {"StdoutTruncating",
     {"1"},
     {{1, "out", O_WRONLY | O_TRUNC}},
     "write only!\n",
     "out",
     "stale contents\n"},
    {"StdoutAppending",
     {"1"},
     {{1, "out", O_WRONLY | O_APPEND}},
     "earlier\nwrite only!\n",
     "out",
     "earlier\n"},
    {"ReadWriteFive", {"5"}, {{5, "in", O_RDWR}}, "read write!\n"},
    {"AccessModeThree", {"4"}, {{4, "/dev/null", 3}}, "unknown access mode!\n"},
    {"ClosedSeven", {"7"}, {}, "fcntl error for 7!\n"},
    {"MinusOne", {"-1"}, {}, "fcntl error for -1!\n"},
    // Conversion stops at the first non-digit; no digits at all means 0.
    {"LettersMeanZero", {"abc"}, {{0, "in", O_RDWR}}, "read write!\n"},
    {"EmptyMeansZero", {""}, {{0, "in", O_RDWR}}, "read write!\n"},
    {"TwoX", {"2x"}, {{2, "in", O_RDWR}}, "read write!\n"},
    {"TwelveAbcShowsTheNumber", {"12abc"}, {}, "fcntl error for 12!\n"},
    {"BlanksAndSign", {" \t+5"}, {{5, "in", O_RDWR}}, "read write!\n"},
    {"SignAlone", {"-"}, {{0, "in", O_RDWR}}, "read write!\n"},
    {"LargestInt", {"2147483647"}, {}, "fcntl error for 2147483647!\n"},
    // Beyond int the number saturates rather than wrapping onto a small,
    // possibly open descriptor: 4294967296 would otherwise become 0.
    {"BeyondIntSaturates", {"4294967296"}, {{0, "in", O_RDWR}}, "fcntl error for 2147483647!\n"},
    {"BelowIntSaturates", {"-99999999999999999999"}, {}, "fcntl error for -2147483648!\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FdmodeTest, ::testing::ValuesIn(fdmode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
