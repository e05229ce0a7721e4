// Handler-safe twins of the log's write and close, and the trace block
// (vorn_log_safe.h).
//
// They run inside a fatal-signal handler that may have interrupted anything
// on its thread: a log write holding the logger's lock, the allocator holding
// its own, the time conversion holding the time-zone lock, a write blocked on
// a full pipe. So they use only system calls, which are async-signal-safe,
// and arithmetic: no allocator, no stdio beyond reading and resetting the
// abandoned stream's pointers under its own (recursive, try-only) lock, no
// localtime_r. Each wait has an end.
#include "vorn_log_safe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vorn_log_file.h"
#include "vorn_log_record.h"
#include "vorn_log_text.h"

namespace {

using namespace vorn::log;
namespace text = vorn::text;

// Another thread keeps the logger's lock only for the copy of a line or a
// write-out; longer means it is stuck (stopped in a handler of its own, or
// blocked on a pipe nobody drains).
constexpr time_t k_lock_wait_s = 1;
// All writes of one fatal run together wait this long at most for a pipe.
constexpr time_t k_write_wait_s = 1;
// A host's own fflush holds the stream's lock for one write of its buffer.
constexpr int k_stream_lock_tries = 100;
constexpr long k_stream_lock_pause_ns = 1000000;

// The descriptor kept in reserve for the fatal path, or -1.
constinit std::atomic<int> g_spare_fd{-1};

// The fatal path's open found the descriptor table full: the reserve is
// given up so that the next open gets its slot. True if there was one.
bool free_spare_descriptor() {
  if (errno != EMFILE && errno != ENFILE) return false;
  const int spare = g_spare_fd.exchange(-1);
  if (spare < 0) return false;
  close(spare);
  return true;
}

// How long a fatal run without the logger's lock waits for a writer that
// holds it to finish the write it is in and stop (stop_for_fatal_run); a
// holder that is not writing out and still runs reaches a stop within a
// line's copy, so a holder that has not stopped after k_holder_stop_wait_ms
// is stuck.
constexpr long k_writer_stop_wait_ms = 1000;
constexpr long k_holder_stop_wait_ms = 50;
constexpr long k_writer_stop_poll_ns = 10000000;

// The fatal run's one deadline for its writes, set by its first write.
constinit write_wait g_fatal_wait = {true, {0, 0}};
constinit bool g_fatal_wait_set = false;

// What a fatal run writes with when it went on without the logger's lock:
// the stream, its buffer, its counts and the record's descriptor stay the
// holder's; the run has a descriptor and a buffer of its own.
struct own_output {
  bool lockless;     // the run went on without the lock, for the rest of it
  bool open;         // fd is open
  bool chunked;      // fd is not a regular file
  bool holder_done;  // the holder's lines were dealt with, once
  bool block_taken;  // the trace block took the lock
  int fd;
  size_t used;  // bytes of the trace block in buf
  char buf[k_io_cap];
};
constinit own_output g_run{};

// Writes on the fatal path wait for a pipe until the run's deadline; other
// writes here (lines logged while the process ends) wait as the normal path does.
const write_wait &current_wait() {
  if (!on_fatal_path()) return k_wait_forever;
  if (!g_fatal_wait_set) {
    clock_gettime(CLOCK_MONOTONIC, &g_fatal_wait.deadline);  // async-signal-safe
    g_fatal_wait.deadline.tv_sec += k_write_wait_s;
    g_fatal_wait_set = true;
  }
  return g_fatal_wait;
}

// Takes the logger's lock for the fatal path; returns whether it must be
// released. When this thread holds it already (the lock's word says so in
// every window), the interrupted step is abandoned and the record is read
// as that step left it. When another thread keeps it past a short wait, the
// fatal path goes on without it and waits no more in this run.
bool safe_lock() {
  const pid_t self = current_tid();
  if (g_log.mutex.held_by(self)) return false;
  const bool fatal = on_fatal_path();
  if (fatal && g_run.lockless) return false;
  if (g_log.safe_lock_stuck) return g_log.mutex.try_lock(self);
  const bool taken = g_log.mutex.lock_within(self, k_lock_wait_s);
  g_log.safe_lock_stuck = !taken;
  if (!taken && fatal) {
    // From here on the run keeps off what the holder has, and asks a
    // writer on the normal path to stop at its next step.
    g_run.lockless = true;
    g_log.run_waits.store(true, std::memory_order_release);
  }
  return taken;
}

// Whether the fatal run writes with its own descriptor (it has no lock).
bool on_own_output() {
  return g_run.lockless && on_fatal_path();
}

void pause_ns(long ns) {
  const struct timespec pause = {0, ns};
  nanosleep(&pause, nullptr);  // async-signal-safe
}

// Whether the holder of the logger's lock has stopped for good: it stopped
// for the run, or, not writing out, it reached no stop within a line's
// copy (it is stuck where it is). A writer that is writing out is given a
// bounded time to finish the write it is in and stop.
bool holder_stopped() {
  for (long waited_ns = 0;; waited_ns += k_writer_stop_poll_ns) {
    if (g_log.writer_parked.load(std::memory_order_acquire)) return true;
    const bool writing = g_log.writing_out.load(std::memory_order_acquire);
    const long limit_ms = writing ? k_writer_stop_wait_ms : k_holder_stop_wait_ms;
    if (waited_ns >= limit_ms * 1000000) return !writing;
    pause_ns(k_writer_stop_poll_ns);
  }
}

// The holder's lines, once, without its lock: once the holder has stopped
// for good, the run writes the whole lines it had not written yet from its
// buffer, reading and changing nothing of it. A writer that does not stop
// in time (its pipe is not drained) keeps its lines: the file gets none of
// them twice.
void write_holders_lines(int fd) {
  if (g_run.holder_done) return;
  g_run.holder_done = true;
  FILE *f = g_log.file_handle;
  if (f == nullptr || !g_log.io_owned || !holder_stopped()) return;
  const size_t used = __fpending(f);  // reads the stream's pointers, takes no lock
  const size_t from = g_log.io_done;
  if (from >= used) return;
  const char *start = g_log.io_buf + from;
  const void *nl = memrchr(start, '\n', used - from);  // a line copied halfway stays out
  if (nl == nullptr) return;
  const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - start) + 1;
  write_lines(fd, start, len, g_run.chunked, current_wait());
}

