/*
 * Runs a program as a child process with an adjusted environment, optional working directory,
 * input file and address-space limit, and collects its stdout and stderr through two pipes under a
 * fixed deadline. run_child builds the argv and envp arrays before fork, because become may only
 * make async-signal-safe calls. The parent then drains both pipes with poll until both reach end
 * of file or time runs out, and reaps the child. A self-removing temporary directory and small
 * file and line helpers complete the set.
 */
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace crashreport {

namespace {

// Starts from a copy of this process's environment and applies each change in order. "NAME=value"
// replaces any existing NAME entries, and a bare "NAME" only removes them. For example, changes
// {"A=1","B"} on {A=0,B=2,C=3} give {C=3,A=1}. Matching on name plus '=' keeps change "A" from
// touching "AB=x".
std::vector<std::string> environment(const std::vector<std::string> &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string &change : changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(
        env, [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers point into the strings' own buffers, so the vector passed in must outlive the
// result and must not be resized. The trailing null is the terminator execve needs.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const child_options &o, char **argv, char **envp, int out, int err) {
  // Signal dispositions and the signal mask are inherited across fork. Resetting them keeps
  // signals the parent blocks or ignores from staying blocked or ignored in the program.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Without an input file, stdin reads from /dev/null, so the child never waits on the parent's
  // input.
  const int in = open(o.input_file.empty() ? "/dev/null" : o.input_file.c_str(), O_RDONLY);
  dup2(in, STDIN_FILENO);
  // The pipe ends were opened O_CLOEXEC. The dup2 copies lack that flag, so only fds 1 and 2 stay
  // open across execve.
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  // Status 126 marks a failed chdir and 127 a failed execve. _exit skips the parent's atexit
  // handlers and stdio buffers copied into the child.
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
  if (o.address_space_mb > 0) {
    // Converts megabytes to bytes by a 20-bit shift, e.g. 512 becomes 536870912. Setting the hard
    // limit equally keeps the program from raising it.
    const rlim_t bytes = static_cast<rlim_t>(o.address_space_mb) << 20;
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  execve(o.program.c_str(), argv, envp);
  _exit(127);
}

}  // namespace

// A timeout takes precedence over a signal, and a signal over the exit status. Each stream is cut
// to its first 20000 bytes.
std::string child_result::describe() const {
  std::ostringstream s;
  if (timed_out) {
    s << "killed after " << k_deadline_ms << " ms";
  } else if (term_signal != 0) {
    s << "killed by signal " << term_signal;
  } else {
    s << "exit status " << exit_code;
  }
  s << "\n--- stdout\n" << out.substr(0, 20000) << "--- stderr\n" << err.substr(0, 20000);
  return s.str();
}

child_result run_child(const child_options &o) {
  std::vector<std::string> args = o.args;
  std::vector<std::string> env = environment(o.env);
  std::vector<char *> argv = pointers(args);
  std::vector<char *> envp = pointers(env);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) become(o, argv.data(), envp.data(), out_pipe[1], err_pipe[1]);
  // The parent must drop its write ends, or read would never see end of file and every run would
  // last until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);

  child_result r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_deadline_ms);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  // Each poll waits at most the time left. The loop ends once both streams are retired or the
  // deadline passes.
  for (int open_fds = 2; open_fds > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // EINTR only recomputes the time left. Any other poll error stops the reading.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Read ends are still open here only after a timeout or a poll error.
  for (pollfd &p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // After SIGKILL the wait blocks, since the child must die. Otherwise it polls every millisecond,
  // so a child that closed its pipes but keeps running is still killed at the same deadline.
  while (waitpid(pid, &status, r.timed_out ? 0 : WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  // A timed-out child leaves exit_code and term_signal untouched.
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (!r.timed_out && WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

temp_dir::temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vorn-crashreport-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // Errors are swallowed so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  // A file that cannot be opened yields an empty string.
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The state is checked after writing, so a failed open or a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n'. "a\n" gives one line, while "a\n\nb" gives three, the middle one
  // empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace crashreport
