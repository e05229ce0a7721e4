/*
 * Checks with readelf that each built program needs only the libraries its case allows: libc.so.6
 * for all, and libpthread.so.0 too for twoident. needed_of collects the NEEDED entries, and
 * sanitizer_runtime lets a sanitizer build's own run-time libraries pass.
 */
#include "program_run.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <regex>
#include <set>

namespace vorn_test {
namespace {

struct linkage_case {
  const char *program;
  std::set<std::string> allowed;
};

void PrintTo(const linkage_case &c, std::ostream *os) {
  *os << c.program << " may need";
  for (const std::string &name : c.allowed) *os << " " << name;
}

// A line such as "(NEEDED) Shared library: [libc.so.6]" adds libc.so.6; the set stays empty when
// popen fails.
std::set<std::string> needed_of(const std::string &path) {
  std::set<std::string> needed;
  // The single quotes keep a path with spaces as one word for the shell.
  std::string command = "readelf -d '" + path + "'";
  FILE *p = popen(command.c_str(), "r");
  if (!p) return needed;
  static const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::cmatch m;
    if (std::regex_search(line, m, entry)) needed.insert(m[1]);
  }
  pclose(p);
  return needed;
}

// A sanitizer build adds its own run-time libraries to every program.
bool sanitizer_runtime(const std::string &name) {
  static const std::regex runtime(R"(lib(asan|ubsan|tsan)\.so.*)");
  // An empty VORN_SANITIZE means no sanitizer build, and then no name passes as a run-time
  // library.
  return std::string(VORN_SANITIZE).size() > 0 && std::regex_match(name, runtime);
}

class LinkageTest : public ::testing::TestWithParam<linkage_case> {};

TEST_P(LinkageTest, NeedsOnlyTheSystemLibrary) {
  const linkage_case &c = GetParam();
  std::set<std::string> needed = needed_of(program_path(c.program));

  // Checked apart from the loop: an empty set, as when readelf is missing, would pass the loop.
  EXPECT_TRUE(needed.count("libc.so.6")) << "no NEEDED libc.so.6; is readelf installed?";
  for (const std::string &name : needed) {
    if (!sanitizer_runtime(name)) {
      EXPECT_TRUE(c.allowed.count(name)) << c.program << " needs " << name;
    }
  }
}

const linkage_case linkage_cases[] = {
    {"pathkind", {"libc.so.6"}},   {"fdmode", {"libc.so.6"}},
    {"readcheck", {"libc.so.6"}},  {"permflip", {"libc.so.6"}},
    {"createpair", {"libc.so.6"}}, {"orphanfile", {"libc.so.6"}},
    {"charcopy", {"libc.so.6"}},   {"twoident", {"libc.so.6", "libpthread.so.0"}},
};

INSTANTIATE_TEST_SUITE_P(Programs, LinkageTest, ::testing::ValuesIn(linkage_cases),
                         [](const auto &info) { return std::string(info.param.program); });

}  // namespace
}  // namespace vorn_test
