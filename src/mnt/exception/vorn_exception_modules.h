// The name of each frame of a trace and the build of the module it is in,
// found without the allocator.
//
// A frame is named by the loader's dladdr1, which is what backtrace_symbols
// calls as well, in the same text: "module(symbol+0x1d) [0x55...]",
// "module(+0x1d) [0x55...]", "module() [0x55...]", or "[0x55...]" for an
// address in no module. The same call gives the module's link map, whose
// mapped ELF header leads to its program headers and notes: the build-id is
// read from the module as it is mapped, so a module rebuilt or removed on
// disk since it was loaded still says which build crashed.
//
// The loader names exported functions only; a frame it leaves unnamed is
// looked up in the module's symbol table on disk (vorn_exception_symtab.h,
// the one step here that opens a file), in the same text. The program is
// named by /proc/self/exe, not by the loader's argv[0].
//
// dladdr1 takes the loader's lock, which a dlopen on another thread may be
// holding: the fatal run calls everything here inside its bounded naming
// stage, where a wait that does not end is cut off by the watchdog and a
// fault goes back to the stage's start. The alternative, finding each
// module in /proc/self/maps, would need a descriptor the process may not
// have left; naming takes the lock already, so the build-id costs no new risk.
#ifndef VORN_EXCEPTION_MODULES_H
#define VORN_EXCEPTION_MODULES_H

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "vorn_exception_frame_text.h"
#include "vorn_exception_symtab.h"
#include "vorn_log_line_format.h"
#include "vorn_log_text.h"

namespace vorn::exception {

// The longest build-id kept; a longer one (a hand-given --build-id) is cut.
constexpr size_t k_build_id_cap = 64;
static_assert(k_build_id_cap == k_file_id_cap, "a file's build-id is cut where the module's is");
// Distinct modules a trace lists; frames of further ones get no module line.
constexpr size_t k_module_cap = 32;

struct module_build {
  const void *base;  // the module's mapped start, which tells modules apart
  const char *path;  // the loader's name for it, as the frames spell it
  const struct link_map *map;
  bool program;      // the program itself: its file is /proc/self/exe
  uint8_t id[k_build_id_cap];
  size_t id_len;     // 0: the module has no build-id note
  // Its file, opened for the names of its frames once its table was read;
  // -1 when it was not or could not be.
  int fd;
  bool table_tried;
  bool table_whole;  // read to its end: a read given up names nothing
  symbol_table table;
};

// The GNU build-id of the mapped module whose link map is given, from its
// PT_NOTE segments; returns its length in id (0 when there is none).
inline size_t read_build_id(const void *base, const struct link_map *map, uint8_t *id) {
  const auto *eh = static_cast<const ElfW(Ehdr) *>(base);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr))) return 0;
  const auto *ph =
      reinterpret_cast<const ElfW(Phdr) *>(static_cast<const char *>(base) + eh->e_phoff);
  for (size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    const char *p = reinterpret_cast<const char *>(map->l_addr + ph[i].p_vaddr);
    const size_t len = build_id_in_notes(p, p + ph[i].p_memsz, id);
    if (len != 0) return len;
  }
  return 0;
}

// The program's real path into out (cap bytes), terminated; 0 when it cannot
// be read. The loader names the program by argv[0], which may be relative
// or a process title; /proc/self/exe is the file that runs, and readlink
// needs no descriptor (a system call: async-signal-safe).
inline size_t program_path(char *out, size_t cap) {
  const ssize_t n = readlink("/proc/self/exe", out, cap - 1);
  if (n <= 0 || static_cast<size_t>(n) >= cap - 1) return 0;  // maybe cut: not a path
  size_t len = static_cast<size_t>(n);
  // A program removed or replaced since it started: the kernel adds this to
  // the path it ran from, which is what the module line names.
  constexpr char k_deleted[] = " (deleted)";
  constexpr size_t k_deleted_len = sizeof k_deleted - 1;
  if (len > k_deleted_len && memcmp(out + len - k_deleted_len, k_deleted, k_deleted_len) == 0) {
    len -= k_deleted_len;
  }
  out[len] = '\0';
  return len;
}

