// What the tests of vorn-run share: the programs under test, vorn-run run
// as a child with a deadline, and what it left read back.
#ifndef VORN_TEST_RUN_SUPPORT_H
#define VORN_TEST_RUN_SUPPORT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_ending_text.h"
#include "child_process.h"
#include "text_file.h"

namespace vorn_run_test {

using namespace std::chrono_literals;
using vorn_test::child_ending;
using vorn_test::child_process;
using vorn_test::describe;
using vorn_test::read_file;
using vorn_test::temp_dir;
using vorn_test::write_file;

// Python and the crash reader's reading of its debug information take
// seconds on a loaded machine; a hang still fails.
inline constexpr auto k_deadline = 60s;

inline const std::string k_run = VORN_RUN_PATH;
inline const std::string k_crash = VORN_CRASH_PATH;
inline const std::string k_preload = VORN_PRELOAD_PATH;
inline const std::string k_fixture = RUN_FIXTURE_PATH;
inline const std::string k_fixture_static = RUN_FIXTURE_STATIC_PATH;

inline std::string output_of(const std::string &command, int &status) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  status = pclose(p);
  return out;
}

// "run_fixture.c:N" for the line marked "crash-line: NAME" in the fixture.
inline std::string fault_place(const std::string &name) {
  std::ifstream in(RUN_FIXTURE_SOURCE);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find("crash-line: " + name) != std::string::npos) {
      return "run_fixture.c:" + std::to_string(n);
    }
  }
  ADD_FAILURE() << "no crash-line " << name << " in " << RUN_FIXTURE_SOURCE;
  return "<none>";
}

// The test's environment without a layer of its own, plus changes.
inline std::vector<std::string> env_with(std::vector<std::string> changes) {
  changes.insert(changes.begin(), {"VORN_LOG", "LD_PRELOAD"});
  return vorn_test::environment_with(changes);
}

struct run_call {
  std::vector<std::string> argv;  // argv[0] first, an absolute path
  std::vector<std::string> env{};
  std::string input{};  // standard input's text
};

inline child_ending run(const temp_dir &dir, const run_call &call) {
  vorn_test::child_command c;
  c.argv = call.argv;
  c.env = env_with(call.env);
  if (!call.input.empty()) {
    c.input_file = dir / "input";
    write_file(c.input_file, call.input);
  }
  child_process p(c, k_deadline);
  return p.finish();
}

// The status as a shell shows it: vorn-run gives a signal death as 128 + the signal.
inline int shell_status(const child_ending &e) {
  return e.term_signal != 0 ? 128 + e.term_signal : e.exit_code;
}

// vorn-run with a log in dir, then the command.
inline std::vector<std::string> with_log(const temp_dir &dir, std::vector<std::string> command) {
  command.insert(command.begin(), {k_run, "--log", dir / "run.log"});
  return command;
}

// The crashes vorn-crash lists in a log.
inline std::vector<std::string> listed(const std::string &log) {
  vorn_test::child_command c;
  c.argv = {k_crash, "--list", log};
  c.env = env_with({});
  child_process p(c, k_deadline);
  const child_ending e = p.finish();
  std::vector<std::string> lines;
  std::istringstream in(e.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first file called name on PATH; empty when there is none.
inline std::string on_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::istringstream in(path != nullptr ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

}  // namespace vorn_run_test

#endif  // VORN_TEST_RUN_SUPPORT_H
