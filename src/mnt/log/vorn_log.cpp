// The rotating file log: one text file named by VORN_LOG, shared by every
// thread of the process, rotated into numbered backups past a fixed size.
#include "vorn_log.h"

#include <errno.h>
#include <fcntl.h>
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

#include <array>
#include <atomic>

#include "vorn_lock_within.h"
#include "vorn_log_safe.h"
#include "vorn_log_text.h"

extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

namespace {

constexpr size_t k_path_cap = 256;          // VORN_LOG is 1 to 255 bytes
constexpr size_t k_io_cap = 10240;          // the stream's buffer
constexpr size_t k_max_file_size = 102400;  // rotate once the count passes this
constexpr size_t k_max_bak_num = 200;       // backup names .bak0 to .bak199
constexpr size_t k_line_cap = 1024;         // a line is at most k_line_cap - 1 bytes
constexpr size_t k_line_max = k_line_cap - 1;
constexpr int k_lock_spins = 200;  // tries of a busy lock before sleeping on it
// Room for the longest path, ".bak" and three digits, so no backup name is
// ever cut short (a cut name would be another file's name).
constexpr size_t k_bak_name_cap = k_path_cap + 8;

static_assert(k_bak_name_cap >= (k_path_cap - 1) + (sizeof(".bak") - 1) + 3 + 1);
static_assert(k_line_max < k_io_cap, "a whole line always fits the empty stream buffer");

constexpr std::array<const char *, 5> severity = {"DEBUG", "INFO", "WARN", "ERROR", "EXCEPTION"};
// A level outside the table is a caller's mistake; it is named, never read past the table.
constexpr const char *k_unknown_level = "UNKNOWN";

typedef struct {
  pthread_mutex_t mutex;
  char file_path[k_path_cap];
  FILE *file_handle;
  char io_buf[k_io_cap];
  size_t io_cap;
  size_t max_file_size;
  size_t max_bak_num;
  size_t cur_file_size;
  size_t cur_bak_num;
  // Beyond the named fields, what whole-line writes, fork and the fatal path need.
  size_t io_used;             // bytes in io_buf not yet written: whole lines only; under mutex
  size_t cut_len;             // bytes of cut_rest the file is owed; under mutex
  char cut_rest[k_line_cap];  // the rest of a line a full disk cut short; under mutex
  bool io_owned;              // the stream really buffers in io_buf; under mutex
  bool atfork_set;            // the fork and exit handlers are registered; under mutex
  bool ending;                // the process is ending: lines go straight to the file; under mutex
  bool safe_open;             // the handler-safe twin has safe_fd open; under mutex
  bool safe_lock_stuck;       // the fatal path gave up waiting for mutex once
  int safe_fd;                // descriptor of the twin's writes; under mutex
  std::atomic<pid_t> lock_owner;  // kernel id of the thread holding mutex, 0 when free
  std::atomic<pid_t> pid;         // the process id, 0 until read (and again after fork)
  std::atomic<long> utc_offset;   // seconds east of UTC, as the last line saw it
} ovrn_logger;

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
              offsetof(ovrn_logger, cur_bak_num) < offsetof(ovrn_logger, io_used));
static_assert(sizeof(size_t) == 8, "the counts are unsigned 64-bit");

// Zero-filled at load: empty path, no stream, all counts 0; a zeroed mutex
// is the default static initialiser on this libc.
constinit ovrn_logger g_log{};

// What one thread needs to build its prefix without system calls: its
// kernel id, and the stamp text of the second it last logged in.
struct stamp_cache {
  bool valid;
  pid_t tid;
  time_t second;
  size_t len;
  char text[vorn::text::k_stamp_cap];
};
constinit thread_local stamp_cache t_stamp{};

void write_through(const char *line, size_t len);
void at_process_end();

pid_t current_tid() {
  if (t_stamp.tid == 0) t_stamp.tid = static_cast<pid_t>(syscall(SYS_gettid));
  return t_stamp.tid;
}

