#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace vorn_test {

namespace {

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child, between fork and exec: only async-signal-safe calls. It
// starts with every signal at its default action and none blocked,
// whatever the test runner left behind.
[[noreturn]] void become(const child_command &command, const char *program, char **argv,
                         char **envp, int out, int err) {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int in =
      open(command.input_file.empty() ? "/dev/null" : command.input_file.c_str(), O_RDONLY);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) _exit(126);
  if (command.address_space_mb > 0) {
    const rlim_t bytes = static_cast<rlim_t>(command.address_space_mb) << 20;
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  execve(program, argv, envp);
  _exit(127);
}

int left_ms(child_process::clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - child_process::clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string> &changes) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string &change : changes) {
    const std::string name = change.substr(0, change.find('=')) + "=";
    std::erase_if(env, [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

child_process::child_process(const child_command &command, std::chrono::milliseconds deadline) {
  std::vector<std::string> args = command.argv;
  std::vector<std::string> env = command.env;
  std::vector<char *> argv = pointers(args);
  std::vector<char *> envp = pointers(env);
  const std::string program = command.program.empty() ? command.argv.at(0) : command.program;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  start_ = clock::now();
  deadline_ = start_ + deadline;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0)
    become(command, program.c_str(), argv.data(), envp.data(), out_pipe[1], err_pipe[1]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

child_process::~child_process() {
  if (finished_) return;
  kill(pid_, SIGKILL);
  finish();
}

bool child_process::wait_for_output(const std::string &text) {
  while (out_so_far_.find(text) == std::string::npos) {
    const int left = left_ms(deadline_);
    if (left == 0) return false;
    pollfd p = {out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out_so_far_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

child_ending child_process::finish(const std::function<void(const std::string &out)> &on_output) {
  finished_ = true;
  child_ending r;
  r.out = out_so_far_;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  for (int open_fds = 2; open_fds > 0;) {
    const int left = left_ms(deadline_);
    if (left == 0) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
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
    if (on_output) on_output(r.out);
  }
  for (pollfd &p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Output closed: the process is gone or about to be; the deadline still holds.
  int status = 0;
  while (waitpid(pid_, &status, r.timed_out ? 0 : WNOHANG) == 0) {
    if (clock::now() >= deadline_) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  r.seconds = std::chrono::duration<double>(clock::now() - start_).count();
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (!r.timed_out && WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

temp_dir::temp_dir(const std::string &prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorn_test
