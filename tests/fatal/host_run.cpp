/*
 * Starts the host as a child process from host_options, waits for it to end within its deadline,
 * and reads back what it wrote. The child's argv is the program followed by args, and its
 * environment is derived from log_path and env. finish can send a signal once the host reports it
 * is waiting. Log text, whether from a file, its .bakN backups or a drained FIFO, is split into
 * log_lines. find_trace then picks one signal's marker pair out of those lines.
 */
#include "host_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "text_file.h"

namespace vorn_fatal_test {

namespace {

// The bare VORN_LOG entry comes before any VORN_LOG=path, and the entries of options.env follow
// both.
std::vector<std::string> child_environment(const host_options &options) {
  std::vector<std::string> changes{"VORN_LOG"};
  if (options.log_path) changes.push_back("VORN_LOG=" + *options.log_path);
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  return vorn_test::environment_with(changes);
}

vorn_test::child_command command_of(const host_options &options) {
  vorn_test::child_command command;
  command.argv.push_back(options.program);
  command.argv.insert(command.argv.end(), options.args.begin(), options.args.end());
  command.env = child_environment(options);
  command.before_exec = options.before_exec;
  return command;
}

}  // namespace

std::string host_result::describe() const {
  std::ostringstream s;
  if (timed_out) {
    s << "killed after " << deadline_ms << " ms";
  } else if (term_signal != 0) {
    s << "killed by signal " << term_signal;
  } else {
    s << "exit status " << exit_code;
  }
  s << " after " << seconds << " s\n--- stdout\n" << out << "--- stderr\n" << err;
  return s.str();
}

host_process::host_process(const host_options &options)
    : options_(options),
      child_(command_of(options), std::chrono::milliseconds(options.deadline_ms)) {}

// The callback sees the output read so far, so "waiting\n" matches on every later call too; the
// flag keeps the signal to a single kill.
host_result host_process::finish() {
  bool signalled = false;
  vorn_test::child_ending e = child_.finish([&](const std::string &out) {
    if (options_.signal_when_waiting != 0 && !signalled &&
        out.find("waiting\n") != std::string::npos) {
      kill(child_.pid(), options_.signal_when_waiting);
      signalled = true;
    }
  });
  return host_result{std::move(e), options_.deadline_ms};
}

host_result run_host(const host_options &options) {
  host_process host(options);
  return host.finish();
}

host_result run_long(std::vector<std::string> args, const std::string &log_path) {
  host_options o{std::move(args), log_path};
  o.deadline_ms = k_long_deadline_ms;
  return run_host(o);
}

int open_reader(const std::string &fifo) {
  return open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Polls at most 200 times, 50 ms apart (about 10 s). Full means at least 32768 bytes queued and
// the same count as the sample before, so nothing was added or read for 50 ms. A failing ioctl
// gives false at once.
bool wait_until_full(int fd) {
  int last = -1;
  for (int i = 0; i < 200; ++i) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0) return false;
    if (queued >= 32768 && queued == last) return true;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The descriptor is non-blocking, so a failed read (n < 0) just loops back to poll. Only a read of
// 0, meaning every writer has closed, ends early; otherwise the 10 s deadline ends the loop with
// what was read.
std::string drain(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<log_line> read_log(const std::string &path) {
  return log_lines_of(vorn_test::read_file(path));
}

std::vector<log_line> whole_log_lines_of(const std::string &text) {
  std::vector<log_line> whole;
  for (const log_line &line : log_lines_of(text)) {
    if (line.whole) whole.push_back(line);
  }
  return whole;
}

// A line without the prefix keeps whole false, pid and tid 0 and an empty level and message, but
// stays in place with its text. Indices therefore match the file's lines.
std::vector<log_line> log_lines_of(const std::string &all) {
  static const std::regex prefix(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[pid:(\d+)\]\[tid:(\d+)\]\[(DEBUG|INFO|WARN|ERROR|EXCEPTION)\]: (.*)$)");
  std::vector<log_line> log;
  for (const std::string &text : lines_of(all)) {
    log_line line;
    line.text = text;
    std::smatch m;
    if (std::regex_match(text, m, prefix)) {
      line.whole = true;
      line.pid = std::stol(m[1]);
      line.tid = std::stol(m[2]);
      line.level = m[3];
      line.message = m[4];
    }
    log.push_back(line);
  }
  return log;
}

// The backups are read from .bak0 upward and stop at the first missing number, so a gap hides
// every higher backup.
std::vector<log_line> read_log_and_backups(const std::string &path) {
  std::vector<log_line> all;
  for (int n = 0; std::filesystem::exists(path + ".bak" + std::to_string(n)); ++n) {
    std::vector<log_line> part = read_log(path + ".bak" + std::to_string(n));
    all.insert(all.end(), part.begin(), part.end());
  }
  std::vector<log_line> last = read_log(path);
  all.insert(all.end(), last.begin(), last.end());
  return all;
}

std::string marker_text(int signal_type) {
  return "################# trace_info_" + std::to_string(signal_type) + " ##################";
}

// Example: a matching marker at 4 on tid 7, EXCEPTION lines of tid 7 at 5–7, the marker again at
// 8, and "module: " lines at 9–10. That gives first 4, three frames, last 8 and end 10. A third
// matching marker is only counted.
trace_view find_trace(const std::vector<log_line> &log, int signal_type) {
  static const std::regex any_marker(R"(^################# trace_info_-?\d+ ##################$)");
  const std::string marker = marker_text(signal_type);
  trace_view t;
  long tid = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const log_line &line = log[i];
    if (line.message == marker) {
      if (++t.markers == 1) {
        t.first = i;
        tid = line.tid;
      } else if (t.markers == 2) {
        t.last = t.end = i;
        while (t.end + 1 < log.size() && log[t.end + 1].tid == tid &&
               log[t.end + 1].level == "EXCEPTION" &&
               log[t.end + 1].message.rfind("module: ", 0) == 0) {
          t.modules.push_back(log[++t.end]);
        }
      }
    } else if (std::regex_match(line.message, any_marker)) {
      ++t.other_markers;
    } else if (t.markers == 1 && line.tid == tid && line.level == "EXCEPTION") {
      t.frames.push_back(line);
    }
  }
  return t;
}

}  // namespace vorn_fatal_test
