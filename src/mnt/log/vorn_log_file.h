// What reaches the log file: writing out buffered lines with their progress
// kept in the record, finishing a line that a refused write cut short, the
// diagnostics on standard error, and the backup names. The normal path and
// the handler-safe twin share all of it, so everything here is
// async-signal-safe: system calls and arithmetic, no allocator, no stdio.
#ifndef VORN_LOG_FILE_H
#define VORN_LOG_FILE_H

#include <stddef.h>
#include <time.h>

#include "vorn_log_record.h"

namespace vorn::log {

// How long a write may wait for a pipe to take more bytes: for ever on the
// normal path (the descriptor blocks), until `deadline` on the fatal path.
struct write_wait {
  bool bounded;
  struct timespec deadline;  // CLOCK_MONOTONIC
};

inline constexpr write_wait k_wait_forever = {false, {0, 0}};

// Writes buf[*done, len), adding each write's bytes to *done as soon as it
// returns, so that a signal between two writes finds the progress made.
// Returns false when the file refused the rest or the wait ran out.
bool write_progress(int fd, const char *buf, size_t len, size_t *done, const write_wait &wait);

// Writes the stream's pending lines io_buf[io_done, used) in whole lines
// (PIPE_BUF bytes at most per write when the log is not a regular file, so
// that a write blocked on a full pipe has written nothing). A refusal is
// reported, and the line it cut is kept to be finished before any other
// byte; the lines after it are lost. Leaves io_done at used and returns the
// bytes the file took.
size_t write_pending(int fd, size_t used, const write_wait &wait);

// Writes buf[0, len), lines of a fatal run's own, from its own descriptor:
// in whole lines, PIPE_BUF bytes at most per write when chunked. Touches
// nothing of the record; a refusal is reported and the rest is lost.
// Returns the bytes the file took.
size_t write_lines(int fd, const char *buf, size_t len, bool chunked, const write_wait &wait);

// Writes the rest of a line that a refused write cut short; returns whether
// the file is whole again.
bool pay_cut_rest(int fd, const write_wait &wait);

// "Failed to write the file path(%s), len(%lu)\n" on standard error.
void report_short_write(size_t accepted);

// "Failed to vsnprintf a text entry: (total_len) %d\n" on standard error.
void report_line(long total_len);

// Only a regular file is moved to a backup name: a log on a device or a pipe
// (VORN_LOG=/dev/stderr, say) would otherwise take the node away from every
// other user of the system.
bool is_regular_file(const char *path);

// Renames the log to "%s.bak%lu" with the path and number % max_bak_num.
// The result is not examined: on failure the file keeps its name.
void move_to_backup(size_t number);

}  // namespace vorn::log

#endif  // VORN_LOG_FILE_H
