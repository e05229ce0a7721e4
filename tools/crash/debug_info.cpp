#include "debug_info.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "demangle.h"

namespace vorn::crash {

namespace {

std::string joined(const char *dir, const char *file) {
  if (file == nullptr) return "";
  if (file[0] == '/' || dir == nullptr || dir[0] == '\0') return file;
  return std::string(dir) + "/" + file;
}

// A split unit's folder is its skeleton's.
const char *comp_dir(Dwarf_Die *cu) {
  Dwarf_Attribute attr;
  return dwarf_formstring(dwarf_attr_integrate(cu, DW_AT_comp_dir, &attr));
}

// DWARF's link from a function defined outside its class or namespace to its
// declaration inside them (attribute 0x47).
constexpr unsigned k_at_declared_inside = 0x47;

// The DIE that declares a function: through its abstract origin (an inlined
// or cloned instance) and its link to a declaration inside a class or namespace.
Dwarf_Die declaration(Dwarf_Die *die) {
  Dwarf_Die decl = *die;
  for (int hop = 0; hop < 4; ++hop) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if (dwarf_attr(&decl, DW_AT_abstract_origin, &attr) == nullptr &&
        dwarf_attr(&decl, k_at_declared_inside, &attr) == nullptr) {
      break;
    }
    if (dwarf_formref_die(&attr, &next) == nullptr) break;
    decl = next;
  }
  return decl;
}

std::string function_name(Dwarf_Die *die);

// "ns::(anonymous namespace)::type::name": the namespaces, classes and
// functions the declaration sits in, for a function with no linkage name. A
// class with no name inside a function whose call operator this is, is the
// lambda's closure: "main()::{lambda}::operator()", as the demangler spells it
// but for the lambda's number, which the debug information does not keep.
std::string qualified_name(Dwarf_Die *decl) {
  const char *name = dwarf_diename(decl);
  if (name == nullptr) return "";
  Dwarf_Die *scopes = nullptr;
  const int n = dwarf_getscopes_die(decl, &scopes);
  std::string qualified;
  bool in_function = false;
  for (int i = n - 1; i >= 1; --i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) {
      // Only the innermost enclosing function: it names the ones around it.
      qualified = function_name(&scopes[i]) + "::";
      in_function = true;
      continue;
    }
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    const char *part = dwarf_diename(&scopes[i]);
    const bool closure =
        part == nullptr && in_function && i == 1 && strcmp(name, "operator()") == 0;
    qualified += part != nullptr           ? part
                 : closure                 ? "{lambda}"
                 : tag == DW_TAG_namespace ? "(anonymous namespace)"
                                           : "(anonymous)";
    qualified += "::";
  }
  free(scopes);
  return qualified + name;
}

// clang names a lambda's closure type "$_N" in its linkage name, a number
// of its own that no other tool shows: such a name is spelled from the
// scopes instead, "{lambda}", as a gcc build's is.
bool names_a_closure(const std::string &demangled) {
  const size_t at = demangled.find("::$_");
  return at != std::string::npos && at + 4 < demangled.size() &&
         demangled[at + 4] >= '0' && demangled[at + 4] <= '9';
}

// The demangled linkage name of a function's DIE, or its qualified name.
std::string function_name(Dwarf_Die *die) {
  Dwarf_Attribute attr;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    const char *s = dwarf_formstring(dwarf_attr_integrate(die, name, &attr));
    if (s == nullptr) continue;
    std::string demangled = demangle(s);
    if (!names_a_closure(demangled)) return demangled;
    break;
  }
  Dwarf_Die decl = declaration(die);
  return qualified_name(&decl);
}

int udata(Dwarf_Die *die, int name) {
  Dwarf_Attribute attr;
  Dwarf_Word v = 0;
  if (dwarf_attr(die, name, &attr) == nullptr || dwarf_formudata(&attr, &v) != 0) return 0;
  return v > INT32_MAX ? 0 : static_cast<int>(v);
}

// Where an inlined call stands in its caller.
place call_site(Dwarf_Die *cu, Dwarf_Die *inlined) {
  place p;
  p.line = udata(inlined, DW_AT_call_line);
  p.column = udata(inlined, DW_AT_call_column);
  Dwarf_Attribute attr;
  Dwarf_Word index = 0;
  Dwarf_Files *files = nullptr;
  size_t count = 0;
  if (dwarf_attr(inlined, DW_AT_call_file, &attr) != nullptr &&
      dwarf_formudata(&attr, &index) == 0 && dwarf_getsrcfiles(cu, &files, &count) == 0 &&
      index < count) {
    p.file = joined(comp_dir(cu), dwarf_filesrc(files, index, nullptr, nullptr));
  }
  return p;
}

