#include "program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace vorn::run {

namespace {

struct fd_guard {
  int fd;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

bool read_at(int fd, void *buf, size_t len, off_t at) {
  return pread(fd, buf, len, at) == static_cast<ssize_t>(len);
}

// Why the loader would not load our library into this ELF file; empty when
// it would. A file that is not ELF (a script) runs an interpreter, which
// gets the library in its turn, and the kernel gives a script no privileges.
std::string elf_problem(int fd, bool &is_elf) {
  Elf64_Ehdr eh;
  is_elf = read_at(fd, &eh, sizeof eh, 0) &&
           std::string_view(reinterpret_cast<char *>(eh.e_ident), SELFMAG) ==
               std::string_view(ELFMAG, SELFMAG);
  if (!is_elf) return "";
  if (eh.e_ident[EI_CLASS] != ELFCLASS64) return "it is a 32-bit program";
  if (eh.e_machine != EM_X86_64) return "it is built for another machine";
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) return "its ELF header is damaged";
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) {
      return "its ELF header is damaged";
    }
    if (ph.p_type == PT_INTERP) return "";
  }
  return "it is statically linked: no dynamic loader runs, and LD_PRELOAD is ignored";
}

// The kernel marks an exec secure, and the loader then ignores LD_PRELOAD,
// when the file gives the process an effective id other than the caller's
// real one, or capabilities the caller (not root) lacked.
std::string privilege_problem(const std::string &path, const struct stat &st) {
  if ((st.st_mode & S_ISUID) != 0 && st.st_uid != getuid()) {
    return "it is set-user-ID: the loader ignores LD_PRELOAD for it";
  }
  if ((st.st_mode & S_ISGID) != 0 && st.st_gid != getgid()) {
    return "it is set-group-ID: the loader ignores LD_PRELOAD for it";
  }
  if (getuid() != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0) {
    return "it has file capabilities: the loader ignores LD_PRELOAD for it";
  }
  return "";
}

std::vector<std::string> search_list(const std::string &program, const std::string &path_var) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = path_var.find(':', start);
    std::string dir = path_var.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";  // an empty entry is the current folder
    out.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

program_check check_program(const std::string &program, const std::string &path_var) {
  program_check out;
  if (program.empty()) {
    out.problem = "an empty name";
    return out;
  }
  // The first executable regular file wins, as with execvp; failing that,
  // the first one that exists tells why it cannot run.
  std::string first_seen;
  for (const std::string &candidate : search_list(program, path_var)) {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) continue;
    if (first_seen.empty()) first_seen = candidate;
    if (!S_ISREG(st.st_mode) || access(candidate.c_str(), X_OK) != 0) continue;
    out.path = candidate;
    out.runnable = true;
    fd_guard fd(open(candidate.c_str(), O_RDONLY | O_CLOEXEC));
    // Executable but unreadable: it runs, and only its mode bits tell.
    bool is_elf = fd.fd < 0;
    if (fd.fd >= 0) out.untraced = elf_problem(fd.fd, is_elf);
    if (out.untraced.empty() && is_elf) out.untraced = privilege_problem(candidate, st);
    return out;
  }
  if (first_seen.empty()) {
    out.problem = "not found";
  } else {
    out.path = first_seen;
    out.problem = "not an executable file";
  }
  return out;
}

}  // namespace vorn::run
