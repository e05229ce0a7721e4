#include "modules.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace vorn::crash {

namespace {

// Separate debug files are looked up by build-id and debuglink in the
// default places (beside the module, .debug/, /usr/lib/debug).
const Dwfl_Callbacks k_callbacks = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    nullptr,
};

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A regular file with the ELF header of an x86-64 program or library; the
// reason it is not, otherwise. Nothing else is handed to libdwfl.
std::string why_not_a_module(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return strerror(errno);
  Elf64_Ehdr header;
  const ssize_t n = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64 ||
      (header.e_type != ET_EXEC && header.e_type != ET_DYN)) {
    return "not an x86-64 program or library";
  }
  return "";
}

bool has_section(Elf *elf, GElf_Word type) {
  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) != nullptr && shdr.sh_type == type) return true;
  }
  return false;
}

// The loaded segment of the file that holds [address, address + n).
bool find_segment(Dwfl_Module *mod, uint64_t address, size_t n, GElf_Phdr &out, Elf *&elf) {
  GElf_Addr bias = 0;
  elf = dwfl_module_getelf(mod, &bias);
  size_t count = 0;
  if (elf == nullptr || elf_getphdrnum(elf, &count) != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr || phdr.p_type != PT_LOAD) {
      continue;
    }
    const uint64_t start = phdr.p_vaddr + bias;
    if (address >= start && address - start < phdr.p_memsz &&
        phdr.p_memsz - (address - start) >= n) {
      out = phdr;
      return true;
    }
  }
  return false;
}

}  // namespace

module::module(std::string logged, std::string path,
               std::string problem) :logged_(std::move(logged)),
    path_(std::move(path)), problem_(std::move(problem)) {
  if (!path_.empty()) open_file();
}

module::~module() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

void module::open_file() {
  struct stat st;
  if (stat(path_.c_str(), &st) == 0) mtime_ = st.st_mtim.tv_sec;
  dwfl_ = dwfl_begin(&k_callbacks);
  if (dwfl_ == nullptr) {
    problem_ = "cannot read " + path_ + ": " + dwfl_errmsg(-1);
    path_.clear();
    return;
  }
  // Placed at its link address: a module's addresses are the file's own.
  dwfl_report_begin(dwfl_);
  mod_ = dwfl_report_elf(dwfl_, base_name(path_).c_str(), path_.c_str(), -1, 0, true);
  dwfl_report_end(dwfl_, nullptr, nullptr);
  if (mod_ == nullptr) {
    problem_ = "cannot read " + path_ + ": " + dwfl_errmsg(-1);
    path_.clear();
    return;
  }
  Dwarf_Addr bias = 0;
  has_debug_info_ = dwfl_module_getdwarf(mod_, &bias) != nullptr;
  GElf_Addr elf_bias = 0;
  Elf *elf = dwfl_module_getelf(mod_, &elf_bias);
  has_symbol_table_ = has_debug_info_ || (elf != nullptr && has_section(elf, SHT_SYMTAB));
}

bool module::symbol_address(const std::string &name, uint64_t &address) {
  if (mod_ == nullptr) return false;
  if (!names_read_) {
    names_read_ = true;
    const int count = dwfl_module_getsymtab(mod_);
    for (int i = 1; i < count; ++i) {
      GElf_Sym sym;
      GElf_Addr addr = 0;
      const char *sym_name =
          dwfl_module_getsym_info(mod_, i, &sym, &addr, nullptr, nullptr, nullptr);
      if (sym_name == nullptr || *sym_name == '\0' || sym.st_shndx == SHN_UNDEF) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) continue;
      // A versioned name in a full symbol table: the dynamic table's name is the part before '@'.
      const std::string_view plain(sym_name, strcspn(sym_name, "@"));
      const bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
      for (const std::string_view key : {std::string_view(sym_name), plain}) {
        auto [it, added] = names_.emplace(std::string(key), addr);
        if (!added && global) it->second = addr;  // an exported name wins over a local one
      }
    }
  }
  const auto it = names_.find(name);
  if (it == names_.end()) return false;
  address = it->second;
  return true;
}

bool module::in_code(uint64_t address) const {
  GElf_Phdr phdr;
  Elf *elf = nullptr;
  return mod_ != nullptr && find_segment(mod_, address, 1, phdr, elf) && (phdr.p_flags & PF_X) != 0;
}

bool module::read(uint64_t address, void *out, size_t n) const {
  GElf_Phdr phdr;
  Elf *elf = nullptr;
  if (mod_ == nullptr || !find_segment(mod_, address, n, phdr, elf)) return false;
  GElf_Addr bias = 0;
  dwfl_module_getelf(mod_, &bias);
  const uint64_t in_segment = address - (phdr.p_vaddr + bias);
  if (in_segment + n > phdr.p_filesz) return false;
  Elf_Data *data =
      elf_getdata_rawchunk(elf, static_cast<int64_t>(phdr.p_offset + in_segment), n, ELF_T_BYTE);
  if (data == nullptr || data->d_size < n) return false;
  memcpy(out, data->d_buf, n);
  return true;
}

module &module_cache::get(const std::string &logged) {
  auto it = modules_.find(logged);
  if (it == modules_.end()) {
    std::string problem;
    std::string path = locate(logged, problem);
    it = modules_.emplace(logged, std::make_unique<module>(logged, path, problem)).first;
  }
  return *it->second;
}

// The file for a logged module name; empty, with the reason, when none fits.
std::string module_cache::locate(const std::string &logged, std::string &problem) const {
  const bool absolute = !logged.empty() && logged[0] == '/';
  if (!options_.exe.empty() && (!absolute || base_name(logged) == base_name(options_.exe))) {
    const std::string why = why_not_a_module(options_.exe);
    if (why.empty()) return options_.exe;
    problem = "--exe " + options_.exe + ": " + why;
    return "";
  }
  if (absolute || logged.find('/') != std::string::npos) {
    // A relative name is tried from here; the crashed process may have had another folder.
    const std::string why = why_not_a_module(logged);
    if (why.empty()) return logged;
    problem = absolute ? "not found: " + logged + ": " + why
                       : "not found: " + logged + " (a relative name: give the program with --exe)";
    return "";
  }
  std::string_view dirs = options_.search_path;
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + logged;
    if (why_not_a_module(candidate).empty()) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  problem = "not found: " + logged + " (not in PATH: give the program with --exe)";
  return "";
}

}  // namespace vorn::crash
