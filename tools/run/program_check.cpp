#include "program_check.h"

#include <elf.h>
#include <stdint.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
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
// file alone and from as little of it as tells: the address sanitizer by
// its runtime library among the needed ones (gcc) or its entry among the
// exported symbols, found through the symbol hash table (clang links it
// in); Go by the section its linker writes. Only the section headers, the
// dynamic section and a few entries are read: a program's symbol tables
// can be tens of megabytes.
constexpr std::string_view k_asan_libraries[] = {"libasan.so", "libclang_rt.asan"};
constexpr std::string_view k_asan_entry = "__asan_init";
constexpr std::string_view k_go_sections[] = {".go.buildinfo", ".note.go.buildid"};
// A name read from a string table: the longest one compared, and its end.
constexpr size_t k_name_read = 64;
constexpr size_t k_section_names_cap = 1 << 20;  // a larger table is damaged

// The NUL-terminated name at offset in a string table section.
std::string name_at(int fd, const Elf64_Shdr &table, size_t offset) {
  if (offset >= table.sh_size) return "";
  char buf[k_name_read + 1] = {};
  const size_t len = std::min<size_t>(k_name_read, table.sh_size - offset);
  if (pread(fd, buf, len, static_cast<off_t>(table.sh_offset + offset)) <= 0) return "";
  return buf;
}

template <typename T>
bool read_entry(int fd, const Elf64_Shdr &section, size_t index, T &out) {
  if ((index + 1) * sizeof(T) > section.sh_size) return false;
  return read_at(fd, &out, sizeof out, static_cast<off_t>(section.sh_offset + index * sizeof(T)));
}

bool needs_asan_library(int fd, const Elf64_Shdr &dynamic, const Elf64_Shdr &names) {
  Elf64_Dyn dyn;
  for (size_t i = 0; read_entry(fd, dynamic, i, dyn) && dyn.d_tag != DT_NULL; ++i) {
    if (dyn.d_tag != DT_NEEDED) continue;
    const std::string needed = name_at(fd, names, dyn.d_un.d_val);
    for (std::string_view lib : k_asan_libraries) {
      if (std::string_view(needed).substr(0, lib.size()) == lib) return true;
    }
  }
  return false;
}

uint32_t gnu_hash(std::string_view name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

// Whether the exported symbols hold name, looked up as the loader does in
// the GNU hash table: its header, one bucket and the chain from there.
bool exports(int fd, const Elf64_Shdr &hash, const Elf64_Shdr &symbols, const Elf64_Shdr &names,
             std::string_view name) {
  uint32_t head[4];  // buckets, first hashed symbol, bloom words, bloom shift
  if (!read_at(fd, head, sizeof head, static_cast<off_t>(hash.sh_offset)) || head[0] == 0) {
    return false;
  }
  const uint32_t h = gnu_hash(name);
  const off_t buckets = static_cast<off_t>(hash.sh_offset + sizeof head + head[2] * sizeof(uint64_t));
  uint32_t index = 0;
  if (!read_at(fd, &index, sizeof index, buckets + (h % head[0]) * sizeof(uint32_t)) ||
      index < head[1]) {
    return false;
  }
  const off_t chains = buckets + static_cast<off_t>(head[0] * sizeof(uint32_t));
  for (;; ++index) {
    uint32_t chain = 0;
    if (!read_at(fd, &chain, sizeof chain, chains + (index - head[1]) * sizeof(uint32_t))) {
      return false;
    }
    Elf64_Sym sym;
    if ((chain | 1) == (h | 1) && read_entry(fd, symbols, index, sym) &&
        name_at(fd, names, sym.st_name) == name) {
      return true;
    }
    if ((chain & 1) != 0) return false;
  }
}

std::string runtime_of(int fd) {
  Elf64_Ehdr eh;
  if (!read_at(fd, &eh, sizeof eh, 0) || eh.e_shentsize != sizeof(Elf64_Shdr)) return "";
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!sections.empty() &&
      !read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr),
               static_cast<off_t>(eh.e_shoff))) {
    return "";
  }
  if (eh.e_shstrndx >= sections.size() || sections[eh.e_shstrndx].sh_size > k_section_names_cap) {
    return "";
  }
  const Elf64_Shdr &section_names = sections[eh.e_shstrndx];
  std::string names(section_names.sh_size, '\0');
  if (!read_at(fd, names.data(), names.size(), static_cast<off_t>(section_names.sh_offset))) {
    return "";
  }
  const Elf64_Shdr *hash = nullptr;
  for (const Elf64_Shdr &sh : sections) {
    if (sh.sh_name < names.size()) {
      const std::string_view name(names.c_str() + sh.sh_name);
      for (std::string_view go : k_go_sections) {
        if (name == go) {
          return "is a Go program, whose runtime reports its own crashes: it runs without the "
                 "layer";
        }
      }
    }
    if (sh.sh_type == SHT_GNU_HASH) hash = &sh;
  }
  bool asan = false;
  for (const Elf64_Shdr &sh : sections) {
    if (sh.sh_type == SHT_DYNAMIC && sh.sh_link < sections.size()) {
      asan = asan || needs_asan_library(fd, sh, sections[sh.sh_link]);
    }
  }
  if (!asan && hash != nullptr && hash->sh_link < sections.size()) {
    const Elf64_Shdr &symbols = sections[hash->sh_link];
    asan = symbols.sh_link < sections.size() &&
           exports(fd, *hash, symbols, sections[symbols.sh_link], k_asan_entry);
  }
  if (!asan) return "";
  return "is built with the address sanitizer, which reports its own crashes: it runs without the "
         "layer";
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
