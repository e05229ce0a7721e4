// The text of one stack frame as backtrace_symbols gives it, from the text
// backtrace_symbols_fd gives. The two render a frame alike but for their
// spacing: "mod(sym+0x1d)[0x55...]" against "mod(sym+0x1d) [0x55...]", and
// "mod[0x55...]" against "mod() [0x55...]" for a frame known only by its
// module. The trace is rendered by the second, which needs no allocator,
// and shown as the first.
#ifndef VORN_EXCEPTION_FRAMES_H
#define VORN_EXCEPTION_FRAMES_H

#include <stddef.h>
#include <string.h>

namespace vorn::exception {

// The most a frame's text grows: "() " before its address.
constexpr size_t k_frame_growth = 3;

// Writes the backtrace_symbols form of in (len bytes, no newline) to out,
// which holds at least len + k_frame_growth bytes; returns its length.
inline size_t frame_as_symbols(const char *in, size_t len, char *out) {
  const char *addr = static_cast<const char *>(memrchr(in, '[', len));
  if (addr == nullptr || addr == in) {  // "[0x...]" alone reads the same in both
    memcpy(out, in, len);
    return len;
  }
  const size_t head = static_cast<size_t>(addr - in);
  char *p = out;
  memcpy(p, in, head);
  p += head;
  if (in[head - 1] != ')') {
    memcpy(p, "()", 2);
    p += 2;
  }
  *p++ = ' ';
  memcpy(p, addr, len - head);
  p += len - head;
  return static_cast<size_t>(p - out);
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_FRAMES_H
