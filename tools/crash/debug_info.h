// What a module's debug information and symbol table say about one address:
// the functions there, inlined calls included, with their files and lines.
#ifndef VORN_CRASH_DEBUG_INFO_H
#define VORN_CRASH_DEBUG_INFO_H

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vorn::crash {

struct place {
  std::string file;
  int line = 0;    // 0: not known
  int column = 0;  // 0: not known
};

// One function of a frame: the innermost is where the frame stands, each
// further one the function it was inlined into, at the call.
struct function_at {
  std::string function;
  place at;
};

// The functions at pc from the debug information, innermost first: each
// inlined call, then the function that holds them all. Empty when the
// debug information does not cover pc.
std::vector<function_at> functions_at(Dwfl_Module *mod, uint64_t pc);

// Where the module's debug information is split (-gsplit-dwarf) and split
// units are not at hand (no .dwo file, or a .dwp this libdw cannot read),
// why its frames have no inlined calls; empty otherwise.
std::string split_units_missing(Dwfl_Module *mod);

// The demangled name of the symbol-table function holding pc; empty when none does.
std::string symbol_at(Dwfl_Module *mod, uint64_t pc);

}  // namespace vorn::crash

#endif  // VORN_CRASH_DEBUG_INFO_H
