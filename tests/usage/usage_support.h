// What the tests of a newcomer's first steps share: the source and build
// folders, a command run as a child with a deadline, and vorn.sh's package
// lists.
#ifndef VORN_TEST_USAGE_SUPPORT_H
#define VORN_TEST_USAGE_SUPPORT_H

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_ending_text.h"
#include "child_process.h"
#include "text_file.h"

namespace vorn_usage_test {

using namespace std::chrono_literals;
using vorn_test::child_ending;
using vorn_test::child_process;
using vorn_test::describe;
using vorn_test::read_file;

inline const std::string k_source = VORN_SOURCE_DIR;
inline const std::string k_build = VORN_BUILD_DIR;

inline child_ending run(const std::vector<std::string> &argv, std::chrono::milliseconds deadline,
                        const std::vector<std::string> &env = {}) {
  child_process child({.argv = argv, .env = vorn_test::environment_with(env)}, deadline);
  return child.finish();
}

// A command in a shell, for the checks that the tests' machine can do what
// a case needs.
inline bool shell_succeeds(const std::string &command) {
  return run({"/bin/sh", "-c", command + " >/dev/null 2>&1"}, 10s).exit_code == 0;
}

// The packages of vorn.sh's lists whose names match `lists` (build, test).
inline std::vector<std::string> packages_vorn_sh_installs(const std::string &lists = "\\w+") {
  const std::string script = read_file(k_source + "/vorn.sh");
  const std::regex list("(^|\n)" + lists + R"(_packages=\(([^)]*)\))");
  std::vector<std::string> names;
  for (std::sregex_iterator it(script.begin(), script.end(), list), end; it != end; ++it) {
    std::istringstream words((*it)[2].str());
    for (std::string name; words >> name;) names.push_back(name);
  }
  return names;
}

}  // namespace vorn_usage_test

#endif  // VORN_TEST_USAGE_SUPPORT_H
