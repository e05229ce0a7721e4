// The name of a function that the loader does not export, read from its
// module's symbol table on disk: the full one (.symtab) where the module
// keeps it, else the dynamic one (.dynsym). A reader of the raw trace then
// sees "module(name+0x1d) [0x55...]" for a static function too, where the
// loader's dladdr gives only "module(+0x8aa4) [0x55...]".
//
// The section headers and the symbol table are not mapped, so the file is
// read with pread through one descriptor, opened and closed here, in pieces
// on the stack: no allocator. A module that cannot be opened or holds no
// table (stripped) gets no name and keeps the loader's form. The fatal run
// calls this inside its bounded naming stage: a huge table or a slow disk is
// cut off by the watchdog like any naming (a descriptor given up that way
// stays open until the process ends, which is soon). The file at the path
// may no longer be the one mapped (rebuilt, upgraded): its build-id must be
// the mapped module's, or its names would be another build's.
#ifndef VORN_EXCEPTION_SYMTAB_H
#define VORN_EXCEPTION_SYMTAB_H

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

namespace vorn::exception {

constexpr unsigned char k_elf_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
// Symbols read per pread: a piece of the table on the stack.
constexpr size_t k_symbols_per_read = 64;
static_assert(k_symbols_per_read * sizeof(ElfW(Sym)) <= 2048, "the piece fits a handler's stack");
// Section headers beyond this many are not looked at: no module has that many.
constexpr size_t k_section_cap = 4096;
// Program headers, and the bytes of a note segment, looked at for the build-id.
constexpr size_t k_segment_cap = 64;
constexpr size_t k_note_read_cap = 512;
// The longest build-id compared.
constexpr size_t k_file_id_cap = 64;

struct symbol_match {
  bool found = false;
  uintptr_t start = 0;  // the symbol's address in the file (before the module's load bias)
  uint32_t name = 0;    // its name's offset in the string table
  bool global = false;
};

// Reads exactly len bytes at offset; false otherwise.
inline bool read_at(int fd, void *out, size_t len, off_t offset) {
  return pread(fd, out, len, offset) == static_cast<ssize_t>(len);
}

// A function symbol that holds the address is a match; of two, an exported
// one wins over a local one (an alias), then the later start (an inner one).
inline void consider(const ElfW(Sym) &sym, uintptr_t vaddr, symbol_match *best) {
  const unsigned type = ELF32_ST_TYPE(sym.st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return;
  if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) return;
  if (vaddr < sym.st_value || vaddr - sym.st_value >= sym.st_size) return;
  const bool global = ELF32_ST_BIND(sym.st_info) != STB_LOCAL;
  if (best->found && (best->global && !global)) return;
  if (best->found && best->global == global && best->start > sym.st_value) return;
  *best = symbol_match{true, static_cast<uintptr_t>(sym.st_value), sym.st_name, global};
}

// The table's section (SHT_SYMTAB, else SHT_DYNSYM) and its string table.
struct symbol_table {
  ElfW(Shdr) symbols;
  ElfW(Shdr) strings;
};

// The GNU build-id among the notes from p to end into id (k_file_id_cap
// bytes, cut there); its length, 0 for none. The notes may come from a
// mapped module or from a file read onto the stack: both are walked here.
inline size_t build_id_in_notes(const char *p, const char *end, uint8_t *id) {
  while (p + sizeof(ElfW(Nhdr)) <= end) {
    const auto *nh = reinterpret_cast<const ElfW(Nhdr) *>(p);
    const char *name = p + sizeof(ElfW(Nhdr));
    const char *desc = name + ((nh->n_namesz + 3) & ~3U);
    const char *next = desc + ((nh->n_descsz + 3) & ~3U);
    if (next > end) return 0;
    if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
      const size_t n = nh->n_descsz < k_file_id_cap ? nh->n_descsz : k_file_id_cap;
      memcpy(id, desc, n);
      return n;
    }
    p = next;
  }
  return 0;
}

