// The logger's one record, shared by the log unit's own sources and nothing
// else: the normal path (vorn_log.cpp), what reaches the file
// (vorn_log_file.cpp) and the handler-safe twin (vorn_log_safe.cpp).
#ifndef VORN_LOG_RECORD_H
#define VORN_LOG_RECORD_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "vorn_log_line_format.h"
#include "vorn_owned_lock.h"

namespace vorn::log {

constexpr size_t k_path_cap = 256;          // VORN_LOG is 1 to 255 bytes
constexpr size_t k_io_cap = 10240;          // the stream's buffer
constexpr size_t k_max_file_size = 102400;  // rotate once the count passes this
constexpr size_t k_max_bak_num = 200;       // backup names .bak0 to .bak199
constexpr size_t k_line_cap = 1024;         // a line is at most k_line_cap - 1 bytes
constexpr size_t k_line_max = k_line_cap - 1;
// Room for the longest path, ".bak" and three digits, so no backup name is
// ever cut short (a cut name would be another file's name).
constexpr size_t k_bak_name_cap = k_path_cap + 8;

static_assert(k_bak_name_cap >= (k_path_cap - 1) + (sizeof(".bak") - 1) + 3 + 1);
static_assert(k_line_max < k_io_cap, "a whole line always fits the empty stream buffer");

constexpr std::array<const char *, 5> severity = {
    line_format::k_level_debug, line_format::k_level_info, line_format::k_level_warn,
    line_format::k_level_error, line_format::k_level_exception};
// A level outside the table is a caller's mistake; it is named, never read past the table.
constexpr const char *k_unknown_level = line_format::k_level_unknown;

// What ends a line's prefix, "<LEVEL>]: ", with its length: building a
// prefix copies it without measuring it.
struct level_tail {
  char text[16];
  size_t len;
};

constexpr level_tail make_level_tail(const char *name) {
  level_tail t{};
  for (; name[t.len] != '\0'; ++t.len) t.text[t.len] = name[t.len];
  for (const char *s = line_format::k_level_tail; *s != '\0'; ++s) t.text[t.len++] = *s;
  return t;
}

constexpr std::array<level_tail, severity.size() + 1> k_level_tails = {
    make_level_tail(severity[0]), make_level_tail(severity[1]), make_level_tail(severity[2]),
    make_level_tail(severity[3]), make_level_tail(severity[4]), make_level_tail(k_unknown_level)};

inline const level_tail &level_tail_of(unsigned level) {
  return k_level_tails[level < severity.size() ? level : severity.size()];
}

// Where a rotation has got, so that a fatal signal in the middle of one
// finishes it instead of starting another onto the same backup name.
enum class rotation { none, closing, moving, moved };

typedef struct {
  // The lock names its holder in its own word (vorn_owned_lock.h): the
  // fatal path must tell, in every window, whether its thread holds it.
  owned_lock mutex;
  char file_path[k_path_cap];
  FILE *file_handle;
  char io_buf[k_io_cap];
  size_t io_cap;
  size_t max_file_size;
  size_t max_bak_num;
  size_t cur_file_size;
  size_t cur_bak_num;
  // Beyond the named fields, what whole lines, fork and the fatal path need.
  // All under mutex, but for the atomics. What every line reads comes
  // first, beside the counts; the buffer for a cut line last.
  bool rotate_due;  // a trace block took the count past the limit: the next line rotates first
  // The process is ending: its exiting thread holds mutex for good and
  // writes its lines straight to the file; other threads' lines are dropped.
  std::atomic<bool> ending;
  std::atomic<pid_t> fatal_tid;  // the thread on the fatal path: its lines go the safe way
  std::atomic<pid_t> pid;        // the process id, 0 until read (and again after fork)
  std::atomic<long> utc_offset;  // seconds east of UTC, as the last line saw it
  size_t io_done;      // bytes of the stream's pending lines a write-out has put in the file
  size_t rot_bak_num;  // cur_bak_num when the rotation under way began
  rotation rot_stage;
  bool io_owned;         // the stream really buffers in io_buf
  bool chunked;          // not a regular file: written in whole lines, PIPE_BUF bytes at most
  bool atfork_set;       // the fork and exit handlers are registered
  bool safe_open;        // safe_fd is open for the handler-safe writes
  bool safe_lock_stuck;  // the fatal path gave up waiting for mutex once
  bool block_taken;      // the trace block being written took mutex
  int safe_fd;
  size_t block_used;          // bytes of a trace block waiting in io_buf
  size_t cut_len;             // bytes of cut_rest the file is owed
  char cut_rest[k_line_cap];  // the rest of a line a refused write cut short
  // A fatal run that went on without mutex and a holder that writes: the
  // holder says when it writes out, the run asks it to stop, and a thread
  // that stops for the run says so, holding mutex for good.
  std::atomic<bool> writing_out;    // a write-out on the normal path is under way
  std::atomic<bool> run_waits;      // the run goes on without mutex: writers stop
  std::atomic<bool> writer_parked;  // a thread holding mutex stopped for the run
} ovrn_logger;

extern ovrn_logger g_log;

// The kernel id of the calling thread, cached per thread (a system call the
// first time; async-signal-safe either way).
pid_t current_tid();

// Whether the calling thread runs the fatal path: its lines and closes then
// take the handler-safe way.
inline bool on_fatal_path() {
  return g_log.fatal_tid.load(std::memory_order_relaxed) == current_tid();
}

// The prefix "<date time> [pid:..][tid:..][LEVEL]: " of a line built now,
// with the local time of the normal path; returns its length, 0 on failure.
size_t build_prefix(char *line, unsigned level);

// The normal path's close of the stream: its lines written out, then fclose.
void close_stream();

// Called with mutex held on the normal path: once a fatal run goes on
// without mutex, this thread stops here for good, so that the stream and
// its buffer stay as they are for the run to read. The process ends soon.
inline void stop_for_fatal_run() {
  if (!g_log.run_waits.load(std::memory_order_acquire) || on_fatal_path()) return;
  g_log.writer_parked.store(true, std::memory_order_release);
  for (;;) pause();
}

}  // namespace vorn::log

#endif  // VORN_LOG_RECORD_H