void safe_unlock(bool taken) {
  if (taken) g_log.mutex.unlock();
}

// The stream's own lock keeps a host's fflush on another thread from writing
// the same bytes meanwhile. ftrylockfile is a compare-and-swap that succeeds
// at once when this thread holds the lock (it is recursive); a holder that
// keeps it is waited for a moment, then gone around.
bool lock_stream(FILE *f) {
  for (int i = 0; i < k_stream_lock_tries; ++i) {
    if (ftrylockfile(f) == 0) return true;
    const struct timespec pause = {0, k_stream_lock_pause_ns};
    nanosleep(&pause, nullptr);
  }
  return false;
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool open_own();

// Writes out the lines the stream holds, from where a write-out that this
// signal interrupted had got, and lets the stream go without fclose: fclose
// would free it, and the allocator may be what failed. __fpurge only resets
// the stream's pointers, so that exit does not write these lines again.
// Returns the stream's descriptor, which the caller closes, or -1.
int release_stream() {
  FILE *f = g_log.file_handle;
  if (f == nullptr) return -1;
  if (on_own_output()) {
    // The holder's lines are written once (open_own), or stay its own; the
    // stream's pointers alone are reset, so that exit, which writes out
    // every stream, does not write them again.
    if (!g_run.holder_done) open_own();
    __fpurge(f);
    return -1;
  }
  const int fd = fileno(f);                // reads a field, takes no lock
  if (g_log.chunked) set_nonblocking(fd);  // a pipe must not hold the fatal path for ever
  if (g_log.io_owned) {
    const bool locked = lock_stream(f);
    write_pending(fd, __fpending(f), current_wait());
    __fpurge(f);
    g_log.io_done = 0;
    if (locked) funlockfile(f);
  } else {
    fflush(f);  // only when setvbuf failed: the lines are in the stream's own buffer
  }
  g_log.file_handle = nullptr;
  return fd;
}

void close_descriptors() {
  const int old = release_stream();
  if (old >= 0) close(old);
  if (on_own_output()) {
    if (g_run.open) close(g_run.fd);
    g_run.open = false;
    return;
  }
  if (g_log.safe_open) {
    close(g_log.safe_fd);
    g_log.safe_open = false;
  }
}

// Finishes a rotation that a fatal signal interrupted, or one begun here:
// the step it had reached is recorded before the step starts. Renaming once
// more is harmless: a log already moved is no longer there to move.
void finish_rotation() {
  if (g_log.rot_stage == rotation::none) return;
  if (g_log.rot_stage == rotation::closing) close_descriptors();
  if (g_log.rot_stage != rotation::moved) move_to_backup(g_log.rot_bak_num);
  g_log.cur_bak_num = g_log.rot_bak_num + 1;
  g_log.cur_file_size = 0;
  g_log.rotate_due = false;
  g_log.rot_stage = rotation::none;
}

void rotate_through() {
  g_log.rot_bak_num = g_log.cur_bak_num;
  g_log.rot_stage = rotation::closing;
  finish_rotation();
}

// Opens the log for the twins' writes. O_NONBLOCK, so that neither the open
// nor a write waits for ever on a FIFO; with nobody reading the FIFO yet it
// is opened for reading too, as the normal path's "a+" does.
int open_log_fd(bool *chunked) {
  constexpr int k_flags = O_APPEND | O_CLOEXEC | O_NONBLOCK;
  int fd = open(g_log.file_path, O_WRONLY | O_CREAT | k_flags, 0666);
  if (fd < 0 && errno == ENXIO) fd = open(g_log.file_path, O_RDWR | k_flags);
  if (fd < 0) return -1;
  struct stat st;
  *chunked = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  return fd;
}

// Where a crash lands when its log cannot be opened by path (its folder was
// moved away, or nothing is left to open it with): the stream's own
// descriptor if it had one, else a copy of standard error. -1 if neither.
int crash_fallback(int stream_fd, bool *chunked) {
  if (stream_fd >= 0) return stream_fd;
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0 && free_spare_descriptor()) fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  *chunked = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  return fd;
}

