/*
 * Starts the built test programs as child processes and gives the cases small file and quoting
 * helpers. spawn turns spawn_options into a child_command. When an unprivileged run is asked for
 * under root, it switches the child to user and group nobody. If nobody cannot reach the program
 * file, the child runs a copy kept in a shared temporary folder instead. run is spawn followed by
 * finish, and why_no_unprivileged_run lets cases skip when nobody could not reach the temporary
 * folder.
 */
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

// Whether every folder on the way and the file itself let others search or
// run them: a build in a private home is out of nobody's reach.
bool others_may_run(const std::string &path) {
  namespace fs = std::filesystem;
  // Walks from the absolute path up to the root, and every step needs the others' execute bit:
  // under a home folder of mode 0700 the walk fails there.
  for (fs::path p = fs::absolute(path);; p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) < 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == p.root_path()) return true;
  }
}

// A copy of the program that user nobody can run, in a folder of the
// temporary one, which the cases that switch users have checked.
std::string runnable_by_nobody(const std::string &program) {
  // A reachable program is used where it is, so no copy is made.
  if (others_may_run(program)) return program;
  // Static, so one folder serves the whole run. Copies keep only their file name, so two programs
  // of the same name would share one copy.
  static temp_dir copies("vorn-programs", folder_access::others_may_search);
  std::string copy = copies / std::filesystem::path(program).filename().string();
  std::error_code error;
  // skip_existing makes a later spawn of the same program reuse the first copy; failures land in
  // error instead of throwing.
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::skip_existing, error);
  // 0755 lets nobody run the copy whatever mode copy_file gave it.
  if (error || chmod(copy.c_str(), 0755) < 0) abort();
  return copy;
}

}  // namespace

std::string program_path(const std::string &name) {
  return std::string(VORN_PROGRAM_DIR) + "/" + name;
}

child_process spawn(const std::string &program, const spawn_options &o,
                    std::chrono::milliseconds deadline) {
  // Without root nothing is dropped and the child runs as the caller, matching unprivileged_uid.
  const bool drop = o.unprivileged && as_root();
  const std::string path = drop ? runnable_by_nobody(program) : program;
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  child_command command{.argv = argv,
                        .env = environment_with({}),
                        .cwd = o.cwd,
                        .input_file = o.stdin_path,
                        .capture_stdout = o.capture_stdout,
                        .fds = o.fds,
                        .umask = o.umask,
                        .before_exec = o.before_exec};
  // The group number is taken from the same constant as the user, 65534.
  if (drop) command.run_as = std::pair{nobody, static_cast<gid_t>(nobody)};
  return child_process(command, deadline);
}

run_result run(const std::string &program, const spawn_options &options,
               std::chrono::milliseconds timeout) {
  return spawn(program, options, timeout).finish();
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
  // Same walk as others_may_run, over the temporary folder; the deepest unreachable folder is
  // named, e.g. /tmp/a before /tmp.
  for (fs::path p = fs::temp_directory_path();; p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) < 0 || !(st.st_mode & S_IXOTH))
      return "user nobody cannot reach the temporary folder " + p.string() +
             "; set TMPDIR to one it can reach";
    if (p == p.root_path()) return "";
  }
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    abort();
  // open's mode is cut by the umask and leaves an existing file's mode alone; e.g. 0644 under
  // umask 077 would give 0600 without this.
  fchmod(fd, mode);
  close(fd);
}

mode_t mode_bits(const std::string &path) {
  struct stat st;
  // A missing path also yields 0, the same as a real mode of 0.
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
  // The separator starts once q holds more than "{": {"a","b"} prints as {"a", "b"}, and an empty
  // list as {}.
  for (const std::string &a : args) q += (q.size() > 1 ? ", " : "") + quoted(a);
  return q + "}";
}

}  // namespace vorn_test
