/*
 * Starts a host program as a child process with its own environment, a stdout pipe and a stderr
 * pipe, and reads its logs back into lines. host_process forks in its constructor and records the
 * start time. wait_for can read stdout until a given text appears. finish drains both pipes until
 * the deadline, can send the child one signal, and reaps it. The destructor kills and reaps a
 * child that finish never collected. read_log splits each log line into its prefix fields, and
 * find_trace picks out one signal's trace from those lines.
 */
#include "host_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace vorn_crash {

namespace {

// The child starts with every signal at its default action and none
// blocked, whatever the test runner left behind.
void reset_signals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Drops any inherited VORN_LOG entry and then adds one only when log_path is set, so the test
// runner's own value never reaches the child. The entries in options.env are appended after this
// list by the constructor.
std::vector<std::string> child_environment(const host_options &options) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "VORN_LOG=", 9) != 0) env.emplace_back(*e);
  }
  if (options.log_path) env.push_back("VORN_LOG=" + *options.log_path);
  return env;
}

// The pointers point into the strings, so the strings must outlive the result and must not be
// resized. The null entry at the end ends the array for execve.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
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

host_process::host_process(const host_options &options) : options_(options) {
  std::vector<std::string> argv_s{options.program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_s = child_environment(options);
  env_s.insert(env_s.end(), options.env.begin(), options.env.end());
  std::vector<char *> argv = pointers(argv_s);
  std::vector<char *> env = pointers(env_s);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end from surviving exec. dup2 clears that flag on the copies made
  // as descriptors 1 and 2, so only those reach the new program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // Taken before fork so that the deadlines in wait_for and finish both count the child's whole
  // life from the same point.
  start_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    reset_signals();
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    // execve does not search PATH, so program must be a path. 127 is the exit status when the exec
    // fails.
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  // The parent must close its write ends, or reads would never see end-of-file once the child
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

host_process::~host_process() {
  if (!finished_) {
    kill(pid_, SIGKILL);
    finish();
  }
}

// Whatever is read is kept in out_so_far_, and finish copies it into the result's out, so nothing
// read here is lost. Returns false at the deadline or at end of file.
bool host_process::wait_for(const std::string &text) {
  const auto deadline = start_ + std::chrono::milliseconds(options_.deadline_ms);
  while (out_so_far_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = {out_, POLLIN, 0};
    // A poll timeout or interruption loops back, and the remaining-time check then ends the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out_so_far_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

host_result host_process::finish() {
  finished_ = true;
  host_result r;
  r.out = out_so_far_;
  r.deadline_ms = options_.deadline_ms;
  const auto deadline = start_ + std::chrono::milliseconds(options_.deadline_ms);
  bool signalled = false;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    // EINTR falls through and retries. Any other poll error stops the reading, and the process is
    // then reaped below.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
    // Sent at most once. Because r.out starts with out_so_far_, text already read by wait_for also
    // counts.
    if (options_.signal_when_waiting != 0 && !signalled &&
        r.out.find("waiting\n") != std::string::npos) {
      kill(pid_, options_.signal_when_waiting);
      signalled = true;
    }
  }
  for (pollfd &p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Output closed: the process is gone or about to be; the deadline still holds.
  int status = 0;
  // Polls with WNOHANG every millisecond until the deadline. After a kill, the next call blocks
  // until the killed child is reaped.
  while (waitpid(pid_, &status, r.timed_out ? 0 : WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // After a timeout both exit_code and term_signal keep their defaults, and describe reports only
  // the kill.
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (!r.timed_out && WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

host_result run_host(const host_options &options) {
  host_process host(options);
  return host.finish();
}

temp_dir::temp_dir() {
  // mkdtemp rewrites the XXXXXX in place, so the chosen name ends up in pattern.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-crash-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Errors are swallowed so that the destructor cannot throw.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line that does not match the prefix is kept with only its text set and whole left false. A
// file that cannot be read gives no lines.
std::vector<log_line> read_log(const std::string &path) {
  static const std::regex prefix(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[pid:(\d+)\]\[tid:(\d+)\]\[(DEBUG|INFO|WARN|ERROR|EXCEPTION)\]: (.*)$)");
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::vector<log_line> log;
  for (const std::string &text : lines_of(all.str())) {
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

std::vector<log_line> read_log_and_backups(const std::string &path) {
  std::vector<log_line> all;
  // Reads .bak0, .bak1 and so on, stopping at the first missing number. The current file comes
  // last.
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

// The first matching marker sets first and the thread id. The second sets last. Frames are that
// thread's EXCEPTION lines only while exactly one marker has been seen. For example, with marker,
// three frames and marker, the result has markers 2 and three frames. Markers of other signals are
// only counted.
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
        t.last = i;
      }
    } else if (std::regex_match(line.message, any_marker)) {
      ++t.other_markers;
    } else if (t.markers == 1 && line.tid == tid && line.level == "EXCEPTION") {
      t.frames.push_back(line);
    }
  }
  return t;
}

bool looks_like_frame(const std::string &text) {
  // As backtrace_symbols writes a frame: "module(symbol+offset) [address]".
  static const std::regex frame(R"(^([^()\[\]]*\([^()]*\) )?\[0x[0-9a-f]+\]$)");
  return std::regex_match(text, frame);
}

}  // namespace vorn_crash