// The fatal run's own descriptor, when it has no lock: the holder's lines
// go first, then the run's. No rotation: that is the holder's to finish.
bool open_own() {
  if (g_run.open) return true;
  int fd = open_log_fd(&g_run.chunked);
  if (fd < 0 && free_spare_descriptor()) fd = open_log_fd(&g_run.chunked);
  if (fd < 0) fd = crash_fallback(-1, &g_run.chunked);
  if (fd < 0) return false;
  g_run.fd = fd;
  g_run.open = true;
  write_holders_lines(fd);
  return true;
}

bool open_file() {
  if (on_own_output()) return open_own();
  if (g_log.safe_open) return true;
  finish_rotation();
  if (g_log.rotate_due) rotate_through();
  const bool fatal = on_fatal_path();
  // Opened before the stream's descriptor goes, so a FIFO keeps a reader.
  int fd = open_log_fd(&g_log.chunked);
  if (fd < 0 && fatal && free_spare_descriptor()) fd = open_log_fd(&g_log.chunked);
  int old = release_stream();  // its lines go before the new ones
  if (fd < 0 && fatal) {
    fd = crash_fallback(old, &g_log.chunked);
    if (fd == old) old = -1;
  }
  if (old >= 0) close(old);
  if (fd < 0) return false;
  pay_cut_rest(fd, current_wait());
  g_log.safe_fd = fd;
  g_log.safe_open = true;
  return true;
}

// The prefix of a line built now. The fatal path cannot convert the time
// (localtime_r takes the time-zone lock), so it adds the offset from UTC
// that the last normal line saw; elsewhere the normal prefix is used.
size_t line_prefix(char *line, unsigned level) {
  if (!on_fatal_path()) return build_prefix(line, level);
  const int64_t local = static_cast<int64_t>(time(nullptr)) +  // time(2) is async-signal-safe
                        g_log.utc_offset.load(std::memory_order_relaxed);
  char *p = line + text::format_stamp(line, text::civil_from_seconds(local),
                                      static_cast<long>(syscall(SYS_getpid)),
                                      static_cast<long>(current_tid()));
  const level_tail &tail = level_tail_of(level);
  p = text::put_text(p, tail.text, tail.len);
  return static_cast<size_t>(p - line);
}

// Builds "<prefix><msg>\n" in line (k_line_cap bytes); returns its length,
// or 0 after the diagnostic when the message does not make a line.
size_t build_line(char *line, unsigned level, const char *msg, long total_len) {
  const size_t info_len = line_prefix(line, level);
  if (info_len == 0 || total_len <= 0 ||
      info_len + static_cast<size_t>(total_len) + 1 > k_line_max) {
    report_line(total_len);
    return 0;
  }
  char *p = text::put_text(line + info_len, msg, static_cast<size_t>(total_len));
  *p++ = '\n';
  return static_cast<size_t>(p - line);
}

// Writes the block's gathered lines; the bytes the file takes are counted.
// A fatal run without the lock gathers them in its own buffer, writes them
// with its own descriptor and counts nothing.
void write_block_lines() {
  if (on_own_output()) {
    if (g_run.open) write_lines(g_run.fd, g_run.buf, g_run.used, g_run.chunked, current_wait());
    g_run.used = 0;
    return;
  }
  if (g_log.safe_open) {
    g_log.io_done = 0;
    g_log.cur_file_size += write_pending(g_log.safe_fd, g_log.block_used, current_wait());
  }
  g_log.io_done = 0;
  g_log.block_used = 0;
}

