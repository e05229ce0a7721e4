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
  const vorn::log::policy p = vorn::log::entry_policy();
  // Every thread that logs gets an alternate signal stack on its first line,
  // so that a stack overflow there still ends in a trace; after that, this
  // is one test of a thread-local flag. A fatal run has its stack already.
  if (p != vorn::log::policy::fatal) vorn::ensure_thread_stack();
  // Only the bytes of the line and its terminator are ever read. The log's
  // own formatter writes the common conversions without the C library; only
  // an unusual one goes to vsnprintf, given the arguments from their start
  // again. It allocates for none that a log message uses (a clean-up
  // callback may log from the fatal path).
  char log_msg[vorn::log::k_line_cap];
  const size_t info_len = vorn::log::build_prefix(p, log_msg, level);
  char *const msg = log_msg + info_len;
  const size_t msg_cap = vorn::log::k_line_cap - info_len;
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
  if (info_len == 0 || total_len <= 0 ||
      info_len + static_cast<size_t>(total_len) + 1 > vorn::log::k_line_max) {
    // The line is dropped and the logger carries on: a host keeps running
    // whatever one message held.
    vorn::log::report_line(total_len);
    return;
  }
  const size_t tail_len = 1;
  log_msg[info_len + total_len] = '\n';
  log_msg[info_len + total_len + tail_len] = '\0';
  vorn::log::sink::write_file(p, log_msg, info_len + static_cast<size_t>(total_len) + tail_len);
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