pid_t current_pid() {
  pid_t pid = g_log.pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = static_cast<pid_t>(syscall(SYS_getpid));
  g_log.pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Holds the logger's lock and records its owner, so that the fatal path can
// tell without waiting whether its own thread was interrupted inside it.
class log_lock {
 public:
  explicit log_lock(ovrn_logger &log) : log_(log) {
    acquire(log_.mutex);
    log_.lock_owner.store(current_tid(), std::memory_order_relaxed);
  }
  ~log_lock() {
    log_.lock_owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&log_.mutex);
  }
  log_lock(const log_lock &) = delete;
  log_lock &operator=(const log_lock &) = delete;

 private:
  // The lock is held for a copy of one line, far shorter than the system
  // call a blocked waiter pays twice (to sleep, and its holder to wake it):
  // try a little while before sleeping.
  static void acquire(pthread_mutex_t &mutex) {
    for (int i = 0; i < k_lock_spins; ++i) {
      if (pthread_mutex_trylock(&mutex) == 0) return;
      __builtin_ia32_pause();
    }
    pthread_mutex_lock(&mutex);
  }

  ovrn_logger &log_;
};

const char *level_name(unsigned level) {
  return level < severity.size() ? severity[level] : k_unknown_level;
}

// Copies the prefix into line; the stamp is formatted once per second per thread.
size_t build_prefix(char *line, unsigned level) {
  const time_t now = time(nullptr);
  stamp_cache &c = t_stamp;
  if (!c.valid || c.second != now) {
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) return 0;
    g_log.utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
    c.len = vorn::text::format_stamp(c.text, vorn::text::civil_from_tm(tm), current_pid(),
                                     current_tid());
    c.second = now;
    c.valid = true;
  }
  char *p = vorn::text::put_text(line, c.text, c.len);
  p = vorn::text::put_text(p, level_name(level));
  p = vorn::text::put_text(p, "]: ", 3);
  return static_cast<size_t>(p - line);
}

// Writes all of buf, retrying interrupted and partial writes; returns the
// bytes written, fewer only when the file refused the rest.
size_t write_all(int fd, const char *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, buf + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

void report_short_write(size_t accepted) {
  fprintf(stderr, "Failed to write the file path(%s), len(%lu)\n", g_log.file_path,
          static_cast<unsigned long>(accepted));
}

// Writes the rest of a line that a refused write cut short, before any
// other byte reaches the file; returns whether the file is whole again.
bool pay_cut_rest(int fd) {
  if (g_log.cut_len == 0) return true;
  const size_t n = write_all(fd, g_log.cut_rest, g_log.cut_len);
  memmove(g_log.cut_rest, g_log.cut_rest + n, g_log.cut_len - n);
  g_log.cut_len -= n;
  return g_log.cut_len == 0;
}

// Keeps the rest of the line that a write of buf stopped in, so that the
// file never holds half a line followed by another.
void keep_cut_rest(const char *buf, size_t done, size_t used) {
  if (done == 0 || buf[done - 1] == '\n') return;  // the lost lines are whole ones
  const char *rest = buf + done;
  const char *nl = static_cast<const char *>(memchr(rest, '\n', used - done));
  g_log.cut_len = nl != nullptr ? static_cast<size_t>(nl - rest) + 1 : used - done;
  memcpy(g_log.cut_rest, rest, g_log.cut_len);
}

// Writes out the lines the stream holds, under the lock. The stream's own
// flush could cut a line when its buffer fills, or leave half a line in the
// file when the disk refuses the rest; here every write holds whole lines,
// and a line that a refused write cut short is finished before anything
// else reaches the file. The lines the disk refused are lost.
void flush_lines() {
  FILE *f = g_log.file_handle;
  const size_t used = g_log.io_used;
  if (f == nullptr || used == 0) return;
  if (!g_log.io_owned) {
    fflush(f);
    g_log.io_used = 0;
    return;
  }
  // Marked empty before the write: a fatal signal on this thread after it
  // must not write the same lines twice.
  g_log.io_used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int fd = fileno(f);
  const size_t done = pay_cut_rest(fd) ? write_all(fd, g_log.io_buf, used) : 0;
  __fpurge(f);
  if (done == used) return;
  report_short_write(done);
  keep_cut_rest(g_log.io_buf, done, used);
}

// Closes the stream after writing out its lines. file_handle is cleared
// first, so a fatal signal inside fclose finds no half-closed stream.
void close_stream() {
  flush_lines();
  FILE *f = g_log.file_handle;
  g_log.file_handle = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fclose(f);  // a failed close still releases the stream; nothing to retry
}

bool open_stream() {
  FILE *f = fopen(g_log.file_path, "a+");
  if (f == nullptr) return false;  // the next line tries again
  g_log.file_handle = f;
  g_log.io_used = 0;
  // Every use of the stream is under the logger's lock: its own lock would
  // only be a second one in the same place.
  __fsetlocking(f, FSETLOCKING_BYCALLER);
  g_log.io_owned = setvbuf(f, g_log.io_buf, _IOFBF, g_log.io_cap) == 0;
  return g_log.io_owned;  // a stream without its buffer stays open; this line is dropped
}

// Only a regular file is moved to a backup name: a log on a device or a
// pipe (VORN_LOG=/dev/stderr, say) would otherwise take the device node away
// from every other user of the system. stat is async-signal-safe.
bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// "%s.bak%lu" with the path and the backup number, built by hand so that
// the fatal path can use it too. Under the lock; the logger is configured.
void format_backup_name(char (&out)[k_bak_name_cap]) {
  char *p = vorn::text::put_text(out, g_log.file_path);
  p = vorn::text::put_text(p, ".bak", 4);
  p = vorn::text::put_int(p, static_cast<long>(g_log.cur_bak_num % g_log.max_bak_num), 1);
  *p = '\0';
}

// fork copies the stream's unwritten lines and the lock into the child:
// write the lines out first and hold the lock across, so the child starts
// with an empty buffer and a free lock, and logs under its own ids.
void atfork_prepare() {
  pthread_mutex_lock(&g_log.mutex);
  g_log.lock_owner.store(current_tid(), std::memory_order_relaxed);
  flush_lines();
}

void atfork_parent() {
  g_log.lock_owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_log.mutex);
}

