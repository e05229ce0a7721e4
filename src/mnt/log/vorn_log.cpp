// The rotating file log: one text file named by VORN_LOG, shared by every
// thread of the process, rotated into numbered backups past a fixed size.
// This is the normal path; vorn_log_safe.cpp is its handler-safe twin and
// vorn_log_file.cpp what both write with.
#include "vorn_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vorn_exception_stack.h"
#include "vorn_log_file.h"
#include "vorn_log_format.h"
#include "vorn_log_record.h"
#include "vorn_log_safe.h"
#include "vorn_log_text.h"

namespace vorn::log {

// The named fields keep their order; what the log adds comes after them.
static_assert(offsetof(ovrn_logger, mutex) == 0);
static_assert(offsetof(ovrn_logger, mutex) < offsetof(ovrn_logger, file_path) &&
              offsetof(ovrn_logger, file_path) < offsetof(ovrn_logger, file_handle) &&
              offsetof(ovrn_logger, file_handle) < offsetof(ovrn_logger, io_buf) &&
              offsetof(ovrn_logger, io_buf) < offsetof(ovrn_logger, io_cap) &&
              offsetof(ovrn_logger, io_cap) < offsetof(ovrn_logger, max_file_size) &&
              offsetof(ovrn_logger, max_file_size) < offsetof(ovrn_logger, max_bak_num) &&
              offsetof(ovrn_logger, max_bak_num) < offsetof(ovrn_logger, cur_file_size) &&
              offsetof(ovrn_logger, cur_file_size) < offsetof(ovrn_logger, cur_bak_num) &&
              offsetof(ovrn_logger, cur_bak_num) < offsetof(ovrn_logger, rotate_due));
static_assert(sizeof(size_t) == 8, "the counts are unsigned 64-bit");

// Zero-filled at load: empty path, no stream, all counts 0, a free lock.
constinit ovrn_logger g_log{};

namespace {

// What one thread needs to build its prefix without system calls: its
// kernel id, and the stamp text of the second it last logged in.
struct stamp_cache {
  bool valid;
  pid_t tid;
  time_t second;
  size_t len;
  char text[text::k_stamp_cap];
};
constinit thread_local stamp_cache t_stamp{};

pid_t current_pid() {
  pid_t pid = g_log.pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = static_cast<pid_t>(syscall(SYS_getpid));
  g_log.pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Holds the logger's lock for one step of the normal path, unless the
// process is ending: from then on the exiting thread keeps the lock for good
// (at_process_end), so a write that exit_group cut short cannot tear a line.
// That thread goes on without taking it; any other thread gives its step up.
class log_lock {
 public:
  log_lock() {
    const pid_t self = current_tid();
    if (g_log.ending.load(std::memory_order_acquire) && g_log.mutex.held_by(self)) {
      usable_ = true;
      return;
    }
    taken_ = usable_ = g_log.mutex.lock_unless(self, g_log.ending);
  }
  ~log_lock() {
    if (taken_) g_log.mutex.unlock();
  }
  log_lock(const log_lock &) = delete;
  log_lock &operator=(const log_lock &) = delete;
  // Whether the step may go on: the lock is held, by this step or for good
  // by this thread.
  bool usable() const { return usable_; }

 private:
  bool taken_ = false;
  bool usable_ = false;
};

// Writes out the lines the stream holds, under the lock. The stream's own
// flush could cut a line when its buffer fills, or leave half a line in the
// file when the disk refuses the rest; here every write holds whole lines,
// and a line that a refused write cut short is finished before anything
// else reaches the file. The stream itself says how many bytes it holds, so
// a host's own fflush (of every stream, before a fork, at exit) that wrote
// them already leaves nothing to write twice; its lock keeps such a flush
// out while these bytes are written.
void flush_lines() {
  FILE *f = g_log.file_handle;
  if (f == nullptr) return;
  if (!g_log.io_owned) {
    fflush(f);
    return;
  }
  flockfile(f);
  write_pending(fileno(f), __fpending(f), k_wait_forever);
  __fpurge(f);
  g_log.io_done = 0;
  funlockfile(f);
}

bool open_stream() {
  FILE *f = fopen(g_log.file_path, "a+");
  if (f == nullptr) return false;  // the next line tries again
  struct stat st;
  g_log.chunked = fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode);
  g_log.io_done = 0;
  g_log.io_owned = setvbuf(f, g_log.io_buf, _IOFBF, g_log.io_cap) == 0;
  g_log.file_handle = f;
  return g_log.io_owned;  // a stream without its buffer stays open; this line is dropped
}

void set_stage(rotation stage) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_log.rot_stage = stage;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// fork copies the stream's unwritten lines and the lock into the child:
// write the lines out first and hold the lock across, so the child starts
// with an empty buffer and a free lock, and logs under its own ids. The
// lock is per fork, per thread: two threads may fork at once.
constinit thread_local bool t_fork_locked = false;

void atfork_prepare() {
  t_fork_locked = g_log.mutex.lock_unless(current_tid(), g_log.ending);
  if (t_fork_locked) flush_lines();
}

void atfork_parent() {
  if (t_fork_locked) g_log.mutex.unlock();
}

void atfork_child() {
  t_stamp = stamp_cache{};
  g_log.pid.store(0, std::memory_order_relaxed);
  g_log.mutex.reset();
  // A fatal run of the parent's is not the child's: its writers go on.
  g_log.run_waits.store(false, std::memory_order_relaxed);
  g_log.writer_parked.store(false, std::memory_order_relaxed);
  g_log.writing_out.store(false, std::memory_order_relaxed);
}

}  // namespace

// Closes the stream after writing out its lines. file_handle is cleared
// first, so a fatal signal inside fclose finds no half-closed stream.
void close_stream() {
  flush_lines();
  FILE *f = g_log.file_handle;
  g_log.file_handle = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fclose(f);  // a failed close still releases the stream; nothing to retry
}

pid_t current_tid() {
  if (t_stamp.tid == 0) t_stamp.tid = static_cast<pid_t>(syscall(SYS_gettid));
  return t_stamp.tid;
}

// Copies the prefix into line; the stamp is formatted once per second per thread.
size_t build_prefix(char *line, unsigned level) {
  const time_t now = time(nullptr);
  stamp_cache &c = t_stamp;
  if (!c.valid || c.second != now) {
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) return 0;
    g_log.utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
    c.len = text::format_stamp(c.text, text::civil_from_tm(tm), current_pid(), current_tid());
    c.second = now;
    c.valid = true;
  }
  char *p = text::put_text(line, c.text, c.len);
  const level_tail &tail = level_tail_of(level);
  p = text::put_text(p, tail.text, tail.len);
  return static_cast<size_t>(p - line);
}

}  // namespace vorn::log