place line_at(Dwfl_Module *mod, uint64_t pc) {
  place p;
  Dwfl_Line *line = dwfl_module_getsrc(mod, pc);
  if (line == nullptr) return p;
  const char *file = dwfl_lineinfo(line, nullptr, &p.line, &p.column, nullptr, nullptr);
  p.file = joined(dwfl_line_comp_dir(line), file);
  return p;
}

// A line table's row for pc, read from the unit found: the module's own
// lookup goes by the address-range table as well.
place line_in_unit(Dwarf_Die *unit, uint64_t pc) {
  place p;
  Dwarf_Line *line = dwarf_getsrc_die(unit, pc);
  if (line == nullptr) return p;
  dwarf_lineno(line, &p.line);
  dwarf_linecol(line, &p.column);
  p.file = joined(comp_dir(unit), dwarf_linesrc(line, nullptr, nullptr));
  return p;
}

// The compile unit holding pc: by the address-range table, and where that
// has no entry (clang writes none unless asked), by each unit's own ranges
// (DW_AT_ranges, or DW_AT_low_pc and DW_AT_high_pc). `lines` is the unit
// with the line table, `scopes` the one with the functions: a split unit's
// skeleton and the split unit itself, otherwise the same unit twice.
struct unit_at {
  Dwarf_Die lines;
  Dwarf_Die scopes;
  Dwarf_Addr bias = 0;
  bool by_table = false;
};

// The split unit of a skeleton (gcc and clang -gsplit-dwarf, DWARF 4 or 5),
// read from its .dwo file or the program's .dwp; the unit itself otherwise,
// or when the split unit is not at hand.
Dwarf_Die scopes_of(Dwarf_Die unit) {
  Dwarf_Half version = 0;
  uint8_t type = 0;
  Dwarf_Die cudie;
  Dwarf_Die split;
  if (dwarf_cu_info(unit.cu, &version, &type, &cudie, &split, nullptr, nullptr, nullptr) == 0 &&
      type == DW_UT_skeleton && dwarf_tag(&split) == DW_TAG_compile_unit) {
    return split;
  }
  return unit;
}

bool unit_of(Dwfl_Module *mod, uint64_t pc, unit_at &out) {
  Dwarf_Die *cu = dwfl_module_addrdie(mod, pc, &out.bias);
  // The lookup gives the nearest unit below pc, which need not hold it:
  // start-up code and hand-written assembly have no debug information.
  if (cu != nullptr && dwarf_haspc(cu, pc - out.bias) == 1) {
    out.lines = *cu;
    out.scopes = scopes_of(*cu);
    out.by_table = true;
    return true;
  }
  Dwarf *dw = dwfl_module_getdwarf(mod, &out.bias);
  if (dw == nullptr) return false;
  Dwarf_CU *unit = nullptr;
  Dwarf_Half version = 0;
  uint8_t type = 0;
  Dwarf_Die die;
  while (dwarf_get_units(dw, unit, &unit, &version, &type, &die, nullptr) == 0) {
    if (dwarf_haspc(&die, pc - out.bias) != 1) continue;
    out.lines = die;
    out.scopes = scopes_of(die);
    return true;
  }
  return false;
}

bool is_function(int tag) {
  return tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram;
}

bool holds_definitions(int tag) {
  return tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
         tag == DW_TAG_union_type;
}

// Deeper than any real nesting of namespaces, classes, blocks and inlined calls.
constexpr int k_max_scope_depth = 64;