void atfork_child() {
  t_stamp = stamp_cache{};
  g_log.pid.store(0, std::memory_order_relaxed);
  g_log.lock_owner.store(0, std::memory_order_relaxed);
  pthread_mutex_init(&g_log.mutex, nullptr);
}

}  // namespace

extern "C" {

uint64_t _get_file_size(const char *fullfilepath) {
  struct stat st;
  if (stat(fullfilepath, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int vorn_log_init(void) {
  const int ret = pthread_mutex_init(&g_log.mutex, nullptr);
  // Kept in every build type: the logger cannot work without its lock.
  if (ret != 0) __assert_fail("ret == 0", __FILE__, __LINE__, __func__);
  {
    log_lock lock(g_log);
    const char *log_file = getenv("VORN_LOG");
    if (log_file == nullptr) return -1;
    const size_t len = strnlen(log_file, k_path_cap);
    if (len == 0 || len >= k_path_cap) return -1;
    memset(g_log.file_path, 0, sizeof g_log.file_path);
    memcpy(g_log.file_path, log_file, len);
    g_log.max_file_size = k_max_file_size;
    g_log.max_bak_num = k_max_bak_num;
    g_log.cur_file_size = _get_file_size(g_log.file_path);
    g_log.cur_bak_num = 0;
    g_log.io_cap = k_io_cap;
    if (!g_log.atfork_set) {
      g_log.atfork_set = pthread_atfork(atfork_prepare, atfork_parent, atfork_child) == 0;
      atexit(at_process_end);
    }
  }
  vorn_log_write(1, "log init success.");
  return 0;
}

void vorn_log_write(unsigned int level, const char *format, ...) {
  if (format == nullptr) return;
  // Only the bytes of the line and its terminator are ever read.
  char log_msg[k_line_cap];
  const size_t info_len = build_prefix(log_msg, level);
  va_list ap;
  va_start(ap, format);
  const int total_len = vsnprintf(log_msg + info_len, k_line_cap - info_len, format, ap);
  va_end(ap);
  if (info_len == 0 || total_len <= 0 ||
      info_len + static_cast<size_t>(total_len) + 1 > k_line_max) {
    // The line is dropped and the logger carries on: a host keeps running
    // whatever one message held.
    fprintf(stderr, "Failed to vsnprintf a text entry: (total_len) %d\n", total_len);
    return;
  }
  const size_t tail_len = 1;
  log_msg[info_len + total_len] = '\n';
  log_msg[info_len + total_len + tail_len] = '\0';
  _write_file(log_msg, info_len + static_cast<size_t>(total_len) + tail_len);
}

void _write_file(const char *msg, size_t len) {
  log_lock lock(g_log);
  if (g_log.ending) {
    write_through(msg, len);
    return;
  }
  if (g_log.file_handle == nullptr && !open_stream()) return;
  // Never let the stream cut a line: write out what it holds first.
  if (g_log.io_used + len > g_log.io_cap) flush_lines();
  const size_t print_size = fwrite(msg, 1, len, g_log.file_handle);
  g_log.io_used += print_size;
  if (print_size != len) report_short_write(print_size);
  g_log.cur_file_size += print_size;
  if (g_log.cur_file_size > g_log.max_file_size) _update_file();
}

void _update_file(void) {
  if (g_log.file_handle == nullptr) return;
  close_stream();
  _backup_file();
  ++g_log.cur_bak_num;
  g_log.cur_file_size = 0;
}

void _backup_file(void) {
  if (g_log.max_bak_num == 0) return;  // not configured: there is no file to move
  if (!is_regular_file(g_log.file_path)) return;
  char new_filename[k_bak_name_cap];
  format_backup_name(new_filename);
  rename(g_log.file_path, new_filename);  // on failure the file is counted from 0 all the same
}

void vorn_log_flush(void *argv) {
  // There is one logger: a handle from vorn_log_get and null both name g_log.
  (void)argv;
  log_lock lock(g_log);
  if (g_log.file_handle != nullptr) close_stream();
  if (g_log.safe_open) {
    close(g_log.safe_fd);
    g_log.safe_open = false;
  }
}

void *vorn_log_get(void) {
  return &g_log;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Handler-safe twins of the write and the close (vorn_log_safe.h).
//
// They run inside a fatal-signal handler that may have interrupted anything
// on its thread: a log write holding the logger's lock, the allocator holding
// its own, the time conversion holding the time-zone lock. So they use only
// raw system calls, which are async-signal-safe, and arithmetic: no allocator,
// no stdio beyond resetting the abandoned stream's pointers, no localtime_r.
namespace {

constexpr time_t k_safe_lock_wait_s = 1;

pid_t safe_tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Takes the logger's lock for the fatal path; returns whether it must be
// released. When this thread holds it already, the interrupted step is
// abandoned and the record is read as that step left it. When another
// thread keeps it past a short wait (it may be stopped in a handler of its
// own), the fatal path goes on without it and waits no more in this run.
bool safe_lock() {
  const pid_t self = safe_tid();
  if (g_log.lock_owner.load(std::memory_order_relaxed) == self) return false;
  bool taken;
  if (g_log.safe_lock_stuck) {
    taken = pthread_mutex_trylock(&g_log.mutex) == 0;
  } else {
    taken = vorn::lock_within(g_log.mutex, k_safe_lock_wait_s);
    g_log.safe_lock_stuck = !taken;
  }
  if (!taken) return false;
  g_log.lock_owner.store(self, std::memory_order_relaxed);
  return true;
}

void safe_unlock(bool taken) {
  if (!taken) return;
  g_log.lock_owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_log.mutex);
}

void safe_put_stderr(const char *text, size_t len) {
  write_all(STDERR_FILENO, text, len);  // write(2) is async-signal-safe
}

void safe_report_line(long total_len) {
  char msg[96];
  char *p = vorn::text::put_text(msg, "Failed to vsnprintf a text entry: (total_len) ");
  p = vorn::text::put_int(p, total_len, 1);
  *p++ = '\n';
  safe_put_stderr(msg, static_cast<size_t>(p - msg));
}

void safe_report_short_write(size_t accepted) {
  char msg[k_path_cap + 96];
  char *p = vorn::text::put_text(msg, "Failed to write the file path(");
  p = vorn::text::put_text(p, g_log.file_path);
  p = vorn::text::put_text(p, "), len(");
  p = vorn::text::put_int(p, static_cast<long>(accepted), 1);
  p = vorn::text::put_text(p, ")\n");
  safe_put_stderr(msg, static_cast<size_t>(p - msg));
}

// Writes out the lines the stream holds and lets the stream go. fclose would
// free it, and the allocator may be what failed; the process is ending, so
// the stream is left allocated. __fpurge only resets the stream's pointers
// (no lock, no allocation), so that exit does not write these lines again.
void safe_release_stream() {
  FILE *f = g_log.file_handle;
  if (f == nullptr) return;
  const size_t used = g_log.io_used;
  g_log.io_used = 0;
  g_log.file_handle = nullptr;
  const int fd = fileno(f);  // reads a field, takes no lock
  if (g_log.io_owned) {
    if (pay_cut_rest(fd)) write_all(fd, g_log.io_buf, used);
    __fpurge(f);
  } else {
    fflush(f);  // only when setvbuf failed: the lines are in the stream's own buffer
  }
  close(fd);
}

void safe_rotate() {
  close(g_log.safe_fd);
  g_log.safe_open = false;
  if (is_regular_file(g_log.file_path)) {
    char name[k_bak_name_cap];
    format_backup_name(name);
    rename(g_log.file_path, name);
  }  // a system call; failure handled as in the normal path
  ++g_log.cur_bak_num;
  g_log.cur_file_size = 0;
}

bool safe_open_file() {
  if (g_log.safe_open) return true;
  safe_release_stream();  // what the stream still holds goes before the new lines
  const int fd = open(g_log.file_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  pay_cut_rest(fd);
  g_log.safe_fd = fd;
  g_log.safe_open = true;
  return true;
}

// Appends one finished line with one write(2), counted and rotated as usual;
// under the lock, or on the fatal path.
void write_through(const char *line, size_t len) {
  if (!safe_open_file()) return;
  const size_t print_size = write_all(g_log.safe_fd, line, len);
  if (print_size != len) safe_report_short_write(print_size);
  g_log.cur_file_size += print_size;
  if (g_log.cur_file_size > g_log.max_file_size) safe_rotate();
}

// exit writes out and unbuffers every stream without the logger's lock, so a
// thread still logging while the process ends could see half its line
// written. The stream is let go here, before that, and the lines written
// from then on go straight to the file, whole. The same care as on the
// fatal path applies: exit may be the fatal path's own last step.
void at_process_end() {
  const bool taken = safe_lock();
  safe_release_stream();
  g_log.ending = true;
  safe_unlock(taken);
}

}  // namespace

namespace vorn::log_safe {

void write(unsigned level, const char *msg, size_t len) {
  char line[k_line_cap];
  const int64_t local = static_cast<int64_t>(time(nullptr)) +  // time(2) is async-signal-safe
                        g_log.utc_offset.load(std::memory_order_relaxed);
  char *p = line + text::format_stamp(line, text::civil_from_seconds(local),
                                      static_cast<long>(syscall(SYS_getpid)),
                                      static_cast<long>(safe_tid()));
  p = text::put_text(p, level_name(level));
  p = text::put_text(p, "]: ", 3);
  const size_t info_len = static_cast<size_t>(p - line);
  if (len == 0 || info_len + len + 1 > k_line_max) {
    safe_report_line(static_cast<long>(len));
    return;
  }
  p = text::put_text(p, msg, len);
  *p++ = '\n';
  const size_t line_len = static_cast<size_t>(p - line);

  const bool taken = safe_lock();
  write_through(line, line_len);
  safe_unlock(taken);
}

void flush() {
  const bool taken = safe_lock();
  safe_release_stream();
  if (g_log.safe_open) {
    close(g_log.safe_fd);
    g_log.safe_open = false;
  }
  safe_unlock(taken);
}

}  // namespace vorn::log_safe