// The GNU build-id in the file's note segments into id (k_file_id_cap
// bytes, cut there as the module table cuts it); its length, 0 for none.
inline size_t file_build_id(int fd, const ElfW(Ehdr) &eh, uint8_t *id) {
  if (eh.e_phentsize != sizeof(ElfW(Phdr))) return 0;
  for (size_t i = 0; i < eh.e_phnum && i < k_segment_cap; ++i) {
    ElfW(Phdr) ph;
    if (!read_at(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) return 0;
    if (ph.p_type != PT_NOTE) continue;
    alignas(ElfW(Nhdr)) char notes[k_note_read_cap];
    const size_t len = ph.p_filesz < sizeof notes ? ph.p_filesz : sizeof notes;
    if (!read_at(fd, notes, len, static_cast<off_t>(ph.p_offset))) continue;
    const size_t n = build_id_in_notes(notes, notes + len, id);
    if (n != 0) return n;
  }
  return 0;
}

inline bool read_header(int fd, ElfW(Ehdr) *eh) {
  return read_at(fd, eh, sizeof *eh, 0) && memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
         eh->e_ident[EI_CLASS] == k_elf_class;
}

inline bool find_table(int fd, const ElfW(Ehdr) &eh, symbol_table *table) {
  if (eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0 || eh.e_shnum > k_section_cap) {
    return false;
  }
  bool have_dynamic = false;
  ElfW(Shdr) dynamic = {};
  bool have_full = false;
  ElfW(Shdr) full = {};
  for (size_t i = 0; i < eh.e_shnum && !have_full; ++i) {
    ElfW(Shdr) sh;
    if (!read_at(fd, &sh, sizeof sh, static_cast<off_t>(eh.e_shoff + i * sizeof sh))) return false;
    if (sh.sh_type == SHT_SYMTAB) {
      full = sh;
      have_full = true;
    } else if (sh.sh_type == SHT_DYNSYM && !have_dynamic) {
      dynamic = sh;
      have_dynamic = true;
    }
  }
  if (!have_full && !have_dynamic) return false;
  table->symbols = have_full ? full : dynamic;
  if (table->symbols.sh_entsize != sizeof(ElfW(Sym)) || table->symbols.sh_link >= eh.e_shnum) {
    return false;
  }
  return read_at(fd, &table->strings, sizeof table->strings,
                 static_cast<off_t>(eh.e_shoff + table->symbols.sh_link * sizeof(ElfW(Shdr)))) &&
         table->strings.sh_type == SHT_STRTAB;
}

// The best match for vaddr in the open module file.
inline symbol_match match_in(int fd, const symbol_table &table, uintptr_t vaddr) {
  symbol_match best;
  const size_t count = table.symbols.sh_size / sizeof(ElfW(Sym));
  ElfW(Sym) piece[k_symbols_per_read];
  for (size_t first = 0; first < count; first += k_symbols_per_read) {
    const size_t n = count - first < k_symbols_per_read ? count - first : k_symbols_per_read;
    if (!read_at(fd, piece, n * sizeof(ElfW(Sym)),
                 static_cast<off_t>(table.symbols.sh_offset + first * sizeof(ElfW(Sym))))) {
      return best;
    }
    for (size_t i = 0; i < n; ++i) consider(piece[i], vaddr, &best);
  }
  return best;
}

// The mapped module's build-id, which the file must have as well.
struct expected_build {
  const uint8_t *id;
  size_t len;  // 0: the module has none, nor may the file
};

inline bool same_build(int fd, const ElfW(Ehdr) &eh, const expected_build &want) {
  uint8_t id[k_file_id_cap];
  const size_t len = file_build_id(fd, eh, id);
  return len == want.len && memcmp(id, want.id, len) == 0;
}

// Looks up the function holding vaddr (an address in the file's own terms:
// the run-time address less the module's load bias) in the module at path,
// when that file is the build mapped. Its name, cut to cap - 1 bytes and
// terminated, goes to name; its start to *start. Returns the name's
// length, 0 when there is none.
inline size_t symbol_for(const char *path, const expected_build &build, uintptr_t vaddr,
                         char *name, size_t cap, uintptr_t *start) {
  if (path == nullptr || path[0] != '/' || cap < 2) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);  // a system call: async-signal-safe
  if (fd < 0) return 0;
  size_t len = 0;
  ElfW(Ehdr) eh;
  symbol_table table;
  if (read_header(fd, &eh) && same_build(fd, eh, build) && find_table(fd, eh, &table)) {
    const symbol_match best = match_in(fd, table, vaddr);
    if (best.found && best.name < table.strings.sh_size) {
      const size_t room = table.strings.sh_size - best.name;
      const size_t want = room < cap - 1 ? room : cap - 1;
      const ssize_t got =
          pread(fd, name, want, static_cast<off_t>(table.strings.sh_offset + best.name));
      if (got > 0) {
        len = strnlen(name, static_cast<size_t>(got));
        name[len] = '\0';
        *start = best.start;
      }
    }
  }
  close(fd);
  return len;
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_SYMTAB_H