// The loader's link map of the program itself has an empty name.
inline bool is_program(const struct link_map *map) {
  return map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0';
}

// The device and inode of the mapping that holds base, as /proc/self/maps
// shows them ("start-end perms offset major:minor inode path"), read in
// pieces on the stack through a descriptor opened and closed here; false
// when the file cannot be read or no mapping holds base.
inline bool mapping_inode(const void *base, mapped_identity *out) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);  // a system call
  if (fd < 0) return false;
  const uint64_t at = reinterpret_cast<uintptr_t>(base);
  // The fields read, by their place on the line; the path after them is skipped.
  enum { k_start, k_end, k_perms, k_offset, k_major, k_minor, k_inode, k_rest };
  uint64_t v[k_rest] = {};
  int field = k_start;
  bool found = false;
  char piece[512];
  ssize_t n;
  while (!found && (n = read(fd, piece, sizeof piece)) > 0) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = piece[i];
      if (c == '\n') {
        found = field >= k_inode && v[k_start] <= at && at < v[k_end];
        if (!found) {
          memset(v, 0, sizeof v);
          field = k_start;
        }
        continue;
      }
      if (field == k_rest) continue;
      const bool ends = (field == k_start && c == '-') || (field == k_major && c == ':') ||
                        (field != k_start && field != k_major && c == ' ');
      if (ends) {
        ++field;
        continue;
      }
      if (field == k_perms) continue;
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) continue;
      v[field] = v[field] * (field == k_inode ? 10 : 16) + static_cast<uint64_t>(digit);
    }
  }
  close(fd);
  if (!found) return false;
  out->inode_known = true;
  out->dev_major = static_cast<unsigned>(v[k_major]);
  out->dev_minor = static_cast<unsigned>(v[k_minor]);
  out->inode = v[k_inode];
  return true;
}

// The longest symbol name read from a table: longer than any frame's text,
// so a name cut here makes a frame cut with "..." (join_cut).
constexpr size_t k_symbol_name_cap = 1024 + 1;

// Whether address lies in an executable segment of the module mapped at
// base: an interrupted address there is code, and is named like any frame.
inline bool in_code(const void *base, const struct link_map *map, const void *address) {
  if (base == nullptr || map == nullptr) return false;
  const auto *eh = static_cast<const ElfW(Ehdr) *>(base);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr))) {
    return false;
  }
  const auto *ph =
      reinterpret_cast<const ElfW(Phdr) *>(static_cast<const char *>(base) + eh->e_phoff);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address) - map->l_addr;
  for (size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X) != 0 && at >= ph[i].p_vaddr &&
        at - ph[i].p_vaddr < ph[i].p_memsz) {
      return true;
    }
  }
  return false;
}

// The table of the trace's modules in order of their first frame.
class module_table {
 public:
  static constexpr size_t k_none = k_module_cap;

  // Records a frame's module; a module seen before is not read again.
  // Returns its index, k_none when it is not recorded.
  size_t note(const void *base, const struct link_map *map, const char *path) {
    if (base == nullptr || map == nullptr) return k_none;
    for (size_t i = 0; i < count_; ++i) {
      if (modules_[i].base == base) return i;
    }
    if (count_ == k_module_cap) return k_none;
    module_build &m = modules_[count_];
    m.base = base;
    m.path = path;
    m.map = map;
    m.program = is_program(map);
    m.id_len = 0;
    m.fd = -1;
    m.table_tried = false;
    m.table_whole = false;
    ++count_;  // counted before the read: a fault in it leaves "none"
    m.id_len = read_build_id(base, map, m.id);
    return count_ - 1;
  }
  size_t count() const { return count_; }
  const module_build &at(size_t i) const { return modules_[i]; }
  module_build &at(size_t i) { return modules_[i]; }

  // Closes the files opened for names.
  void close_files() {
    for (size_t i = 0; i < count_; ++i) {
      if (modules_[i].fd >= 0) close(modules_[i].fd);  // a system call
      modules_[i].fd = -1;
    }
  }

