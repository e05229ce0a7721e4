// What reaches the log file (vorn_log_file.h). Every function here may run
// inside a fatal-signal handler: only system calls and arithmetic.
#include "vorn_log_file.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "vorn_log_text.h"

namespace vorn::log {

namespace {

// Milliseconds until the deadline, rounded up; -1 once it has passed.
int ms_left(const struct timespec &deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long ns = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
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

// The end of the longest run of whole lines of buf from `from` that one
// write to a pipe takes whole: at most PIPE_BUF bytes.
size_t chunk_end(const char *buf, bool chunked, size_t from, size_t used) {
  if (!chunked || used - from <= PIPE_BUF) return used;
  const void *nl = memrchr(buf + from, '\n', PIPE_BUF);
  if (nl == nullptr) return from + PIPE_BUF;  // cannot be: a line is shorter
  return static_cast<size_t>(static_cast<const char *>(nl) - buf) + 1;
}

static_assert(k_line_max < PIPE_BUF, "a pipe takes any one line in one write");

// Keeps the rest of the line that a write stopped in, so that the file never
// holds half a line followed by another.
void keep_cut_rest(size_t done, size_t used) {
  const char *buf = g_log.io_buf;
  if (done == 0 || buf[done - 1] == '\n') return;  // the lost lines are whole ones
  const char *rest = buf + done;
  const char *nl = static_cast<const char *>(memchr(rest, '\n', used - done));
  const size_t len = nl != nullptr ? static_cast<size_t>(nl - rest) + 1 : used - done;
  memcpy(g_log.cut_rest, rest, len);
  g_log.cut_len = len;
}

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

bool pay_cut_rest(int fd, const write_wait &wait) {
  while (g_log.cut_len > 0) {
    size_t n = 0;
    write_progress(fd, g_log.cut_rest, g_log.cut_len, &n, wait);
    if (n == 0) return false;
    // Moved down and counted before the next write: a signal in between
    // finds only what the file is still owed.
    memmove(g_log.cut_rest, g_log.cut_rest + n, g_log.cut_len - n);
    g_log.cut_len -= n;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  return true;
}

size_t write_pending(int fd, size_t used, const write_wait &wait) {
  const size_t start = g_log.io_done;
  if (start >= used) return 0;
  // A fatal run on another thread that goes on without the lock waits for
  // this write-out to stop between two writes (stop_for_fatal_run).
  const bool normal = !on_fatal_path();
  if (normal) g_log.writing_out.store(true, std::memory_order_release);
  bool whole = pay_cut_rest(fd, wait);
  while (whole && g_log.io_done < used) {
    if (normal) stop_for_fatal_run();
    whole = write_progress(fd, g_log.io_buf,
                           chunk_end(g_log.io_buf, g_log.chunked, g_log.io_done, used),
                           &g_log.io_done, wait);
  }
  if (normal) g_log.writing_out.store(false, std::memory_order_release);
  const size_t accepted = g_log.io_done - start;
  if (whole) return accepted;
  report_short_write(accepted);
  keep_cut_rest(g_log.io_done, used);
  g_log.io_done = used;  // the lines the file refused are lost
  return accepted;
}

size_t write_lines(int fd, const char *buf, size_t len, bool chunked, const write_wait &wait) {
  size_t done = 0;
  while (done < len) {
    if (!write_progress(fd, buf, chunk_end(buf, chunked, done, len), &done, wait)) {
      report_short_write(done);
      break;
    }
  }
  return done;
}

void report_short_write(size_t accepted) {
  char msg[k_path_cap + 64];
  char *p = text::put_text(msg, "Failed to write the file path(");
  p = text::put_text(p, g_log.file_path);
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

bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void move_to_backup(size_t number) {
  if (g_log.max_bak_num == 0 || !is_regular_file(g_log.file_path)) return;
  char name[k_bak_name_cap];
  char *p = text::put_text(name, g_log.file_path);
  p = text::put_text(p, ".bak", 4);
  p = text::put_int(p, static_cast<long>(number % g_log.max_bak_num), 1);
  *p = '\0';
  rename(g_log.file_path, name);
}

}  // namespace vorn::log
