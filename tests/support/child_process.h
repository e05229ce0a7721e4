// A program run as a child process for a test: its signals reset, its
// output collected, and a deadline after which it is killed, since a hang
// is a failure and never a wait.
#ifndef VORN_TEST_SUPPORT_CHILD_PROCESS_H
#define VORN_TEST_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test {

// The child gets the standard streams and the descriptors in `fds`, no
// other; every signal at its default action and none blocked, whatever the
// test runner left behind.
struct child_command {
  std::vector<std::string> argv{};  // argv[0] first
  std::string program{};            // the file executed; empty: argv[0]
  std::vector<std::string> env{};   // the whole environment, "NAME=value"
  std::string cwd{};                // empty: the test's own
  std::string input_file{};         // standard input; empty: /dev/null
  long address_space_mb = 0;        // a ceiling on its address space; 0: none
  bool capture_stdout = true;       // otherwise standard output is /dev/null
  // Descriptors to hand over: {number in the child, open descriptor here},
  // applied after the standard streams, so they may replace them.
  std::vector<std::pair<int, int>> fds{};
  std::optional<mode_t> umask{};
  // Run as this user and group, without supplementary groups (needs root).
  std::optional<std::pair<uid_t, gid_t>> run_as{};
  // Runs in the child just before exec; reports a failure by returning
  // false with errno set.
  std::function<bool()> before_exec{};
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
  // A fork of the test itself that runs body instead of a program, for a
  // case that needs a fresh process; it ends by exit with what body
  // returns, so the normal end of a process is part of what is tested.
  // Signals stay as the test has them.
  child_process(const std::function<int()> &body, std::chrono::milliseconds deadline);
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;
  ~child_process();

  pid_t pid() const { return pid_; }
  clock::time_point started() const { return start_; }
  // Whether it still runs; reaps it once it has ended.
  bool running();
  // Waits, within the deadline, until standard output holds text.
  bool wait_for_output(const std::string &text);
  // What it has written to standard error so far, without waiting.
  const std::string &err_so_far();
  // Reads both outputs to their end and waits for the exit, within the
  // deadline; on_output sees standard output so far after each read.
  child_ending finish(const std::function<void(const std::string &out)> &on_output = {});
  // The same with the deadline moved to `timeout` from now.
  child_ending finish_within(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool finished_ = false;
  bool reaped_ = false;
  int status_ = 0;  // once reaped
  clock::time_point start_, deadline_;
  std::string out_so_far_, err_so_far_;

  // Makes the child's standard streams, asks `prepare` for what the child
  // runs with them (it never returns), and forks.
  void start(const child_command &command, std::chrono::milliseconds deadline,
             const std::function<std::function<void()>(int in, int out, int err)> &prepare);
};

// Who may look into a scratch folder besides its owner.
enum class folder_access { owner_only, others_may_search };

// A fresh directory under the system's temporary folder, removed with all
// it holds (whatever mode a case left it in).
class temp_dir {
 public:
  explicit temp_dir(const std::string &prefix = "vorn-test",
                    folder_access access = folder_access::owner_only);
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir();
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  std::string file(const std::string &name) const { return *this / name; }

 private:
  std::string path_;
};

}  // namespace vorn_test

#endif  // VORN_TEST_SUPPORT_CHILD_PROCESS_H