 private:
  module_build modules_[k_module_cap];
  size_t count_ = 0;
};

// "module: <path> build-id <hex>" or "... build-id none" into out (cap
// bytes); returns the length, or 0 when the path is too long for the line.
inline size_t format_module(char *out, size_t cap, const module_build &m) {
  const size_t path_len = strlen(m.path);
  if (path_len + 64 + 2 * k_build_id_cap > cap) return 0;
  char *p = text::put_text(out, line_format::k_module_head);
  p = text::put_text(p, m.path, path_len);
  p = text::put_text(p, line_format::k_build_id_head);
  if (m.id_len == 0) {
    p = text::put_text(p, line_format::k_no_build_id);
  } else {
    for (size_t i = 0; i < m.id_len; ++i) {
      *p++ = text::k_hex_digits[m.id[i] >> 4];
      *p++ = text::k_hex_digits[m.id[i] & 0xf];
    }
  }
  return static_cast<size_t>(p - out);
}

// Opens the module's file for names when it is the mapped one; its table's
// sections go to m.table. The program's own file is /proc/self/exe, the
// inode that runs; its path is tried where /proc is missing.
inline int open_mapped_module(const module_build &m, symbol_table *table) {
  struct stat st;
  bool runs = m.program;
  int fd = runs ? open_module_file("/proc/self/exe", &st) : -1;
  if (fd < 0) {
    runs = false;
    fd = open_module_file(m.path, &st);
  }
  if (fd < 0) return -1;
  mapped_identity want = {m.id, m.id_len, runs, 0, 0, 0};
  if (runs) {
    want.dev_major = major(st.st_dev);
    want.dev_minor = minor(st.st_dev);
    want.inode = static_cast<uint64_t>(st.st_ino);
  } else if (m.id_len == 0) {
    mapping_inode(m.base, &want);
  }
  ElfW(Ehdr) eh;
  if (read_header(fd, &eh) && is_mapped_module(fd, st, eh, want) && find_table(fd, eh, table)) {
    return fd;
  }
  close(fd);
  return -1;
}

// A trace's frames and their names, in three kinds of steps that the fatal
// run bounds one by one: each frame located by the loader (locate), each
// module's table read once for all its frames (read_table), each frame's
// text (text). Lives on the stack of the trace; the module files it opens
// stay open until close_files.
constexpr size_t k_frame_cap = 100;

class frame_namer {
 public:
  frame_namer(module_table *modules, const char *program) : modules_(modules), program_(program) {}

  // Adds a frame. exact: the interrupted address, or the kernel's restorer
  // (no return address: named where it stands); code_only: named only when
  // it lies in a module's code (a call into nothing stays bare).
  void add(void *address, bool exact, bool code_only) {
    if (count_ == k_frame_cap) return;
    frame_site &f = frames_[count_++];
    f = frame_site{};
    f.address = address;
    f.exact = exact;
    f.code_only = code_only;
    f.module = module_table::k_none;
  }
  size_t count() const { return count_; }

  // Asks the loader about frame i and notes its module.
  void locate(size_t i) {
    frame_site &f = frames_[i];
    const uintptr_t at = reinterpret_cast<uintptr_t>(f.address);
    void *const lookup = reinterpret_cast<void *>(f.exact || at == 0 ? at : at - 1);
    Dl_info info = {};
    void *extra = nullptr;
    if (dladdr1(lookup, &info, &extra, RTLD_DL_LINKMAP) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
      f.located = true;
      return;
    }
    struct link_map *const map = static_cast<struct link_map *>(extra);
    if (f.code_only && !in_code(info.dli_fbase, map, f.address)) {
      f.located = true;
      return;
    }
    f.path = program_ != nullptr && is_program(map) ? program_ : info.dli_fname;
    f.base = info.dli_fbase;
    f.map = map;
    f.symbol = info.dli_sname;
    f.symbol_at = reinterpret_cast<uintptr_t>(info.dli_saddr);
    f.module = modules_->note(f.base, map, f.path);
    f.located = true;
  }

