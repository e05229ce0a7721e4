// Writing to a descriptor with an end to each wait, the diagnostics on
// standard error, and the backup names. It knows nothing of the logger's
// record: the sink hands it what it writes. Everything here may run inside
// a fatal-signal handler: system calls and arithmetic, no allocator, no stdio.
#ifndef VORN_LOG_FILE_H
#define VORN_LOG_FILE_H

#include <stddef.h>
#include <time.h>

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

// The end of the longest run of whole lines of buf[from, used) that one
// write takes whole: all of them on a regular file, PIPE_BUF bytes at most
// when chunked, so that a write blocked on a full pipe has written nothing.
size_t chunk_end(const char *buf, bool chunked, size_t from, size_t used);

// Writes buf[0, len) in whole lines (chunk_end), reporting a refusal with
// path; the rest is then lost. Returns the bytes the file took.
size_t write_lines(const char *path, int fd, const char *buf, size_t len, bool chunked,
                   const write_wait &wait);

// "Failed to write the file path(%s), len(%lu)\n" on standard error.
void report_short_write(const char *path, size_t accepted);

// "Failed to vsnprintf a text entry: (total_len) %d\n" on standard error.
void report_line(long total_len);

// Renames the log at path to "%s.bak%lu" with number % max_bak_num. Only a
// regular file is moved: a log on a device or a pipe (VORN_LOG=/dev/stderr,
// say) would otherwise take the node away from every other user of the
// system. The result is not examined: on failure the file keeps its name.
void move_to_backup(const char *path, size_t number, size_t max_bak_num);

// The number a process's first rotation takes: the one after the newest
// backup of path (by modification time, in the cycle of max_bak_num), 0
// when there is none. Up to max_bak_num stat(2) calls and nothing
// allocated; a bounded wait ends the scan at its deadline, with the newest
// backup found until then.
size_t next_backup_number(const char *path, size_t max_bak_num, const write_wait &wait);

}  // namespace vorn::log

#endif  // VORN_LOG_FILE_H