using vorn::log::g_log;

extern "C" {

uint64_t _get_file_size(const char *fullfilepath) {
  struct stat st;
  if (stat(fullfilepath, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int vorn_log_init(void) {
  // The lock is a word that zero-filled storage already makes a free lock:
  // there is nothing to create, and so nothing that can fail.
  {
    vorn::log::log_lock lock;
    if (!lock.usable()) return -1;  // exit has begun
    const char *log_file = getenv("VORN_LOG");
    if (log_file == nullptr) return -1;
    const size_t len = strnlen(log_file, vorn::log::k_path_cap);
    if (len == 0 || len >= vorn::log::k_path_cap) return -1;
    memset(g_log.file_path, 0, sizeof g_log.file_path);
    memcpy(g_log.file_path, log_file, len);
    g_log.max_file_size = vorn::log::k_max_file_size;
    g_log.max_bak_num = vorn::log::k_max_bak_num;
    g_log.cur_file_size = _get_file_size(g_log.file_path);
    g_log.cur_bak_num = 0;
    g_log.io_cap = vorn::log::k_io_cap;
    if (!g_log.atfork_set) {
      g_log.atfork_set = pthread_atfork(vorn::log::atfork_prepare, vorn::log::atfork_parent,
                                        vorn::log::atfork_child) == 0;
      atexit(vorn::log_safe::at_process_end);
      vorn::log_safe::reserve_descriptor();
    }
  }
  vorn_log_write(1, "log init success.");
  return 0;
}

void vorn_log_write(unsigned int level, const char *format, ...) {
  if (format == nullptr) return;
  // Only the bytes of the line and its terminator are ever read.
  char log_msg[vorn::log::k_line_cap];
  va_list ap;
  va_start(ap, format);
  if (vorn::log::on_fatal_path()) {
    // A clean-up callback logging from the fatal path: the line takes the
    // handler-safe way, which waits on no lock its own thread holds. The
    // log's own formatter writes the common conversions without the C
    // library; only an unusual one goes to vsnprintf, which allocates for
    // none that a log message uses.
    const int total_len = vorn::text::format_message(log_msg, sizeof log_msg, format, ap);
    va_end(ap);
    vorn::log_safe::write(level, log_msg, total_len);
    return;
  }
  // Every thread that logs gets an alternate signal stack on its first line,
  // so that a stack overflow there still ends in a trace; after that, this
  // is one test of a thread-local flag.
  vorn::exception::ensure_thread_stack();
  const size_t info_len = vorn::log::build_prefix(log_msg, level);
  const int total_len =
      vorn::text::format_message(log_msg + info_len, vorn::log::k_line_cap - info_len, format, ap);
  va_end(ap);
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
  _write_file(log_msg, info_len + static_cast<size_t>(total_len) + tail_len);
}

void _write_file(const char *msg, size_t len) {
  vorn::log::log_lock lock;
  if (!lock.usable()) return;  // the process ends under this thread
  vorn::log::stop_for_fatal_run();
  if (g_log.ending.load(std::memory_order_relaxed)) {
    vorn::log_safe::write_through(msg, len);
    return;
  }
  // A trace is never split by a rotation; the one it made due comes now.
  if (g_log.rotate_due) _update_file();
  if (g_log.file_handle == nullptr && !vorn::log::open_stream()) return;
  // Never let the stream cut a line: write out what it holds first.
  if (__fpending(g_log.file_handle) + len > g_log.io_cap) vorn::log::flush_lines();
  const size_t print_size = fwrite(msg, 1, len, g_log.file_handle);
  if (print_size != len) vorn::log::report_short_write(print_size);
  g_log.cur_file_size += print_size;
  if (g_log.cur_file_size > g_log.max_file_size) _update_file();
}

// Each step is recorded before it starts, so that a fatal signal on the way
// finishes this rotation (vorn_log_safe.cpp) instead of starting another
// one onto the same backup name.
void _update_file(void) {
  g_log.rot_bak_num = g_log.cur_bak_num;
  vorn::log::set_stage(vorn::log::rotation::closing);
  if (g_log.file_handle != nullptr) vorn::log::close_stream();
  vorn::log::set_stage(vorn::log::rotation::moving);
  _backup_file();
  vorn::log::set_stage(vorn::log::rotation::moved);
  g_log.cur_bak_num = g_log.rot_bak_num + 1;
  g_log.cur_file_size = 0;
  g_log.rotate_due = false;
  vorn::log::set_stage(vorn::log::rotation::none);
}

void _backup_file(void) {
  vorn::log::move_to_backup(g_log.cur_bak_num);
}

void vorn_log_flush(void *argv) {
  // There is one logger: a handle from vorn_log_get and null both name g_log.
  (void)argv;
  if (vorn::log::on_fatal_path()) {
    vorn::log_safe::flush();
    return;
  }
  vorn::log::log_lock lock;
  if (!lock.usable()) return;  // the process ends under this thread
  if (g_log.file_handle != nullptr) vorn::log::close_stream();
  vorn::log_safe::close_descriptor();
}

void *vorn_log_get(void) {
  return &g_log;
}

}  // extern "C"
