#include "program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace vorn_test {
namespace {

// Above any descriptor a case hands over, so moving sources here first keeps
// one dup2 from overwriting another's source.
constexpr int parking = 200;

[[noreturn]] void child_fail(const char *what) {
  dprintf(2, "spawn: %s: %s\n", what, strerror(errno));
  _exit(127);
}

void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) close_range(from, fd - 1, 0);
    from = fd + 1;
  }
  close_range(from, ~0U, 0);
}

void drop_to_nobody() {
  if (setgroups(0, nullptr) < 0) child_fail("setgroups");
  if (setresgid(nobody, nobody, nobody) < 0) child_fail("setresgid");
  if (setresuid(nobody, nobody, nobody) < 0) child_fail("setresuid");
}

[[noreturn]] void exec_child(const std::string &program, const spawn_options &o, int out_write,
                             int err_write) {
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) < 0) child_fail("chdir");
  int in = open(o.stdin_path.c_str(), O_RDONLY);
  if (in < 0) child_fail("open stdin");
  if (out_write < 0 && (out_write = open("/dev/null", O_WRONLY)) < 0) child_fail("open /dev/null");

  std::vector<std::pair<int, int>> moves{{0, in}, {1, out_write}, {2, err_write}};
  moves.insert(moves.end(), o.fds.begin(), o.fds.end());
  for (auto &[target, source] : moves)
    if ((source = fcntl(source, F_DUPFD, parking)) < 0) child_fail("park descriptor");
  std::vector<int> keep;
  for (auto [target, source] : moves) {
    if (dup2(source, target) < 0) child_fail("dup2");
    keep.push_back(target);
  }
  close_all_but(keep);

  if (o.before_exec && !o.before_exec()) child_fail("before exec");
  if (o.umask) umask(*o.umask);
  if (o.unprivileged && as_root()) drop_to_nobody();

  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (const std::string &a : o.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  child_fail("execv");
}

// Whether every folder on the way and the file itself let others search or
// run them: a build in a private home is out of nobody's reach.
bool others_may_run(const std::string &path) {
  namespace fs = std::filesystem;
  for (fs::path p = fs::absolute(path);; p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) < 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) return true;
  }
}

// A copy of the program that user nobody can run, in a folder of the
// temporary one, which the cases that switch users have checked.
std::string runnable_by_nobody(const std::string &program) {
  if (others_may_run(program)) return program;
  static temp_dir copies;
  std::string copy = copies / std::filesystem::path(program).filename().string();
  std::error_code error;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::skip_existing, error);
  if (error || chmod(copy.c_str(), 0755) < 0) abort();
  return copy;
}

std::string read_some(int &fd) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) return std::string(buf, n);
  close(fd);
  fd = -1;
  return "";
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string program_path(const std::string &name) {
  return std::string(VORN_PROGRAM_DIR) + "/" + name;
}

child::child(pid_t pid, int out, int err)
    : pid_(pid), out_(out), err_(err), start_(std::chrono::steady_clock::now()) {}

child::~child() {
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool child::running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

std::string child::err_so_far() {
  while (err_ >= 0) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    err_text_ += read_some(err_);
  }
  return err_text_;
}

run_result child::finish(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  run_result r;
  auto deadline = clock::now() + timeout;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
  };
  while (out_ >= 0 || err_ >= 0) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, left_ms()) <= 0) break;
    if (p[0].revents) r.out += read_some(out_);
    if (p[1].revents) err_text_ += read_some(err_);
  }
  r.err = err_text_;
  while (!reaped_ && left_ms() > 0) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    usleep(1000);
  }
  r.seconds = std::chrono::duration<double>(clock::now() - start_).count();
  if (!reaped_) {
    r.timed_out = true;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return r;
  }
  r.exit_code = exit_code_of(status_);
  return r;
}

child spawn(const std::string &program, const spawn_options &o) {
  std::string path = o.unprivileged && as_root() ? runnable_by_nobody(program) : program;
  int out[2] = {-1, -1}, err[2];
  if (o.capture_stdout && pipe2(out, O_CLOEXEC) < 0) abort();
  if (pipe2(err, O_CLOEXEC) < 0) abort();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) exec_child(path, o, out[1], err[1]);
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  return child(pid, out[0], err[0]);
}

run_result run(const std::string &program, const spawn_options &options,
               std::chrono::milliseconds timeout) {
  return spawn(program, options).finish(timeout);
}

bool as_root() {
  return geteuid() == 0;
}

uid_t unprivileged_uid() {
  return as_root() ? nobody : getuid();
}
gid_t unprivileged_gid() {
  return as_root() ? nobody : getgid();
}

std::string why_no_unprivileged_run() {
  if (!as_root()) return "";
  namespace fs = std::filesystem;
  for (fs::path p = fs::temp_directory_path();; p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) < 0 || !(st.st_mode & S_IXOTH))
      return "user nobody cannot reach the temporary folder " + p.string() +
             "; set TMPDIR to one it can reach";
    if (p == p.root_path()) return "";
  }
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-programs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  path_ = pattern;
  chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir() {
  // A case may have made the folder read-only for its program.
  chmod(path_.c_str(), 0755);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    abort();
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string &path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, n);
  close(fd);
  return bytes;
}

mode_t mode_bits(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) < 0 ? 0 : st.st_mode & 07777;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string quoted(const std::string &bytes) {
  std::string q = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      q += hex;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

std::string quoted(const std::vector<std::string> &args) {
  std::string q = "{";
  for (const std::string &a : args) q += (q.size() > 1 ? ", " : "") + quoted(a);
  return q + "}";
}

}  // namespace vorn_test
