/*
 * Starts a program or a forked function as a child process for a test, and collects its output
 * under a deadline. A constructor builds argv, envp and the descriptor plan in the parent; `start`
 * opens standard input, makes the pipes, forks and keeps only the read ends. `running`,
 * `err_so_far` and `wait_for_output` read the same process and pipes early, without blocking past
 * the deadline. `finish` begins from what they gathered, drains both pipes with poll, kills at the
 * deadline, then reaps and decodes the wait status. The destructor kills and finishes any child
 * not yet finished; `temp_dir` makes and removes a scratch folder.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace vorn_test {

namespace {

// The pointers aim into `strings`, so it must outlive the result and must not be resized; the
// closing nullptr ends the array as execve requires.
std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (std::string &s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Above any descriptor a case hands over, so that moving every source here
// first keeps one dup2 from overwriting another's source.
constexpr int k_parking = 200;

// The child's descriptors: {number in the child, descriptor here}, the
// standard streams first. Built before fork, so the child allocates nothing.
using fd_moves = std::vector<std::pair<int, int>>;

// _exit skips the atexit handlers and stdio buffers copied at fork; status 127 tells the test that
// the child never reached its program.
[[noreturn]] void child_fail(const char *what) {
  dprintf(STDERR_FILENO, "child: %s: %s\n", what, strerror(errno));
  _exit(127);
}

// Closes every descriptor from 3 up but the sorted `keep`.
void close_all_but(const std::vector<int> &keep) {
  // Closes the gap below each kept descriptor, then everything above the last. Example: keep
  // {0,1,2,5,9} skips 0 to 2, closes 3..4, then 6..8, then 10 and up. A descriptor equal to `from`
  // leaves no gap to close.
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const child_command &command, const char *program, char **argv,
                         char **envp, fd_moves &moves, const std::vector<int> &keep) {
  // Resets every handler to default; the calls for SIGKILL and SIGSTOP fail and are ignored.
  // Unblocking everything undoes any mask the test runner left.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every source goes to a fresh number of at least 200 first, rewriting `moves` in place, so no
  // dup2 below can overwrite a later source. Example: {3 from 5} and {5 from 3} become {3 from
  // 200} and {5 from 201}. The parked copies are not in `keep`, so close_all_but closes them.
  for (auto &[target, source] : moves) {
    if ((source = fcntl(source, F_DUPFD, k_parking)) < 0) child_fail("park descriptor");
  }
  for (const auto &[target, source] : moves) {
    if (dup2(source, target) < 0) child_fail("dup2");
  }
  close_all_but(keep);
  if (!command.cwd.empty() && chdir(command.cwd.c_str()) != 0) child_fail("chdir");
  // Megabytes become bytes by shifting 20 bits: 512 gives 536870912, used as both soft and hard
  // limit.
  if (command.address_space_mb > 0) {
    const rlim_t bytes = static_cast<rlim_t>(command.address_space_mb) << 20;
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  // Runs after chdir and the limit, but before the umask and identity change, so it still runs as
  // the test's user.
  if (command.before_exec && !command.before_exec()) child_fail("before exec");
  if (command.umask) umask(*command.umask);
  if (command.run_as) {
    const auto [uid, gid] = *command.run_as;
    // Groups, then group, then user: once the user id leaves root, the process can no longer
    // change its groups.
    if (setgroups(0, nullptr) != 0) child_fail("setgroups");
    if (setresgid(gid, gid, gid) != 0) child_fail("setresgid");
    if (setresuid(uid, uid, uid) != 0) child_fail("setresuid");
  }
  execve(program, argv, envp);
  child_fail("execve");
}

// Milliseconds left until the deadline, never below 0, so 0 means passed; callers use it as poll's
// timeout. Less than a whole millisecond left counts as 0.
int left_ms(child_process::clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - child_process::clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Each change first removes every entry that starts with "NAME=", so "TZ" does not touch
// "TZDIR=..."; a change with '=' is then appended. Example: {"TZ=UTC", "LANG"} replaces any TZ and
// drops LANG. Later changes act on the result of earlier ones.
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

// `args`, `env` and `program` are locals that the char arrays and the lambdas point into; they
// stay valid because the fork happens inside `start`, before the constructor returns. An empty
// `program` with an empty argv throws std::out_of_range from at(0).
child_process::child_process(const child_command &command, std::chrono::milliseconds deadline) {
  std::vector<std::string> args = command.argv;
  std::vector<std::string> env = command.env;
  std::vector<char *> argv = pointers(args);
  std::vector<char *> envp = pointers(env);
  const std::string program = command.program.empty() ? command.argv.at(0) : command.program;
  fd_moves moves;
  std::vector<int> keep;
  // This closure runs in the parent, before fork, and fills `moves` and `keep`; only the lambda it
  // returns runs in the child.
  start(command, deadline, [&](int in, int out, int err) {
    moves = {{STDIN_FILENO, in}, {STDOUT_FILENO, out}, {STDERR_FILENO, err}};
    // The handed-over descriptors come after the standard streams, so one numbered 0 to 2 replaces
    // that stream; `keep` is sorted because close_all_but walks it in order.
    moves.insert(moves.end(), command.fds.begin(), command.fds.end());
    for (const auto &move : moves) keep.push_back(move.first);
    std::sort(keep.begin(), keep.end());
    return [&] { become(command, program.c_str(), argv.data(), envp.data(), moves, keep); };
  });
}

// No signal reset and no closing of descriptors here. exit rather than _exit runs the atexit
// handlers and flushes stdio, as the header requires.
child_process::child_process(const std::function<int()> &body, std::chrono::milliseconds deadline) {
  start({}, deadline, [&](int in, int out, int err) {
    return [&, in, out, err] {
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      exit(body());
    };
  });
}

// The pipes and standard input are made before fork, and `prepare` builds
// what the child runs, so the child itself allocates nothing.
void child_process::start(const child_command &command, std::chrono::milliseconds deadline,
                          const std::function<std::function<void()>(int, int, int)> &prepare) {
  // Standard input is opened before anything else, so a missing file throws in the parent before
  // any child exists.
  const std::string input = command.input_file.empty() ? "/dev/null" : command.input_file;
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("open " + input);
  // Without capture, out_pipe[0] stays -1, so `out_` stays -1 and every reader skips standard
  // output; the child writes to /dev/null.
  int out_pipe[2] = {-1, -1}, err_pipe[2];
  if (command.capture_stdout ? pipe2(out_pipe, O_CLOEXEC) != 0
                             : (out_pipe[1] = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
    throw std::runtime_error("standard output");
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // `prepare` is called before fork, so all allocation for the child happens in the parent.
  const std::function<void()> run_child = prepare(in, out_pipe[1], err_pipe[1]);
  // The deadline counts from just before the fork.
  start_ = clock::now();
  deadline_ = start_ + deadline;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    run_child();
    _exit(127);
  }
  // The parent drops its copies of the write ends; otherwise the read ends would never see end of
  // file, and finish would wait until the deadline.
  close(in);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_ = out_pipe[0];
  err_ = err_pipe[0];
}

// A finished child has already been reaped. Otherwise it is killed, and finish drains its pipes
// and reaps it, so no zombie is left.
child_process::~child_process() {
  if (finished_) return;
  kill(pid_, SIGKILL);
  finish();
}

// A return of 0 from WNOHANG means it still runs; a pid or -1 marks it reaped, with status_ as
// waitpid left it, so finish skips the waitpid.
bool child_process::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

// poll with timeout 0 reads only while data is ready, so it never blocks. The text is kept in
// err_so_far_, where finish picks it up.
const std::string &child_process::err_so_far() {
  while (err_ >= 0) {
    pollfd p = {err_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    char buf[4096];
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) break;
    err_so_far_.append(buf, static_cast<size_t>(n));
  }
  return err_so_far_;
}

// Searches the whole accumulated text, so a match split across two reads is still found. Returns
// false at the deadline or at end of output; with standard output not captured, it returns false
// at the deadline.
bool child_process::wait_for_output(const std::string &text) {
  while (out_so_far_.find(text) == std::string::npos) {
    const int left = left_ms(deadline_);
    if (left == 0) return false;
    pollfd p = {out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out_so_far_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// finished_ is set first, so the destructor will not kill or finish again.
child_ending child_process::finish(const std::function<void(const std::string &out)> &on_output) {
  finished_ = true;
  child_ending r;
  // Starts from what err_so_far and wait_for_output already read, so nothing read earlier is lost.
  r.out = out_so_far_;
  r.err = err_so_far_;
  // poll ignores an entry with a negative descriptor, so an uncaptured standard output just never
  // reports.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_fds = 0;
  for (const pollfd &p : fds) open_fds += p.fd >= 0;
  while (open_fds > 0) {
    const int left = left_ms(deadline_);
    // At the deadline the child is killed and reading stops; output gathered so far is kept.
    if (left == 0) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    // EINTR retries the loop; any other poll error stops reading. A poll that times out loops back
    // to the deadline check above.
    if (poll(fds, 2, left) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      // End of file (0) or an error (-1) closes that stream; the loop ends once both are closed.
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
    // Called after every poll round, even when only standard error grew.
    if (on_output) on_output(r.out);
  }
  for (pollfd &p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  out_ = err_ = -1;
  // Output closed: the process is gone or about to be; the deadline still holds.
  while (!reaped_ && waitpid(pid_, &status_, r.timed_out ? 0 : WNOHANG) == 0) {
    if (clock::now() >= deadline_) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
    } else {
      usleep(1000);
    }
  }
  reaped_ = true;
  r.seconds = std::chrono::duration<double>(clock::now() - start_).count();
  // A timed-out child keeps exit_code -1 and term_signal 0, although SIGKILL ended it; describe()
  // reports it as killed at its deadline.
  if (!r.timed_out && WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
  if (!r.timed_out && WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
  return r;
}

// The new deadline replaces the one from construction. Example: 500 ms gives now + 500 ms,
// whatever time is left on the old one.
child_ending child_process::finish_within(std::chrono::milliseconds timeout) {
  deadline_ = clock::now() + timeout;
  return finish();
}

// mkdtemp replaces the six X with a unique suffix and creates the folder with mode 0700;
// others_may_search widens it to 0755.
temp_dir::temp_dir(const std::string &prefix, folder_access access) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  if (access == folder_access::others_may_search) chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir() {
  // A case may have taken the folder's write or search right away for its program.
  chmod(path_.c_str(), 0700);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorn_test
