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
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A frame waiting for its name from the table: its address in the file's
// own terms (the run-time address less the module's load bias) and the
// best symbol found for it so far.
struct symbol_wanted {
  uintptr_t vaddr;
  symbol_match *match;
};

// Sorts the wanted frames by address (at most a trace's worth: insertion).
inline void sort_wanted(symbol_wanted *wanted, size_t count) {
  for (size_t i = 1; i < count; ++i) {
    const symbol_wanted w = wanted[i];
    size_t j = i;
    for (; j > 0 && wanted[j - 1].vaddr > w.vaddr; --j) wanted[j] = wanted[j - 1];
    wanted[j] = w;
  }
}

// The first wanted frame at or above vaddr, in the sorted list.
inline size_t first_at_or_above(const symbol_wanted *wanted, size_t count, uintptr_t vaddr) {
  size_t lo = 0;
  size_t hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (wanted[mid].vaddr < vaddr) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Matches every wanted frame (sorted by sort_wanted) against the open
// module file's table in one read of it: a trace's frames in one module
// cost one pass over its table however many there are, and each symbol
// costs a search among them, not a test of each. False when the table could
// not be read to its end: what was found may not be the best.
inline bool match_all(int fd, const symbol_table &table, symbol_wanted *wanted, size_t count) {
  if (count == 0) return true;
  const size_t symbols = table.symbols.sh_size / sizeof(ElfW(Sym));
  ElfW(Sym) piece[k_symbols_per_read];
  for (size_t first = 0; first < symbols; first += k_symbols_per_read) {
    const size_t n = symbols - first < k_symbols_per_read ? symbols - first : k_symbols_per_read;
    if (!read_at(fd, piece, n * sizeof(ElfW(Sym)),
                 static_cast<off_t>(table.symbols.sh_offset + first * sizeof(ElfW(Sym))))) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      const ElfW(Sym) &sym = piece[i];
      if (sym.st_size == 0) continue;
      for (size_t k = first_at_or_above(wanted, count, sym.st_value);
           k < count && wanted[k].vaddr - sym.st_value < sym.st_size; ++k) {
        consider(sym, wanted[k].vaddr, wanted[k].match);
      }
    }
  }
  return true;
}

// The name at offset `name` of the table's strings, cut to cap - 1 bytes
// and terminated; its length, 0 when it cannot be read.
inline size_t read_symbol_name(int fd, const symbol_table &table, uint32_t name, char *out,
                               size_t cap) {
  if (cap < 2 || name >= table.strings.sh_size) return 0;
  const size_t room = table.strings.sh_size - name;
  const size_t want = room < cap - 1 ? room : cap - 1;
  const ssize_t got = pread(fd, out, want, static_cast<off_t>(table.strings.sh_offset + name));
  if (got <= 0) return 0;
  const size_t len = strnlen(out, static_cast<size_t>(got));
  out[len] = '\0';
  return len;
}

// Opens the file at path for reading its table, only when it is a regular
// file: a FIFO or a device put where a module was must neither block the
// open nor be read. Returns the descriptor, or -1.
inline int open_module_file(const char *path, struct stat *st) {
  if (path == nullptr || path[0] != '/') return -1;
  // System calls: async-signal-safe. O_NONBLOCK: the open of a FIFO
  // returns at once; a regular file reads as ever.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// What proves a file the mapped module: the build-id the mapping has, or,
// for a module without one, the device and inode the mapping shows.
struct mapped_identity {
  const uint8_t *id;
  size_t id_len;  // 0: the module has no build-id; the file must be the mapped inode
  bool inode_known;
  unsigned dev_major, dev_minor;
  uint64_t inode;
};

inline bool same_build(int fd, const ElfW(Ehdr) &eh, const uint8_t *want, size_t want_len) {
  uint8_t id[k_file_id_cap];
  const size_t len = file_build_id(fd, eh, id);
  return len == want_len && memcmp(id, want, len) == 0;
}

// Whether the open file (st its status) is the mapped module. A module with
// a build-id: the file has the same. One without: only its inode proves it,
// since another build at the path has none either.
inline bool is_mapped_module(int fd, const struct stat &st, const ElfW(Ehdr) &eh,
                             const mapped_identity &want) {
  if (want.id_len != 0) return same_build(fd, eh, want.id, want.id_len);
  return want.inode_known && major(st.st_dev) == want.dev_major &&
         minor(st.st_dev) == want.dev_minor && static_cast<uint64_t>(st.st_ino) == want.inode;
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_SYMTAB_H
