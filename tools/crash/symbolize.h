// A crash's frames turned into functions, files and lines.
//
// Each frame is placed in its module's file: "+0xOFF" is already an offset
// in the file, "symbol+0xOFF" is found from the symbol's own address, and a
// frame whose symbol the log cut short is placed by the load address that
// the other frames of its module show. A return address is looked up one
// byte back, inside the call; the frame right after the signal trampoline
// is the interrupted instruction itself and is looked up where it stands.
//
// Whether a file is the build that crashed is decided by the build-id the
// trace logged for its module; for a log without one, by whether each
// logged symbol sits where the trace put it (a library or PIE program is
// loaded at a whole page, a program without PIE at its link address, and
// all frames of a module share one load address); last, by whether the
// file changed after the crash.
#ifndef VORN_CRASH_SYMBOLIZE_H
#define VORN_CRASH_SYMBOLIZE_H

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "crash_finder.h"
#include "debug_info.h"
#include "frame_text.h"
#include "modules.h"
#include "source_lines.h"

namespace vorn::crash {

struct frame_report {
  size_t index = 0;  // in the trace, innermost 0
  logged_frame logged;
  bool handler = false;      // the handler's own: the trace function, the handler, the trampoline
  bool trampoline = false;   // the signal trampoline
  bool interrupted = false;  // right after a trampoline: the instruction that was interrupted
  std::string module_file;   // the file read; empty when there is none
  bool placed = false;       // module_address is known
  uint64_t module_address = 0;
  std::vector<function_at> chain;  // innermost first; empty when nothing names the frame
  bool name_from_log = false;      // named only by the logged symbol
  // The file read is not the build that crashed: its build-id differs from
  // the one logged, or a logged symbol is not where the log placed it.
  bool not_crashed_build = false;
  std::vector<std::string> notes;  // what the reader must know about this frame
  std::optional<source_excerpt> source;
};

struct crash_report {
  crash trace;
  std::vector<frame_report> frames;
};

crash_report symbolize(crash trace, module_cache &modules, bool with_source);

}  // namespace vorn::crash

#endif  // VORN_CRASH_SYMBOLIZE_H
