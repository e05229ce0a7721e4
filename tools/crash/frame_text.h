// One frame line of a trace, as backtrace_symbols writes it:
//   module(symbol+0xOFF) [0xADDR]   the nearest exported symbol and the offset from it
//   module(+0xOFF) [0xADDR]         no symbol: the offset from the module's load address
//   module() [0xADDR]               a module loaded at its link address: ADDR itself
//   [0xADDR]                        an address no module holds
// A text too long for a log line is kept but cut, "..." standing for what
// was left out of the symbol. The space before the address may be missing,
// as backtrace_symbols_fd left it out up to glibc 2.36.
#ifndef VORN_CRASH_FRAME_TEXT_H
#define VORN_CRASH_FRAME_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>

namespace vorn::crash {

enum class frame_form {
  symbol,        // module(symbol+0xOFF)
  offset,        // module(+0xOFF)
  module_only,   // module()
  address_only,  // [0xADDR]
  unreadable,    // none of these
};

struct logged_frame {
  std::string text;  // the line's message as logged
  frame_form form = frame_form::unreadable;
  std::string module;       // as logged
  std::string symbol;       // as logged, mangled
  bool symbol_cut = false;  // "..." in the symbol: it cannot be looked up by name
  bool has_offset = false;
  int64_t offset = 0;  // from the symbol, or from the load address
  bool has_address = false;
  uint64_t address = 0;  // the run-time address, meaningless once the process is gone
};

logged_frame parse_frame(std::string_view text);

// "+0x1c", "-0x8": the offset as it was logged.
std::string offset_text(const logged_frame &f);

}  // namespace vorn::crash

#endif  // VORN_CRASH_FRAME_TEXT_H
