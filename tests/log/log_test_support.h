// Test support for the log: the logger's state lives as long as its
// process, so every scenario runs in a child process of its own.
#ifndef VORN_TESTS_LOG_TEST_SUPPORT_H
#define VORN_TESTS_LOG_TEST_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "text_file.h"

namespace vorn_test {

namespace fs = std::filesystem;

struct child_result {
  bool exited = false;  // ended by exit, not by a signal or the timeout
  int status = -1;      // exit status when exited: what body returned
  bool timed_out = false;
  std::string err;  // what the child wrote on standard error
};

// Waits for a process that a scenario forked itself, bounded: one still
// running after limit is killed and false returned.
inline bool wait_child(pid_t pid, std::chrono::seconds limit, int *wstatus) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, wstatus, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs body in a forked child with VORN_LOG set (or unset when log is
// nullopt) and ends it by exit with what body returns, so that the normal
// end of a process is part of what is tested. A child still running after
// the timeout is killed and reported as timed out: a hang fails.
inline child_result in_child(const std::optional<std::string> &log,
                             const std::function<int()> &body,
                             std::chrono::seconds timeout = std::chrono::seconds(20)) {
  child_process child(
      [&] {
        if (log) {
          setenv("VORN_LOG", log->c_str(), 1);
        } else {
          unsetenv("VORN_LOG");
        }
        return body();
      },
      timeout);
  const child_ending ending = child.finish();
  child_result r;
  r.timed_out = ending.timed_out;
  r.exited = ending.exit_code >= 0;
  r.status = ending.exit_code;
  r.err = ending.err;
  return r;
}

// Splits text into lines; a last piece without its newline is kept as a
// line of its own and reported by `torn`.
struct split_lines {
  std::vector<std::string> lines;
  bool torn = false;
};

inline split_lines lines_of(const std::string &text) {
  split_lines out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.lines.push_back(text.substr(start));
      out.torn = true;
      break;
    }
    out.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// One parsed line: "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][LEVEL]: message".
struct log_line {
  std::string stamp;
  long pid = 0;
  long tid = 0;
  std::string level;
  std::string message;
};

inline std::optional<log_line> parse_line(const std::string &line) {
  static const std::regex re(
      R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) \[pid:(\d+)\]\[tid:(\d+)\]\[([A-Z]+)\]: (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return log_line{m[1], std::stol(m[2]), std::stol(m[3]), m[4], m[5]};
}

inline std::vector<log_line> parse_file(const std::string &path, bool *all_whole) {
  const split_lines split = lines_of(read_file(path));
  std::vector<log_line> out;
  bool whole = !split.torn;
  for (const std::string &l : split.lines) {
    auto parsed = parse_line(l);
    if (!parsed) {
      whole = false;
      continue;
    }
    out.push_back(*parsed);
  }
  if (all_whole != nullptr) *all_whole = whole;
  return out;
}

inline bool exists(const std::string &path) {
  return access(path.c_str(), F_OK) == 0;
}

// The first line every started log writes.
constexpr char k_init_message[] = "log init success.";

inline long own_tid() {
  return static_cast<long>(syscall(SYS_gettid));
}

inline size_t digits(long v) {
  return std::to_string(v).size();
}

// Length of the prefix this thread's lines carry at a level of that name.
inline size_t prefix_len(const char *level) {
  return 19 + 6 + digits(getpid()) + 6 + digits(own_tid()) + 2 + strlen(level) + 3;
}

// A path of exactly len bytes inside dir, made of directories that exist,
// so that a successful init can also write its line there.
inline std::string path_of_length(const temp_dir &dir, size_t len) {
  std::string path = dir.path();
  while (path.size() + 1 + 100 < len) {
    path += "/" + std::string(99, 'd');
    fs::create_directory(path);
  }
  path += "/";
  path += std::string(len - path.size(), 'f');
  return path;
}

}  // namespace vorn_test

#endif  // VORN_TESTS_LOG_TEST_SUPPORT_H
