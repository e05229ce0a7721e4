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
  uint8_t id[k_build_id_cap];
  size_t id_len;  // 0: the module has no build-id note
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

// What name_frame found out about the frame's module; all null when the
// address is in no module.
struct frame_module {
  const void *base;
  struct link_map *map;
  const char *path;
};

// The longest symbol name read from a table: longer than any frame's text,
// so a name cut here makes a frame cut with "..." (join_cut).
constexpr size_t k_symbol_name_cap = 1024 + 1;

// Names the frame at address into out (cap bytes, 2 * k_cut_tail_cap < cap <
// k_symbol_name_cap), cut as the log cuts a line too long for it;
// returns its length. The program's frames take program (its real path,
// or null for the loader's name). A frame the loader has no exported name
// for is named from its module's symbol table where it has one.
inline size_t name_frame(void *address, char *out, size_t cap, frame_module *mod,
                         const char *program = nullptr) {
  Dl_info info = {};
  *mod = frame_module{nullptr, nullptr, nullptr};
  void *extra = nullptr;
  if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return unnamed_frame(address, out);
  }
  struct link_map *const map = static_cast<struct link_map *>(extra);
  if (program != nullptr && is_program(map)) info.dli_fname = program;
  *mod = frame_module{info.dli_fbase, map, info.dli_fname};
  char symbol[k_symbol_name_cap];
  if (info.dli_sname == nullptr && map != nullptr) {
    uint8_t id[k_build_id_cap];
    const expected_build build = {id, read_build_id(info.dli_fbase, map, id)};
    uintptr_t start = 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    if (symbol_for(info.dli_fname, build, at - map->l_addr, symbol, sizeof symbol, &start) > 0) {
      info.dli_sname = symbol;
      info.dli_saddr = reinterpret_cast<void *>(map->l_addr + start);
    }
  }
  // The tail: "+0x1d) [0x55...]", or ") [0x55...]" for a module at 0 with no symbol.
  char tail[k_cut_tail_cap];
  char *t = tail;
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  const uintptr_t from = info.dli_sname != nullptr ? reinterpret_cast<uintptr_t>(info.dli_saddr)
                                                   : static_cast<uintptr_t>(map != nullptr ? map->l_addr : 0);
  if (info.dli_sname != nullptr || from != 0) {
    t = text::put_text(t, at >= from ? "+0x" : "-0x");
    t = text::put_hex_digits(t, at >= from ? at - from : from - at);
  }
  t = text::put_text(t, ") [");
  t = text::put_hex(t, at);
  t = text::put_text(t, "]");
  const size_t tail_len = static_cast<size_t>(t - tail);
  const size_t fname_len = strlen(info.dli_fname);
  const size_t sname_len = info.dli_sname != nullptr ? strlen(info.dli_sname) : 0;
  const size_t total = fname_len + 1 + sname_len + tail_len;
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
  put(info.dli_fname, fname_len);
  put("(", 1);
  if (sname_len > 0) put(info.dli_sname, sname_len);
  if (total <= cap) {
    put(tail, tail_len);
    return total;
  }
  return join_cut(out, cap, tail, tail_len);
}

// Whether address lies in an executable segment of the frame's module: an
// interrupted address there is code, and is named like any frame.
inline bool in_code(const frame_module &mod, const void *address) {
  if (mod.base == nullptr || mod.map == nullptr) return false;
  const auto *eh = static_cast<const ElfW(Ehdr) *>(mod.base);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_phentsize != sizeof(ElfW(Phdr))) {
    return false;
  }
  const auto *ph =
      reinterpret_cast<const ElfW(Phdr) *>(static_cast<const char *>(mod.base) + eh->e_phoff);
  const uintptr_t at = reinterpret_cast<uintptr_t>(address) - mod.map->l_addr;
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
  // Records a frame's module; a module seen before is not read again.
  void note(const void *base, const struct link_map *map, const char *path) {
    if (base == nullptr || map == nullptr) return;
    for (size_t i = 0; i < count_; ++i) {
      if (modules_[i].base == base) return;
    }
    if (count_ == k_module_cap) return;
    module_build &m = modules_[count_];
    m.base = base;
    m.path = path;
    m.id_len = 0;
    ++count_;  // counted before the read: a fault in it leaves "none"
    m.id_len = read_build_id(base, map, m.id);
  }
  size_t count() const { return count_; }
  const module_build &at(size_t i) const { return modules_[i]; }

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

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_MODULES_H
