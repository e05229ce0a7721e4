// A program run as a child process for a test: its signals reset, its
// output collected, and a deadline after which it is killed, since a hang
// is a failure and never a wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn_test {

struct child_command {
  std::vector<std::string> argv;  // argv[0] first
  std::string program;            // the file executed; empty: argv[0]
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string cwd;                // empty: the test's own
  std::string input_file;         // standard input; empty: /dev/null
  long address_space_mb = 0;      // a ceiling on its address space; 0: none
};

struct child_ending {
  bool timed_out = false;
  int exit_code = -1;   // -1 unless it exited
  int term_signal = 0;  // the signal that killed it, 0 if none
  std::string out;      // standard output
  std::string err;      // standard error
  double seconds = 0;   // from the start to the end of the process
};

// The test's own environment with changes: "NAME=value" sets, "NAME" unsets.
std::vector<std::string> environment_with(const std::vector<std::string> &changes);

// A started child; killed and reaped if it is still there when this goes.
class child_process {
 public:
  using clock = std::chrono::steady_clock;

  child_process(const child_command &command, std::chrono::milliseconds deadline);
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;
  ~child_process();

  pid_t pid() const { return pid_; }
  // Waits, within the deadline, until standard output holds text.
  bool wait_for_output(const std::string &text);
  // Reads both outputs to their end and waits for the exit, within the
  // deadline; on_output sees standard output so far after each read.
  child_ending finish(const std::function<void(const std::string &out)> &on_output = {});

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool finished_ = false;
  clock::time_point start_, deadline_;
  std::string out_so_far_;
};

// A fresh directory under the system's temporary folder, removed with all
// it holds.
class temp_dir {
 public:
  explicit temp_dir(const std::string &prefix = "vorn-test");
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir();
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vorn_test
