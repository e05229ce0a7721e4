// The rotating file log: one text file named by VORN_LOG, shared by every
// thread of the process, rotated into numbered backups past a fixed size.
// These are the public calls: each builds its line, decides once how it may
// treat the process (the policy) and hands both to the sink, which owns
// everything that reaches the file (vorn_log_sink.cpp).
#include "vorn_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "vorn_log_cancel.h"
#include "vorn_log_file.h"
#include "vorn_log_format.h"
#include "vorn_log_line_format.h"
#include "vorn_log_prefix.h"
#include "vorn_log_sink.h"
#include "vorn_thread_stack.h"

namespace vorn::log {

namespace {

void atfork_child() {
  forget_ids();
  sink::after_fork_in_child();
}

// Sets the record up under the lock; false when VORN_LOG does not name a
// log or the process has begun to end.
bool configure() {
  const char *log_file = getenv("VORN_LOG");
  if (log_file == nullptr) return false;
  const size_t len = strnlen(log_file, k_path_cap);
  if (len == 0 || len >= k_path_cap) return false;
  // The lock is a word that zero-filled storage already makes a free lock:
  // there is nothing to create, and so nothing that can fail.
  // The open of the spare descriptor is a cancellation point (vorn_log_cancel.h).
  const cancel_state cancel = cancel_off(true);
  if (!g_log.mutex.lock_unless(current_tid(), g_log.ending)) {
    cancel_back(cancel);
    return false;
  }
  memset(g_log.file_path, 0, sizeof g_log.file_path);
  memcpy(g_log.file_path, log_file, len);
  g_log.max_file_size = k_max_file_size;
  g_log.max_bak_num = k_max_bak_num;
  g_log.cur_file_size = _get_file_size(g_log.file_path);
  g_log.cur_bak_num = 0;
  g_log.bak_num_found = false;  // the first rotation looks for the newest backup
  g_log.io_cap = k_io_cap;
  sink::note_journal_stream();
  if (!g_log.atfork_set) {
    g_log.atfork_set =
        pthread_atfork(sink::before_fork, sink::after_fork_in_parent, atfork_child) == 0;
    atexit(sink::release_at_exit);
    sink::reserve_descriptor();
  }
  g_log.mutex.unlock();
  cancel_back(cancel);
  return true;
}

// The log call is a cancellation point, at its end: a worker that only
// logs can be cancelled and joined. A cancellation pending at the call or
// arriving during it acts here, once the line is in the buffer and the
// lock given back (the sink holds cancellation off while it has the lock,
// vorn_log_cancel.h). Never on the fatal path or in the exit: those keep
// the lock for good, and a run is no place to unwind.
void cancellation_point(policy p) {
  if (p == policy::normal) pthread_testcancel();
}

// A line as its prefix leaves it: how the call may treat the process, and
// where the message goes.
struct line_start {
  policy p;
  size_t info_len;
};

// The policy and the prefix, written into line (k_line_cap bytes).
line_start begin_line(char *line, unsigned int level) {
  const policy p = entry_policy();
  // Every thread that logs gets an alternate signal stack on its first line,
  // so that a stack overflow there still ends in a trace; after that, this
  // is one test of a thread-local flag. A fatal run has its stack already.
  if (p != policy::fatal) ensure_thread_stack();
  // Only the bytes of the line and its terminator are ever read. The log's
  // own formatter writes the common conversions without the C library; only
  // an unusual one goes to vsnprintf. It allocates for none that a log
  // message uses (a clean-up callback may log from the fatal path).
  return {p, build_prefix(p, line, level)};
}

// Ends the line whose message is total_len bytes (as vsnprintf counts them)
// and hands it to the sink, or drops it.
void end_line(const line_start &start, char *line, int total_len) {
  const size_t info_len = start.info_len;
  if (info_len == 0 || total_len <= 0 ||
      info_len + static_cast<size_t>(total_len) + 1 > k_line_max) {
    // The line is dropped and the logger carries on: a host keeps running
    // whatever one message held.
    report_line(total_len);
    cancellation_point(start.p);
    return;
  }
  const size_t tail_len = 1;
  line[info_len + total_len] = '\n';
  line[info_len + total_len + tail_len] = '\0';
  sink::write_file(start.p, line, info_len + static_cast<size_t>(total_len) + tail_len);
  cancellation_point(start.p);
}

}  // namespace

}  // namespace vorn::log

using vorn::log::g_log;

extern "C" {

uint64_t _get_file_size(const char *fullfilepath) {
  struct stat st;
  if (stat(fullfilepath, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int vorn_log_init(void) {
  if (!vorn::log::configure()) return -1;
  vorn_log_write(1, "%s", vorn::line_format::k_log_started);
  return 0;
}

void vorn_log_write(unsigned int level, const char *format, ...) {
  if (format == nullptr) return;
  char log_msg[vorn::log::k_line_cap];
  const vorn::log::line_start start = vorn::log::begin_line(log_msg, level);
  char *const msg = log_msg + start.info_len;
  const size_t msg_cap = vorn::log::k_line_cap - start.info_len;
  // The values are read in place; only an unusual conversion goes to
  // vsnprintf, given the values from their start again.
  vorn::text::arg_list args;
  va_start(args.ap, format);
  int total_len = vorn::text::format_common(msg, msg_cap, format, args);
  va_end(args.ap);
  if (total_len == vorn::text::k_needs_vsnprintf) {
    va_list ap;
    va_start(ap, format);
    total_len = vsnprintf(msg, msg_cap, format, ap);
    va_end(ap);
  }
  vorn::log::end_line(start, log_msg, total_len);
}

void vorn_log_vwrite(unsigned int level, const char *format, va_list args) {
  if (format == nullptr) return;
  char log_msg[vorn::log::k_line_cap];
  const vorn::log::line_start start = vorn::log::begin_line(log_msg, level);
  // The caller's list is not ours to read in place: the formatter reads a copy.
  const int total_len = vorn::text::format_message(
      log_msg + start.info_len, vorn::log::k_line_cap - start.info_len, format, args);
  vorn::log::end_line(start, log_msg, total_len);
}

void vorn_log_flush(void *argv) {
  // There is one logger: a handle from vorn_log_get and null both name g_log.
  (void)argv;
  vorn::log::sink::close(vorn::log::entry_policy());
}

void *vorn_log_get(void) {
  return &g_log;
}

}  // extern "C"
