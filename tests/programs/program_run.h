// Runs one of the programs as a child process under controlled conditions:
// working directory, descriptors, creation mask and user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

struct run_result {
  std::string out;
  std::string err;     // standard error, always captured
  int exit_code = -1;  // -1 unless the child exited normally
  bool timed_out = false;
  double seconds = 0;  // from start until exit
};

// A started child; killed and reaped if still running when it goes away.
class child {
 public:
  child(pid_t pid, int out, int err);
  child(const child &) = delete;
  child &operator=(const child &) = delete;
  ~child();

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return start_; }
  bool running();  // reaps the child once it has ended
  // Reads standard output and error to their ends and waits for the exit.
  run_result finish(std::chrono::milliseconds timeout);
  // What the child has written to standard error so far.
  std::string err_so_far();

 private:
  pid_t pid_;
  int out_;
  int err_;
  std::string err_text_;
  bool reaped_ = false;
  int status_ = 0;  // once reaped
  std::chrono::steady_clock::time_point start_;
};

child spawn(const std::string &program, const spawn_options &options);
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

// A fresh directory that others may search, removed with all it holds.
class temp_dir {
 public:
  temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir();

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
std::string read_file(const std::string &path);
// Permission and set-ID bits of a path, not following a final symbolic link.
mode_t mode_bits(const std::string &path);
bool exists(const std::string &path);

// Quoted, with control and non-ASCII bytes escaped: for parameter printers.
std::string quoted(const std::string &bytes);
std::string quoted(const std::vector<std::string> &args);

}  // namespace vorn_test
