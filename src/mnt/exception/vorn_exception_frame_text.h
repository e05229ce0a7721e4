// The text of the stack frames of a trace, built without the allocator.
//
// Each frame is shown as backtrace_symbols gives it: "mod(sym+0x1d) [0x55...]",
// "mod() [0x55...]" for a frame known only by its module, "[0x55...]" for an
// address no module holds. The trace names its frames itself
// (vorn_exception_modules.h), with no descriptor; what it takes from here is
// the bare address and the cut of a frame too long for a line.
#ifndef VORN_EXCEPTION_FRAME_TEXT_H
#define VORN_EXCEPTION_FRAME_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vorn_log_text.h"

namespace vorn::exception {

// "[0x7f...]": how backtrace_symbols shows an address it cannot name.
// out holds at least k_unnamed_cap bytes; returns the length.
constexpr size_t k_unnamed_cap = 2 + 2 + 16 + 1;

inline size_t unnamed_frame(const void *address, char *out) {
  char *p = text::put_text(out, "[0x", 3);
  p = text::put_hex_digits(p, reinterpret_cast<uintptr_t>(address));
  *p++ = ']';
  return static_cast<size_t>(p - out);
}

// A frame too long for a log line (C++ template names get there) is kept,
// cut in its symbol: the start of the text, "...", and its end from the
// offset on ("+0x1d)[0x55...]"), so the module, the start of the name, the
// offset and the address all stay. Longer tails than this are cut plainly.
constexpr size_t k_cut_tail_cap = 128;
constexpr size_t k_cut_mark_len = 3;  // "..."

// Joins head (already in out, at least cap bytes of the line) and the
// line's last tail_len bytes into a text of exactly cap bytes.
inline size_t join_cut(char *out, size_t cap, const char *tail, size_t tail_len) {
  size_t keep = tail_len < 32 ? tail_len : 32;
  for (size_t i = tail_len; i-- > 0;) {
    if ((tail[i] == '+' || tail[i] == '-') && i + 2 < tail_len && tail[i + 1] == '0' &&
        tail[i + 2] == 'x') {
      keep = tail_len - i;
      break;
    }
  }
  const size_t head = cap - k_cut_mark_len - keep;
  memcpy(out + head, "...", k_cut_mark_len);
  memcpy(out + head + k_cut_mark_len, tail + tail_len - keep, keep);
  return cap;
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_FRAME_TEXT_H
