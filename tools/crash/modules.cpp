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

// A dynamic symbol table that defines functions: the exported names a
// stripped library or -rdynamic program keeps.
bool defines_exported_functions(Elf *elf) {
  for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_DYNSYM || shdr.sh_entsize == 0) {
      continue;
    }
    Elf_Data *data = elf_getdata(scn, nullptr);
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 1; data != nullptr && i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) != nullptr &&
          GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF) {
        return true;
      }
    }
  }
  return false;
}

// Where the program's frames are: the one module named as no shared library is.
bool is_program(const std::string &logged) {
  return base_name(logged).find(".so") == std::string::npos;
}

std::string hex_of(const unsigned char *bytes, size_t n) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    hex += k_digits[bytes[i] >> 4];
    hex += k_digits[bytes[i] & 0xf];
  }
  return hex;
}

// The build-id in the notes of one section or segment's data.
std::string build_id_in(Elf_Data *data) {
  size_t offset = 0;
  GElf_Nhdr note;
  size_t name_at = 0;
  size_t desc_at = 0;
  while (data != nullptr && (offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
    const char *base = static_cast<const char *>(data->d_buf);
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
        memcmp(base + name_at, "GNU", 4) == 0 && note.n_descsz > 0) {
      return hex_of(reinterpret_cast<const unsigned char *>(base + desc_at), note.n_descsz);
    }
  }
  return "";
}

// The cache whose fetcher asks the servers for debug files; libdwfl's
// callbacks have no other way to reach it. vorn-crash reads on one thread.
fetcher *g_debuginfo_fetcher = nullptr;

// A separate debug file in the default places (beside the module, .debug/,
// /usr/lib/debug, by build-id and debuglink), else from a debuginfod server
// by the module's build-id, within the reading's budget.
int find_debuginfo(Dwfl_Module *mod, void **userdata, const char *modname, Dwarf_Addr base,
                   const char *file_name, const char *debuglink_file, GElf_Word debuglink_crc,
                   char **debuginfo_file_name) {
  const int fd = dwfl_standard_find_debuginfo(mod, userdata, modname, base, file_name,
                                              debuglink_file, debuglink_crc, debuginfo_file_name);
  if (fd >= 0 || g_debuginfo_fetcher == nullptr || !g_debuginfo_fetcher->enabled()) return fd;
  const unsigned char *bits = nullptr;
  GElf_Addr vaddr = 0;
  const int n = dwfl_module_build_id(mod, &bits, &vaddr);
  if (n <= 0) return fd;
  const std::string path = g_debuginfo_fetcher->debuginfo(hex_of(bits, static_cast<size_t>(n)));
  if (path.empty()) return fd;
  const int got = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (got < 0) return fd;
  *debuginfo_file_name = strdup(path.c_str());
  return got;
}

// Where separate debug files are looked for: the --module-path folders (by
// build-id, DIR/.build-id/xx/yyyy.debug, and by debuglink) before libdwfl's
// own places; null for those alone. Set by the cache, as the fetcher is.
char *g_debuginfo_path = nullptr;
// libdwfl's own places: beside the module, its .debug folder, /usr/lib/debug.
constexpr std::string_view k_default_debuginfo_path = ":.debug:/usr/lib/debug";

const Dwfl_Callbacks k_callbacks = {
    dwfl_build_id_find_elf,
    find_debuginfo,
    dwfl_offline_section_address,
    &g_debuginfo_path,
};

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

