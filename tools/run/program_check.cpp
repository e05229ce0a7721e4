#include "program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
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

// The runtimes that take the faults for their own report, told by the ELF
// file alone: the address sanitizer by its runtime library among the needed
// ones (gcc) or its entry among the symbols (clang links it in), Go by the
// section its linker writes.
constexpr std::string_view k_asan_libraries[] = {"libasan.so", "libclang_rt.asan"};
constexpr std::string_view k_asan_entry = "__asan_init";
constexpr std::string_view k_go_sections[] = {".go.buildinfo", ".note.go.buildid"};
constexpr size_t k_section_read_cap = 64 << 20;  // a table larger than this is not read

std::string read_section(int fd, const Elf64_Shdr &sh) {
  if (sh.sh_type == SHT_NOBITS || sh.sh_size > k_section_read_cap) return "";
  std::string data(sh.sh_size, '\0');
  if (!read_at(fd, data.data(), data.size(), static_cast<off_t>(sh.sh_offset))) return "";
  return data;
}

// The NUL-terminated name at offset in a string table; empty when out of it.
std::string_view name_at(const std::string &table, size_t offset) {
  if (offset >= table.size()) return {};
  const std::string_view rest(table.data() + offset, table.size() - offset);
  return rest.substr(0, rest.find('\0'));
}

// Whether an entry of a table section (symbols, dynamic tags), read with
// the string table it names, is one that `is` accepts.
template <typename Entry, typename Test>
bool any_entry(int fd, const Elf64_Shdr &table_section, const Elf64_Shdr &names_section, Test is) {
  const std::string table = read_section(fd, table_section);
  const std::string names = read_section(fd, names_section);
  for (size_t at = 0; at + sizeof(Entry) <= table.size(); at += sizeof(Entry)) {
    Entry entry;
    memcpy(&entry, table.data() + at, sizeof entry);
    if (is(entry, names)) return true;
  }
  return false;
}

bool is_asan_entry(const Elf64_Sym &sym, const std::string &names) {
  return name_at(names, sym.st_name) == k_asan_entry;
}

bool is_asan_library(const Elf64_Dyn &dyn, const std::string &names) {
  if (dyn.d_tag != DT_NEEDED) return false;
  const std::string_view needed = name_at(names, dyn.d_un.d_val);
  for (std::string_view lib : k_asan_libraries) {
    if (needed.substr(0, lib.size()) == lib) return true;
  }
  return false;
}

std::string runtime_of(int fd) {
  Elf64_Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0) || eh.e_shentsize != sizeof(Elf64_Shdr)) return "";
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!read_at(fd, &sections[i], sizeof(Elf64_Shdr),
                 static_cast<off_t>(eh.e_shoff + i * sizeof(Elf64_Shdr)))) {
      return "";
    }
  }
  if (eh.e_shstrndx >= sections.size()) return "";
  const std::string section_names = read_section(fd, sections[eh.e_shstrndx]);
  for (const Elf64_Shdr &sh : sections) {
    const std::string_view name = name_at(section_names, sh.sh_name);
    for (std::string_view go : k_go_sections) {
      if (name == go) {
        return "is a Go program, whose runtime reports its own crashes: it runs without the layer";
      }
    }
    if (sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr &linked = sections[sh.sh_link];
    const bool asan =
        (sh.sh_type == SHT_DYNAMIC && any_entry<Elf64_Dyn>(fd, sh, linked, is_asan_library)) ||
        ((sh.sh_type == SHT_DYNSYM || sh.sh_type == SHT_SYMTAB) &&
         any_entry<Elf64_Sym>(fd, sh, linked, is_asan_entry));
    if (asan) {
      return "is built with the address sanitizer, which reports its own crashes: it runs "
             "without the layer";
    }
  }
  return "";
}

// Tools that run a program on a simulated machine and report its faults
// themselves, told by their name.
constexpr std::string_view k_self_reporting_tools[] = {"valgrind"};

std::string self_reporting_tool(const std::string &path) {
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  for (std::string_view tool : k_self_reporting_tools) {
    if (name.substr(0, tool.size()) == tool) {
      return "reports the crashes of the program it runs itself: the layer leaves that program "
             "alone, and traces the programs it starts";
    }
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
    if (out.untraced.empty() && is_elf) out.own_reporter = runtime_of(fd.fd);
    out.reports_itself = self_reporting_tool(candidate);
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