// The innermost function or inlined call under parent holding pc, walking
// into namespaces and classes as well: clang writes a function's definition
// inside its namespace, where dwarf_getscopes does not look.
bool innermost_below(Dwarf_Die *parent, uint64_t pc, Dwarf_Die &out, int depth) {
  Dwarf_Die child;
  if (depth > k_max_scope_depth || dwarf_child(parent, &child) != 0) return false;
  do {
    const int tag = dwarf_tag(&child);
    if (holds_definitions(tag)) {
      if (innermost_below(&child, pc, out, depth + 1)) return true;
      continue;
    }
    if (!is_function(tag) && tag != DW_TAG_lexical_block) continue;
    if (dwarf_haspc(&child, pc) != 1) continue;
    const bool found = is_function(tag);
    if (found) out = child;
    return innermost_below(&child, pc, out, depth + 1) || found;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// The innermost function or inlined call holding pc.
bool innermost_function(Dwarf_Die *cu, uint64_t pc, Dwarf_Die &out) {
  Dwarf_Die *scopes = nullptr;
  const int n = dwarf_getscopes(cu, pc, &scopes);
  bool found = false;
  for (int i = 0; i < n && !found; ++i) {
    found = is_function(dwarf_tag(&scopes[i]));
    if (found) out = scopes[i];
  }
  free(scopes);
  return found || innermost_below(cu, pc, out, 0);
}

}  // namespace

std::vector<function_at> functions_at(Dwfl_Module *mod, uint64_t pc) {
  std::vector<function_at> chain;
  unit_at unit;
  if (!unit_of(mod, pc, unit)) return chain;
  const Dwarf_Addr bias = unit.bias;
  Dwarf_Die *cu = &unit.scopes;
  place here = unit.by_table ? line_at(mod, pc) : line_in_unit(&unit.lines, pc - bias);
  Dwarf_Die innermost;
  if (!innermost_function(cu, pc - bias, innermost)) {
    if (!here.file.empty()) chain.push_back(function_at{"", here});
    return chain;
  }
  Dwarf_Die *scopes = nullptr;
  const int n = dwarf_getscopes_die(&innermost, &scopes);
  for (int i = 0; i < n; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    chain.push_back(function_at{function_name(&scopes[i]), here});
    if (tag == DW_TAG_subprogram) break;
    here = call_site(cu, &scopes[i]);
  }
  free(scopes);
  return chain;
}

namespace {

// The first libdw that reads a .dwp: an older one finds split units in .dwo files only.
constexpr int k_dwp_major = 0;
constexpr int k_dwp_minor = 191;

bool reads_dwp() {
  int major = 0;
  int minor = 0;
  const char *version = dwfl_version(nullptr);
  if (version == nullptr || sscanf(version, "%d.%d", &major, &minor) != 2) return false;
  return major > k_dwp_major || (major == k_dwp_major && minor >= k_dwp_minor);
}

bool exists(const std::string &path) {
  return !path.empty() && access(path.c_str(), R_OK) == 0;
}

}  // namespace

std::string split_units_missing(Dwfl_Module *mod) {
  Dwarf_Addr bias = 0;
  Dwarf *dw = dwfl_module_getdwarf(mod, &bias);
  if (dw == nullptr) return "";
  Dwarf_CU *unit = nullptr;
  Dwarf_Half version = 0;
  uint8_t type = 0;
  Dwarf_Die die;
  Dwarf_Die split;
  size_t skeletons = 0;
  size_t missing = 0;
  std::string first;
  while (dwarf_get_units(dw, unit, &unit, &version, &type, &die, &split) == 0) {
    if (type != DW_UT_skeleton) continue;
    ++skeletons;
    if (dwarf_tag(&split) == DW_TAG_compile_unit) continue;
    ++missing;
    if (!first.empty()) continue;
    Dwarf_Attribute attr;
    for (const int name : {static_cast<int>(DW_AT_dwo_name), static_cast<int>(DW_AT_GNU_dwo_name)}) {
      const char *dwo = dwarf_formstring(dwarf_attr(&die, name, &attr));
      if (dwo != nullptr) {
        first = joined(comp_dir(&die), dwo);
        break;
      }
    }
  }
  if (missing == 0) return "";
  const char *main_file = nullptr;
  const char *debug_file = nullptr;
  dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, &debug_file);
  for (const char *file : {debug_file, main_file}) {
    const std::string dwp = file != nullptr ? std::string(file) + ".dwp" : "";
    if (exists(dwp) && !reads_dwp()) {
      return "split DWARF in " + dwp + ", which this libdw (" + dwfl_version(nullptr) +
             ") cannot read (0.191 can): no inlined calls, lines from the program alone";
    }
  }
  return "split DWARF: " + std::to_string(missing) + " of " + std::to_string(skeletons) +
         " units not found (" + (first.empty() ? "no name given" : first) +
         (missing > 1 ? " and more" : "") + "): no inlined calls there";
}

std::string symbol_at(Dwfl_Module *mod, uint64_t pc) {
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char *name = dwfl_module_addrinfo(mod, pc, &offset, &sym, nullptr, nullptr, nullptr);
  if (name == nullptr || sym.st_size == 0 || offset >= sym.st_size) return "";
  return demangle(name);
}

}  // namespace vorn::crash