void append_block_line(unsigned level, const char *text, size_t len) {
  char line[k_line_cap];
  const size_t n = build_line(line, level, text, static_cast<long>(len));
  if (n == 0) return;
  if (on_own_output()) {
    if (g_run.used + n > k_io_cap) write_block_lines();
    text::put_text(g_run.buf + g_run.used, line, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_run.used += n;  // counted once whole: a fault while copying leaves it out
    return;
  }
  if (g_log.block_used + n > k_io_cap) write_block_lines();
  text::put_text(g_log.io_buf + g_log.block_used, line, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_log.block_used += n;  // counted once whole: a fault while copying leaves it out
}

}  // namespace

namespace vorn::log_safe {

void enter_fatal(pid_t tid) {
  // A child forked during a run of its parent's starts its own afresh.
  g_run = own_output{};
  g_fatal_wait_set = false;
  g_log.fatal_tid.store(tid, std::memory_order_relaxed);
}

void flush() {
  const bool taken = safe_lock();
  close_descriptors();
  safe_unlock(taken);
}

void write(unsigned level, const char *msg, long total_len) {
  char line[k_line_cap];
  const size_t n = build_line(line, level, msg, total_len);
  if (n == 0) return;
  const bool taken = safe_lock();
  write_through(line, n);
  safe_unlock(taken);
}

void write_through(const char *line, size_t len) {
  if (on_own_output()) {
    if (open_own()) write_lines(g_run.fd, line, len, g_run.chunked, current_wait());
    return;
  }
  if (g_log.rotate_due) rotate_through();
  if (!open_file()) return;
  size_t done = 0;
  if (!write_progress(g_log.safe_fd, line, len, &done, current_wait())) {
    report_short_write(done);
    if (done > 0) {  // the file is owed the rest of this line before anything else
      text::put_text(g_log.cut_rest, line + done, len - done);
      g_log.cut_len = len - done;
    }
  }
  g_log.cur_file_size += done;
  if (g_log.cur_file_size > g_log.max_file_size) rotate_through();
}

void close_descriptor() {
  if (!g_log.safe_open) return;
  close(g_log.safe_fd);
  g_log.safe_open = false;
}

// exit writes out and unbuffers every stream without the logger's lock, and
// in the end exit_group stops the other threads wherever they are: a write
// it cuts short leaves half a line in the file. So the stream is let go
// here, before exit writes it, and the lock is kept for good: this thread,
// which ends the process, writes its own later lines straight to the file,
// whole; other threads' lines are dropped, as they would be a moment later.
// The same care as on the fatal path applies: exit may be the fatal path's
// own last step.
void at_process_end() {
  safe_lock();  // kept, taken or not: nothing else is written from now on
  const int old = release_stream();
  if (old >= 0) close(old);
  g_log.ending.store(true, std::memory_order_release);
}

bool block_begin(unsigned level, const char *text, size_t len, const char *lead, size_t lead_len) {
  if (on_fatal_path()) {
    g_run.block_taken = safe_lock();
  } else {
    const pid_t self = current_tid();
    const bool mine = g_log.ending.load(std::memory_order_acquire) && g_log.mutex.held_by(self);
    if (!mine && !g_log.mutex.lock_unless(self, g_log.ending)) return false;
    g_log.block_taken = !mine;
    if (g_log.file_handle != nullptr) close_stream();  // the normal close, fclose and all
  }
  open_file();
  if (on_own_output()) {
    g_run.used = 0;
  } else {
    g_log.block_used = 0;
  }
  if (lead_len > 0) append_block_line(level, lead, lead_len);
  append_block_line(level, text, len);
  write_block_lines();  // the opening line is in the file before anything else is tried
  return true;
}

size_t block_text_cap(unsigned level) {
  char prefix[k_line_cap];
  const size_t info_len = line_prefix(prefix, level);
  return k_line_max - 1 - info_len;
}

void block_line(unsigned level, const char *text, size_t len) {
  append_block_line(level, text, len);
}

void block_end(unsigned level, const char *text, size_t len) {
  append_block_line(level, text, len);
  block_finish();
}

void block_finish() {
  write_block_lines();
  const bool fatal = on_fatal_path();
  if (!on_own_output()) g_log.rotate_due = g_log.cur_file_size > g_log.max_file_size;
  close_descriptors();  // the trace's last step closes the log
  if (fatal) {
    safe_unlock(g_run.block_taken);
    g_run.block_taken = false;
    return;
  }
  safe_unlock(g_log.block_taken);
  g_log.block_taken = false;
}

void reserve_descriptor() {
  if (g_spare_fd.load() >= 0) return;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int none = -1;
  if (fd >= 0 && !g_spare_fd.compare_exchange_strong(none, fd)) close(fd);
}

}  // namespace vorn::log_safe
