// Runs one of the programs as a child process under controlled conditions:
// working directory, descriptors, creation mask and user.
#ifndef VORN_TEST_PROGRAMS_PROGRAM_RUN_H
#define VORN_TEST_PROGRAMS_PROGRAM_RUN_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "text_file.h"

namespace vorn_test {

// Path of a built program, in the build's bin folder.
std::string program_path(const std::string &name);

struct spawn_options {
  std::vector<std::string> args{};  // after the program name
  std::string cwd{};                // empty: the test's own
  std::string stdin_path = "/dev/null";
  bool capture_stdout = true;  // otherwise standard output is /dev/null
  // Descriptors to hand over: {number in the child, open descriptor here}.
  // Applied after the standard streams, so they may replace them.
  std::vector<std::pair<int, int>> fds{};
  std::optional<mode_t> umask{};
  // Run without privilege: as user nobody when the tests run as root, as
  // the caller otherwise.
  bool unprivileged = false;
  // Runs in the child just before the program starts; it reports a
  // failure by returning false with errno set.
  std::function<bool()> before_exec{};
};

// How a program ended and what it wrote (exit_code is -1 unless it exited).
using run_result = child_ending;

// The program started in the suite's one child runner; a program still
// running after `deadline` is killed.
child_process spawn(const std::string &program, const spawn_options &options,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60));
run_result run(const std::string &program, const spawn_options &options,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The unprivileged user the tests switch to when they run as root.
constexpr uid_t nobody = 65534;

bool as_root();
// Who an unprivileged run runs as: nobody under root, the caller otherwise.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Why an unprivileged run cannot happen here, or empty when it can.
std::string why_no_unprivileged_run();

// A file of these bytes with exactly this mode, whatever the umask; a
// failure ends the test run, as every case depends on its files.
void write_file(const std::string &path, const std::string &bytes, mode_t mode);
// Permission and set-ID bits of a path, not following a final symbolic link.
mode_t mode_bits(const std::string &path);
bool exists(const std::string &path);

// Quoted, with control and non-ASCII bytes escaped: for parameter printers.
std::string quoted(const std::string &bytes);
std::string quoted(const std::vector<std::string> &args);

}  // namespace vorn_test

#endif  // VORN_TEST_PROGRAMS_PROGRAM_RUN_H
