// The text of the stack frames of a trace, built without the allocator.
//
// Each frame is shown as backtrace_symbols gives it: "mod(sym+0x1d) [0x55...]",
// "mod() [0x55...]" for a frame known only by its module, "[0x55...]" for an
// address no module holds. The trace names its frames itself
// (vorn_exception_modules.h), with no descriptor; what it takes from here is
// the bare address and the cut of a frame too long for a line.
//
// frame_reader and frame_as_symbols read frames that backtrace_symbols_fd
// wrote to a descriptor and give them the same text. backtrace_symbols_fd
// has spelled the same frame otherwise, and not alike in every C library
// release: "mod(sym+0x1d)[0x55...]" and "mod[0x55...]" in some, the space
// before the address in others. So its line is not trusted to have one
// shape: it is taken apart at the address and put together again.
#ifndef VORN_EXCEPTION_FRAME_TEXT_H
#define VORN_EXCEPTION_FRAME_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace vorn::exception {

// The most a frame's text grows: "() " before its address.
constexpr size_t k_frame_growth = 3;

// Writes the backtrace_symbols form of in (len bytes, no newline) to out,
// which holds at least len + k_frame_growth bytes; returns its length.
// Whatever stands between the module's part and the address, spaces or
// nothing, becomes one space; a module without its parentheses gets "()".
inline size_t frame_as_symbols(const char *in, size_t len, char *out) {
  const char *addr = static_cast<const char *>(memrchr(in, '[', len));
  if (addr == nullptr) {  // not a frame: kept as it came
    memcpy(out, in, len);
    return len;
  }
  size_t head = static_cast<size_t>(addr - in);
  while (head > 0 && in[head - 1] == ' ') --head;
  const size_t tail = len - static_cast<size_t>(addr - in);
  char *p = out;
  if (head > 0) {  // "[0x...]" alone has no module's part and no space
    memcpy(p, in, head);
    p += head;
    if (in[head - 1] != ')') {
      memcpy(p, "()", 2);
      p += 2;
    }
    *p++ = ' ';
  }
  memcpy(p, addr, tail);
  p += tail;
  return static_cast<size_t>(p - out);
}

// "[0x7f...]": how backtrace_symbols shows an address it cannot name.
// out holds at least k_unnamed_cap bytes; returns the length.
constexpr size_t k_unnamed_cap = 2 + 2 + 16 + 1;

inline size_t unnamed_frame(const void *address, char *out) {
  char digits[16];
  uintptr_t v = reinterpret_cast<uintptr_t>(address);
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  char *p = out;
  *p++ = '[';
  *p++ = '0';
  *p++ = 'x';
  while (n > 0) *p++ = digits[--n];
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

// Reads the lines a descriptor holds from its start, one at a time, each
// cut to fit a given length. Async-signal-safe: pread and arithmetic.
class frame_reader {
 public:
  explicit frame_reader(int fd) : fd_(fd) {}

  // The next whole line, without its newline, cut to at most cap bytes
  // (cap > 2 * k_cut_tail_cap); false at the end, or at a last line that
  // has no newline (its writer was cut off).
  bool next(char *out, size_t cap, size_t *len) {
    char tail[k_cut_tail_cap];
    size_t total = 0;
    for (;;) {
      if (pos_ == have_ && !fill()) return false;
      const char c = buf_[pos_++];
      if (c == '\n') break;
      if (total < cap) out[total] = c;
      tail[total % k_cut_tail_cap] = c;
      ++total;
    }
    if (total <= cap) {
      *len = total;
      return true;
    }
    // The tail ring in order: its oldest byte sits where the next would go.
    char last[k_cut_tail_cap];
    const size_t start = total % k_cut_tail_cap;
    memcpy(last, tail + start, k_cut_tail_cap - start);
    memcpy(last + k_cut_tail_cap - start, tail, start);
    *len = join_cut(out, cap, last, k_cut_tail_cap);
    return true;
  }

 private:
  bool fill() {
    const ssize_t n = pread(fd_, buf_, sizeof buf_, offset_);
    if (n <= 0) return false;
    offset_ += n;
    pos_ = 0;
    have_ = static_cast<size_t>(n);
    return true;
  }

  int fd_;
  off_t offset_ = 0;
  size_t pos_ = 0;
  size_t have_ = 0;
  char buf_[1024];
};

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_FRAME_TEXT_H
