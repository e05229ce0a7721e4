// A stack trace as one block of the log (vorn_log_block.h). It only builds
// the block's lines, as vorn_log_write builds its own, before the lock is
// taken; the sink owns every step of writing them.
#include "vorn_log_block.h"

#include "vorn_log_file.h"
#include "vorn_log_prefix.h"
#include "vorn_log_sink.h"
#include "vorn_log_text.h"

namespace vorn::log::block {

namespace {

// Builds "<prefix><text>\n" in line (k_line_cap bytes); returns its length,
// or 0 after the diagnostic when the text does not make a line.
size_t build_line(policy p, char *line, unsigned level, const char *text, size_t len) {
  const size_t info_len = build_prefix(p, line, level);
  if (info_len == 0 || len == 0 || info_len + len + 1 > k_line_max) {
    report_line(static_cast<long>(len));
    return 0;
  }
  char *end = text::put_text(line + info_len, text, len);
  *end++ = '\n';
  return static_cast<size_t>(end - line);
}

// The lead line and the opening line, one after the other: the second is
// built behind the first, which is at most k_line_max bytes long.
constexpr size_t k_opening_cap = k_line_max + k_line_cap;

}  // namespace

bool begin(policy p, unsigned level, const char *text, size_t len, const char *lead,
           size_t lead_len) {
  char lines[k_opening_cap];
  size_t n = lead_len > 0 ? build_line(p, lines, level, lead, lead_len) : 0;
  n += build_line(p, lines + n, level, text, len);
  return sink::block_begin(p, lines, n);
}

size_t text_cap(policy p, unsigned level) {
  char prefix[k_line_cap];
  return k_line_max - 1 - build_prefix(p, prefix, level);
}

void line(policy p, unsigned level, const char *text, size_t len) {
  char built[k_line_cap];
  const size_t n = build_line(p, built, level, text, len);
  if (n > 0) sink::block_append(p, built, n);
}

void finish(policy p) {
  sink::block_end(p);
}

void enter_fatal() {
  sink::enter_fatal();
}

void last_word(bool ends_process) {
  sink::last_word(ends_process);
}

size_t fatal_line(char *line, size_t cap, unsigned level, const char *text, size_t len) {
  char built[k_line_cap];
  const size_t n = build_line(policy::fatal, built, level, text, len);
  if (n == 0 || n > cap) return 0;
  text::put_text(line, built, n);
  return n;
}

const char *path() {
  return g_log.file_path;
}

}  // namespace vorn::log::block