  // Reads module m's table once, for every located frame of it the loader
  // left unnamed.
  void read_table(size_t m) {
    module_build &mod = modules_->at(m);
    symbol_wanted wanted[k_frame_cap];
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      frame_site &f = frames_[i];
      if (!f.located || f.module != m || f.symbol != nullptr) continue;
      wanted[n++] = symbol_wanted{lookup_of(f) - mod.map->l_addr, &f.table};
    }
    if (n == 0 || mod.table_tried) return;
    mod.table_tried = true;
    mod.fd = open_mapped_module(mod, &mod.table);
    if (mod.fd < 0) return;
    sort_wanted(wanted, n);
    mod.table_whole = match_all(mod.fd, mod.table, wanted, n);
  }

  // Frame i's text into out (cap bytes, 2 * k_cut_tail_cap < cap <
  // k_symbol_name_cap), cut as the log cuts a line too long for it; its
  // length. A frame not located is shown bare.
  size_t text(size_t i, char *out, size_t cap) const {
    const frame_site &f = frames_[i];
    if (!f.located || f.path == nullptr) return unnamed_frame(f.address, out);
    const char *sname = f.symbol;
    uintptr_t from = sname != nullptr ? f.symbol_at : static_cast<uintptr_t>(f.map->l_addr);
    char symbol[k_symbol_name_cap];
    if (sname == nullptr && f.table.found && f.module != module_table::k_none) {
      const module_build &mod = modules_->at(f.module);
      if (mod.table_whole &&
          read_symbol_name(mod.fd, mod.table, f.table.name, symbol, sizeof symbol) > 0) {
        sname = symbol;
        from = f.map->l_addr + f.table.start;
      }
    }
    return frame_text(f, sname, from, out, cap);
  }

 private:
  struct frame_site {
    void *address;  // as the trace shows it
    bool exact;
    bool code_only;
    bool located;          // the loader has answered
    const char *path;      // the module as the frame shows it; null: no module holds it
    const void *base;
    struct link_map *map;
    const char *symbol;    // the loader's name; null: none exported
    uintptr_t symbol_at;
    size_t module;         // in the module table; k_none: not noted
    symbol_match table;    // from the module's table
  };

  static uintptr_t lookup_of(const frame_site &f) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(f.address);
    return f.exact || at == 0 ? at : at - 1;
  }

  // "path(sname+0x1d) [0x55...]", or "path(+0x1d) [...]" from the module's
  // start, or "path() [...]" for a module at 0 with no symbol.
  static size_t frame_text(const frame_site &f, const char *sname, uintptr_t from, char *out,
                           size_t cap) {
    char tail[k_cut_tail_cap];
    char *t = tail;
    const uintptr_t at = reinterpret_cast<uintptr_t>(f.address);
    if (sname != nullptr || from != 0) {
      t = text::put_text(t, at >= from ? "+0x" : "-0x");
      t = text::put_hex_digits(t, at >= from ? at - from : from - at);
    }
    t = text::put_text(t, ") [");
    t = text::put_hex(t, at);
    t = text::put_text(t, "]");
    const size_t tail_len = static_cast<size_t>(t - tail);
    const size_t path_len = strlen(f.path);
    const size_t sname_len = sname != nullptr ? strlen(sname) : 0;
    const size_t total = path_len + 1 + sname_len + tail_len;
    // The head is written as far as it fits; a line too long keeps its start,
    // "..." and the whole tail, as a cut line of the log does.
    char *p = out;
    size_t room = cap;
    auto put = [&](const char *s, size_t n) {
      const size_t k = n < room ? n : room;
      memcpy(p, s, k);
      p += k;
      room -= k;
    };
    put(f.path, path_len);
    put("(", 1);
    if (sname_len > 0) put(sname, sname_len);
    if (total <= cap) {
      put(tail, tail_len);
      return total;
    }
    return join_cut(out, cap, tail, tail_len);
  }

  module_table *modules_;
  const char *program_;  // the program's real path; null: the loader's name
  frame_site frames_[k_frame_cap];
  size_t count_ = 0;
};

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_MODULES_H
