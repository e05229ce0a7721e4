// Runs the example host as a child process, one process per case, and reads
// back what it left: its output, its end, and its log.
#ifndef VORN_TEST_FATAL_HOST_RUN_H
#define VORN_TEST_FATAL_HOST_RUN_H

#include <signal.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame_shape.h"

namespace vorn_fatal_test {

using vorn_test::looks_like_frame;

// A hang is a failure: the child is killed after this long. A sanitized
// host runs several times slower, and a small machine runs many at once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_deadline_ms = 30000;
#else
constexpr int k_deadline_ms = 10000;
#endif

struct host_options {
  std::vector<std::string> args;
  std::optional<std::string> log_path;  // VORN_LOG; unset when empty
  // Sent to the whole process once its output holds "waiting\n"; 0: none.
  int signal_when_waiting = 0;
  std::vector<std::string> env{};  // more of the environment, "NAME=value"
  int deadline_ms = k_deadline_ms;
  std::string program = VORN_HOST_PATH;
  // Runs in the child just before exec (a filter of system calls, say).
  std::function<bool()> before_exec{};
};

// How the host ended and what it wrote, with the deadline it had.
struct host_result : vorn_test::child_ending {
  int deadline_ms = k_deadline_ms;
  std::string describe() const;
};

// A host started and not yet waited for, for a test that acts on it while it
// runs; killed and reaped by finish.
class host_process {
 public:
  explicit host_process(const host_options &options);
  pid_t pid() const { return child_.pid(); }
  // Waits, within the deadline, until standard output holds text.
  bool wait_for(const std::string &text) { return child_.wait_for_output(text); }
  // Reads the output to its end and waits for the exit, within the deadline.
  host_result finish();

 private:
  host_options options_;
  vorn_test::child_process child_;
};

host_result run_host(const host_options &options);

// A callback gets 10 s of its own; a stuck one, or two slow ones, and the
// trace need longer than the usual deadline.
constexpr int k_long_deadline_ms = 40000;
host_result run_long(std::vector<std::string> args, const std::string &log_path);

// A FIFO as the log. Opens it for reading without blocking, reads nothing yet.
int open_reader(const std::string &fifo);
// Waits until the pipe holds half its capacity or more and stops growing:
// the host's writer is blocked on it.
bool wait_until_full(int fd);
// Reads until every writer is gone, or the deadline: a hang is a failure.
std::string drain(int fd);

// A fresh directory, removed with all it holds.
class temp_dir : public vorn_test::temp_dir {
 public:
  temp_dir() : vorn_test::temp_dir("vorn-crash") {}
};

// One line of the log, split into its prefix fields and its message.
struct log_line {
  bool whole = false;  // it has the prefix of the log's format
  long pid = 0;
  long tid = 0;
  std::string level;
  std::string message;
  std::string text;  // the line as it stands in the file
};

std::vector<log_line> read_log(const std::string &path);
// The same for text in hand: what a FIFO as the log was drained of.
std::vector<log_line> log_lines_of(const std::string &text);
// Only the lines in the log's format, for standard error, which holds the
// log's lines among whatever else the process wrote there (a sanitizer's
// warnings).
std::vector<log_line> whole_log_lines_of(const std::string &text);
// The backups this process made (.bak0 on) in rotation order, then the log.
std::vector<log_line> read_log_and_backups(const std::string &path);
std::vector<std::string> lines_of(const std::string &text);

// The trace of one signal in the log: its two markers and the lines between.
struct trace_view {
  int markers = 0;               // marker lines with the expected number
  int other_markers = 0;         // marker lines with any other number
  size_t first = 0, last = 0;    // indices of the two markers
  std::vector<log_line> frames;  // lines of the marker's thread between them
  // The "module: " lines right after the closing marker, and the index of
  // the block's last line: the last of them, or the closing marker.
  std::vector<log_line> modules;
  size_t end = 0;
};

trace_view find_trace(const std::vector<log_line> &log, int signal_type);
std::string marker_text(int signal_type);

}  // namespace vorn_fatal_test

#endif  // VORN_TEST_FATAL_HOST_RUN_H
