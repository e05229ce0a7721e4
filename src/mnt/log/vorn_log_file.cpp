// Writing to a descriptor, the diagnostics and the backup names
// (vorn_log_file.h). Every function here may run inside a fatal-signal
// handler: only system calls and arithmetic.
#include "vorn_log_file.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "vorn_deadline.h"
#include "vorn_log_record.h"
#include "vorn_log_text.h"

namespace vorn::log {

namespace {

// Milliseconds until the deadline, rounded up; -1 once it has passed.
int ms_left(const struct timespec &deadline) {
  const long ns = ns_until(deadline);
  return ns <= 0 ? -1 : static_cast<int>((ns + 999999) / 1000000);
}

// One write(2) that put bytes in the file, retried on an interrupt and, on
// a descriptor that would block, after poll(2) says it may go on.
ssize_t write_some(int fd, const char *buf, size_t len, const write_wait &wait) {
  for (;;) {
    const ssize_t n = write(fd, buf, len);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int timeout = -1;
      if (wait.bounded && (timeout = ms_left(wait.deadline)) < 0) return -1;
      // Ready, timed out or interrupted: the write is tried again either way.
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, timeout);
      continue;
    }
    return -1;
  }
}

void put_stderr(const char *text, size_t len) {
  size_t done = 0;
  write_progress(STDERR_FILENO, text, len, &done, k_wait_forever);
}

static_assert(k_line_max < PIPE_BUF, "a pipe takes any one line in one write");

bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// "%s.bak%lu" of the path and a number already taken modulo the cycle;
// name has room for the longest (k_bak_name_cap).
void backup_name(char *name, const char *path, size_t number) {
  char *p = text::put_text(name, path);
  p = text::put_text(p, ".bak", 4);
  p = text::put_int(p, static_cast<long>(number), 1);
  *p = '\0';
}

// A bounded scan reads the clock once per this many names: a stat of a
// local file costs about a microsecond, a clock read a few tens of ns.
constexpr size_t k_scan_clock_every = 8;

// The newest backup seen so far. File times are only as fine as the
// kernel's clock tick, and one process rotates several times within a
// tick: of two backups with the same time, the one numbered right after
// the other is the newer.
struct newest_backup {
  bool found = false;
  size_t number = 0;
  struct timespec mtime = {0, 0};

  void consider(size_t n, const struct timespec &t) {
    const bool later = !found || t.tv_sec > mtime.tv_sec ||
                       (t.tv_sec == mtime.tv_sec && t.tv_nsec > mtime.tv_nsec);
    const bool same = found && t.tv_sec == mtime.tv_sec && t.tv_nsec == mtime.tv_nsec;
    if (!later && !(same && n == number + 1)) return;
    found = true;
    number = n;
    mtime = t;
  }
};

}  // namespace

bool write_progress(int fd, const char *buf, size_t len, size_t *done, const write_wait &wait) {
  while (*done < len) {
    const ssize_t n = write_some(fd, buf + *done, len - *done, wait);
    if (n <= 0) return false;
    *done += static_cast<size_t>(n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  return true;
}

size_t chunk_end(const char *buf, bool chunked, size_t from, size_t used) {
  if (!chunked || used - from <= PIPE_BUF) return used;
  const void *nl = memrchr(buf + from, '\n', PIPE_BUF);
  if (nl == nullptr) return from + PIPE_BUF;  // cannot be: a line is shorter
  return static_cast<size_t>(static_cast<const char *>(nl) - buf) + 1;
}

size_t write_lines(const char *path, int fd, const char *buf, size_t len, bool chunked,
                   const write_wait &wait) {
  size_t done = 0;
  while (done < len) {
    if (!write_progress(fd, buf, chunk_end(buf, chunked, done, len), &done, wait)) {
      report_short_write(path, done);
      break;
    }
  }
  return done;
}

void report_short_write(const char *path, size_t accepted) {
  char msg[k_path_cap + 64];
  char *p = text::put_text(msg, "Failed to write the file path(");
  p = text::put_text(p, path);
  p = text::put_text(p, "), len(");
  p = text::put_int(p, static_cast<long>(accepted), 1);
  p = text::put_text(p, ")\n");
  put_stderr(msg, static_cast<size_t>(p - msg));
}

void report_line(long total_len) {
  char msg[96];
  char *p = text::put_text(msg, "Failed to vsnprintf a text entry: (total_len) ");
  p = text::put_int(p, total_len, 1);
  *p++ = '\n';
  put_stderr(msg, static_cast<size_t>(p - msg));
}

void move_to_backup(const char *path, size_t number, size_t max_bak_num) {
  if (max_bak_num == 0 || !is_regular_file(path)) return;
  char name[k_bak_name_cap];
  backup_name(name, path, number % max_bak_num);
  rename(path, name);
}

size_t next_backup_number(const char *path, size_t max_bak_num, const write_wait &wait) {
  newest_backup newest;
  char name[k_bak_name_cap];
  for (size_t number = 0; number < max_bak_num; ++number) {
    if (wait.bounded && number % k_scan_clock_every == 0 && ns_until(wait.deadline) <= 0) break;
    backup_name(name, path, number);
    struct stat st;
    // stat(2) is a system call: safe in a signal handler, and it allocates nothing.
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) newest.consider(number, st.st_mtim);
  }
  return newest.found ? (newest.number + 1) % max_bak_num : 0;
}

}  // namespace vorn::log