std::string read_build_id(const std::string &path) {
  if (!why_not_a_module(path).empty()) return "";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  elf_version(EV_CURRENT);
  Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  std::string id;
  size_t count = 0;
  if (elf != nullptr && elf_getphdrnum(elf, &count) == 0) {
    for (size_t i = 0; i < count && id.empty(); ++i) {
      GElf_Phdr phdr;
      if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr || phdr.p_type != PT_NOTE) {
        continue;
      }
      id = build_id_in(elf_getdata_rawchunk(elf, static_cast<int64_t>(phdr.p_offset), phdr.p_filesz,
                                            ELF_T_NHDR));
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return id;
}

module::module(std::string logged, std::string path, std::string problem, bool fetched)
    : logged_(std::move(logged)),
      path_(std::move(path)),
      problem_(std::move(problem)),
      fetched_(fetched) {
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
  if (has_debug_info_) split_problem_ = split_units_missing(mod_);
  const char *debug_file = nullptr;
  dwfl_module_info(mod_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debug_file);
  if (debug_file != nullptr) debug_file_ = debug_file;
  GElf_Addr elf_bias = 0;
  Elf *elf = dwfl_module_getelf(mod_, &elf_bias);
  has_symbol_table_ = has_debug_info_ || (elf != nullptr && has_section(elf, SHT_SYMTAB));
  exports_functions_ = !has_symbol_table_ && elf != nullptr && defines_exported_functions(elf);
  const unsigned char *bits = nullptr;
  GElf_Addr vaddr = 0;
  const int n = dwfl_module_build_id(mod_, &bits, &vaddr);
  if (n > 0) build_id_ = hex_of(bits, static_cast<size_t>(n));
  GElf_Ehdr ehdr;
  fixed_address_ = elf != nullptr && gelf_getehdr(elf, &ehdr) != nullptr && ehdr.e_type == ET_EXEC;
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

module::place_info &module::at(uint64_t pc) {
  // A bound, not a policy: past it the module starts over, which a folder
  // of logs reaches only with thousands of different addresses in one module.
  if (places_.size() >= k_max_places && places_.find(pc) == places_.end()) places_.clear();
  return places_[pc];
}

const std::vector<function_at> &module::functions(uint64_t pc) {
  place_info &p = at(pc);
  if (!p.functions) {
    p.functions = mod_ != nullptr ? functions_at(mod_, pc) : std::vector<function_at>{};
  }
  return *p.functions;
}

const std::string &module::symbol(uint64_t pc) {
  place_info &p = at(pc);
  if (!p.symbol) p.symbol = mod_ != nullptr ? symbol_at(mod_, pc) : "";
  return *p.symbol;
}

std::optional<bool> module::code_is(uint64_t address, const unsigned char *code, size_t n) {
  place_info &p = at(address);
  if (!p.code_matches) {
    std::vector<unsigned char> bytes(n);
    p.code_matches = read(address, bytes.data(), n)
                         ? std::optional<bool>(memcmp(bytes.data(), code, n) == 0)
                         : std::nullopt;
  }
  return *p.code_matches;
}

module_cache::module_cache(module_options options)
    : options_(std::move(options)),
      fetch_(options_.debuginfod_budget_s),
      module_path_used_(options_.module_paths.size(), false) {
  g_debuginfo_fetcher = &fetch_;
  // A folder whose name holds the list's separator cannot be listed: it is
  // still searched for the modules themselves.
  for (const std::string &dir : options_.module_paths) {
    if (dir.find(':') == std::string::npos) debuginfo_path_ += dir + ":";
  }
  if (!debuginfo_path_.empty()) {
    debuginfo_path_ += k_default_debuginfo_path;
    g_debuginfo_path = debuginfo_path_.data();
  }
}

module_cache::~module_cache() {
  // The modules go first: their files are read no more once the cache is gone.
  modules_.clear();
  by_age_.clear();
  if (g_debuginfo_fetcher == &fetch_) g_debuginfo_fetcher = nullptr;
  if (g_debuginfo_path == debuginfo_path_.data()) g_debuginfo_path = nullptr;
}

std::vector<std::string> module_cache::notes() const {
  std::vector<std::string> notes = unused_options();
  notes.insert(notes.end(), fetch_.notes().begin(), fetch_.notes().end());
  return notes;
}

std::shared_ptr<module> module_cache::get(const std::string &logged, const std::string *build_id) {
  // One file per module and build: a folder of logs may hold several builds of one path.
  const std::string key = logged + (build_id != nullptr ? "\n" + *build_id : "\n?");
  auto it = modules_.find(key);
  if (it != modules_.end()) {
    by_age_.splice(by_age_.begin(), by_age_, it->second.age);
    return it->second.kept;
  }
  if (modules_.size() >= k_max_modules) {
    modules_.erase(by_age_.back());
    by_age_.pop_back();
  }
  std::string problem;
  bool fetched = false;
  std::string path = locate(logged, build_id, problem, fetched);
  by_age_.push_front(key);
  entry e{std::make_shared<module>(logged, path, problem, fetched), by_age_.begin()};
  note_debug_file_folder(*e.kept);
  e.kept->set_debug_fetch_note(fetch_.debuginfo_note(e.kept->build_id()));
  return modules_.emplace(key, std::move(e)).first->second.kept;
}

// A debug file found in a --module-path folder uses that folder.
void module_cache::note_debug_file_folder(const module &m) {
  const std::string &debug = m.debug_file();
  for (size_t i = 0; i < options_.module_paths.size(); ++i) {
    const std::string &dir = options_.module_paths[i];
    if (!debug.empty() && debug.compare(0, dir.size(), dir) == 0) module_path_used_[i] = true;
  }
}

std::vector<std::string> module_cache::unused_options() const {
  std::vector<std::string> unused;
  if (!options_.exe.empty() && !exe_used_) {
    unused.push_back("--exe " + options_.exe +
                     " was not used: no frame is in a program (every module is a shared library)");
  }
  for (size_t i = 0; i < options_.module_paths.size(); ++i) {
    if (!module_path_used_[i]) {
      unused.push_back("--module-path " + options_.module_paths[i] +
                       " was not used: no module of a frame was found there");
    }
  }
  return unused;
}

// The file for a logged module name; empty, with the reason, when none fits.
std::string module_cache::locate(const std::string &logged, const std::string *build_id,
                                 std::string &problem, bool &fetched) {
  const bool absolute = !logged.empty() && logged[0] == '/';
  if (!options_.exe.empty() && is_program(logged)) {
    exe_used_ = true;
    const std::string why = why_not_a_module(options_.exe);
    if (why.empty()) return options_.exe;
    problem = "--exe " + options_.exe + ": " + why;
    return "";
  }
  // Candidates in order; the module path's first, each with its folder's index.
  std::vector<std::pair<std::string, size_t>> candidates;
  constexpr size_t k_not_an_option = SIZE_MAX;
  for (size_t i = 0; i < options_.module_paths.size(); ++i) {
    const std::string &dir = options_.module_paths[i];
    if (absolute) candidates.emplace_back(dir + logged, i);
    candidates.emplace_back(dir + "/" + base_name(logged), i);
  }
  if (absolute || logged.find('/') != std::string::npos) {
    // A relative name is tried from here; the crashed process may have had another folder.
    candidates.emplace_back(logged, k_not_an_option);
  } else {
    std::string_view dirs = options_.search_path;
    for (;;) {
      const size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      candidates.emplace_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + logged,
                              k_not_an_option);
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  const std::pair<std::string, size_t> *first = nullptr;
  const std::pair<std::string, size_t> *chosen = nullptr;
  for (const auto &c : candidates) {
    if (!why_not_a_module(c.first).empty()) continue;
    if (first == nullptr) first = &c;
    if (build_id == nullptr || read_build_id(c.first) == *build_id) {
      chosen = &c;
      break;
    }
  }
  std::string why_not_fetched;
  if (chosen == nullptr && build_id != nullptr && !build_id->empty()) {
    const std::string path = fetch_.executable(*build_id, why_not_fetched);
    if (!path.empty()) {
      fetched = true;
      return path;
    }
  }
  // No file of the crashed build: the first found is read, and said not to be it.
  if (chosen == nullptr) chosen = first;
  if (chosen != nullptr) {
    if (chosen->second != k_not_an_option) module_path_used_[chosen->second] = true;
    return chosen->first;
  }
  const std::string fetch_note = why_not_fetched.empty() ? "" : "; " + why_not_fetched;
  const std::string searched =
      (options_.module_paths.empty() ? "" : ", nor in --module-path") + fetch_note;
  if (absolute) {
    problem = "not found: " + logged + ": " + why_not_a_module(logged) + searched;
    return "";
  }
  // The option that finds it: --exe names the program alone; a library is
  // looked for in the folders of --module-path.
  const std::string hint =
      is_program(logged) ? "give the program with --exe" + searched
      : options_.module_paths.empty()
          ? "give its folder with --module-path" + fetch_note
          : "give its folder with --module-path; it is in none of those given" + fetch_note;
  const char *const why = logged.find('/') != std::string::npos ? "a relative name" : "not in PATH";
  problem = "not found: " + logged + " (" + why + ": " + hint + ")";
  return "";
}

}  // namespace vorn::crash
