// The logger's one record, its fixed sizes, and who the calling thread is.
// The bottom of the log's sources: it includes nothing of theirs and calls
// nothing. Each group of fields names the unit that owns it; a field is
// touched under the logger's lock, but for the atomics.
#ifndef VORN_LOG_RECORD_H
#define VORN_LOG_RECORD_H

#include <stddef.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vorn_owned_lock.h"

namespace vorn::log {

constexpr size_t k_path_cap = 256;          // VORN_LOG is 1 to 255 bytes
constexpr size_t k_io_cap = 10240;          // the buffer lines wait in for the file
constexpr size_t k_max_file_size = 102400;  // rotate once the count passes this
constexpr size_t k_max_bak_num = 200;       // backup names .bak0 to .bak199
constexpr size_t k_line_cap = 1024;         // a line is at most k_line_cap - 1 bytes
constexpr size_t k_line_max = k_line_cap - 1;
// Room for the longest path, ".bak" and three digits, so no backup name is
// ever cut short (a cut name would be another file's name).
constexpr size_t k_bak_name_cap = k_path_cap + 8;

static_assert(k_bak_name_cap >= (k_path_cap - 1) + (sizeof(".bak") - 1) + 3 + 1);
static_assert(k_line_max < k_io_cap, "a whole line always fits the empty buffer");

// Where a write-out's write to a regular file began: its descriptor, the
// file's end then and io_done then. fd 0 (never the log's): no write in
// flight.
struct write_mark {
  int fd;
  off_t end;
  size_t done;
};

// The file the lines reach: a descriptor of the log's own. Zero-filled, it
// is closed (descriptor 0 is never taken for the log's).
struct log_file {
  int fd;
  bool open;
  bool chunked;      // not a regular file: written in whole lines, PIPE_BUF bytes at most
  bool fatal_ready;  // a fatal run made it non-blocking, or must leave its flags alone
  bool stream;       // a terminal, pipe or socket: each line goes out at once, never rotated
  bool journal;      // the journal's stream: each line starts with its priority, "<N>"
};

// The journal's stream as JOURNAL_STREAM names it ("DEV:INO"), read at start-up.
struct journal_stream {
  bool named;
  dev_t dev;
  ino_t ino;
};

// Who holds the logger's lock for a step, or a block of them.
enum class hold : unsigned char {
  refused,   // the process ends under this thread: the step is given up
  taken,     // taken for the step, released at its end
  kept,      // this thread holds it already: for good, or in the step a signal interrupted
  without,   // the wait ran out at exit: it goes on without the lock
  lockless,  // the wait ran out on a fatal run: it writes with its own descriptor
};

// Where a rotation has got, so that a fatal signal in the middle of one
// finishes it instead of starting another onto the same backup name.
enum class rotation { none, closing, moving, moved };

// What a fatal run writes with once it went on without the logger's lock:
// the record's file, buffer and counts stay the holder's; the run has a
// descriptor and a buffer of its own, and counts nothing.
struct run_output {
  bool lockless;     // the run went on without the lock, for the rest of it
  bool holder_done;  // the holder's lines were dealt with, once
  bool deadline_set;
  hold block_hold;            // what the run's trace block holds of the lock
  bool last_word;             // the next block's end keeps the lock: the process ends
  struct timespec deadline;   // CLOCK_MONOTONIC: the run's writes end here
  log_file file;
  size_t used;  // bytes of the trace block in buf
  char buf[k_io_cap];
};

typedef struct {
  // The lock names its holder in its own word (vorn_owned_lock.h): the
  // fatal path must tell, in every window, whether its thread holds it.
  owned_lock mutex;
  char file_path[k_path_cap];
  // The sink's (vorn_log_sink.cpp): everything that reaches the file.
  log_file file_handle;  // the open log file, or closed
  char io_buf[k_io_cap];
  size_t io_cap;
  size_t max_file_size;
  size_t max_bak_num;
  size_t cur_file_size;
  size_t cur_bak_num;
  // io_buf[0, io_used) holds whole lines; io_buf[0, io_done) of them are in
  // the file. A fatal signal finds the lines the file is owed between the two.
  size_t io_used;
  size_t io_done;
  // A write-out's write to a regular file in flight: the file's end and
  // io_done before it. A signal that lands after the write and before
  // io_done counts it finds the mark, and the file's end tells how much
  // the write took (write_mark in the sink).
  write_mark out_mark;
  size_t cut_len;             // bytes of cut_rest the file is owed
  char cut_rest[k_line_cap];  // the rest of a line a refused write cut short
  bool rotate_due;            // a trace block took the count past the limit
  rotation rot_stage;
  size_t rot_bak_num;  // cur_bak_num when the rotation under way began
  bool bak_num_found;  // this process's first rotation has looked for the newest backup
  hold block_hold;   // what the trace block being written holds of mutex
  bool lock_stuck;   // a bounded wait for mutex ran out once: later ones only try
  bool spare_open;   // spare_fd is kept in reserve for a fatal run
  int spare_fd;      // on /dev/null: given up when no descriptor is left to open the log
  // The sink's, for the end of the process and a fatal run. Once `ending`
  // is set the exiting thread holds mutex for good and writes its lines
  // straight to the file; other threads' lines are dropped. A fatal run that
  // goes on without mutex asks a writer holding it to stop (run_waits); the
  // writer says when it writes out, and that it stopped, holding mutex for good.
  std::atomic<bool> ending;
  std::atomic<bool> writing_out;    // a write-out on the normal path is under way
  std::atomic<bool> run_waits;      // the run goes on without mutex: writers stop
  std::atomic<bool> writer_parked;  // a thread holding mutex stopped for the run
  run_output run;
  journal_stream journal;  // the sink's: where a line needs its priority in front
  // The line's (vorn_log_prefix.cpp).
  std::atomic<pid_t> pid;        // the process id, 0 until read (and again after fork)
  std::atomic<long> utc_offset;  // seconds east of UTC, as the last normal line saw it
  // The public calls' (vorn_log.cpp).
  bool atfork_set;  // the fork and exit handlers are registered
} ovrn_logger;

extern ovrn_logger g_log;

// The kernel id of the calling thread, cached per thread: a system call the
// first time, async-signal-safe either way. Forgotten in the child of fork.
inline constinit thread_local pid_t t_tid = 0;

inline pid_t current_tid() {
  if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  return t_tid;
}

}  // namespace vorn::log

#endif  // VORN_LOG_RECORD_H
