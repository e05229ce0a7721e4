#include "line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace vorn::crash {

namespace {

constexpr size_t k_buffer_size = 1 << 20;

// Closes the descriptor on every way out.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  fd_guard(const fd_guard &) = delete;
  fd_guard &operator=(const fd_guard &) = delete;
  ~fd_guard() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class line_splitter {
 public:
  explicit line_splitter(const std::function<bool(const file_line &)> &each) : each_(each) {}

  bool stopped() const { return stopped_; }

  // Hands on the whole lines of buf[0, have) and returns where the unfinished tail starts.
  size_t whole_lines(const char *buf, size_t have) {
    if (!end_known_) learn_line_end(buf, have);
    size_t start = 0;
    while (!stopped_) {
      const void *nl = memchr(buf + start, line_end_, have - start);
      if (nl == nullptr) return start;
      const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - buf) - start;
      if (skipping_) {
        skipping_ = false;  // the end of a line already handed on cut
      } else {
        emit(buf + start, len);
      }
      start += len + 1;
    }
    return have;
  }

  // A tail that has grown past the cap is handed on now; true when it was.
  bool overlong_tail(const char *tail, size_t len) {
    if (skipping_) return true;
    if (len <= k_line_cap) return false;
    emit(tail, len);
    skipping_ = true;
    return true;
  }

  void last(const char *tail, size_t len) {
    if (!skipping_ && !stopped_ && len > 0) emit(tail, len);
  }

 private:
  // A log saved by a system that ends lines in CR alone: its first line
  // ends in a CR with no LF after it. Any other log ends lines in LF, a CR
  // before it taken off by the reader and a CR inside a line kept.
  void learn_line_end(const char *buf, size_t have) {
    const void *lf = memchr(buf, '\n', have);
    const char *cr = static_cast<const char *>(memchr(buf, '\r', have));
    if (lf == nullptr && cr == nullptr) return;
    end_known_ = true;
    const bool cr_first = cr != nullptr && (lf == nullptr || static_cast<const void *>(cr) < lf);
    if (cr_first && cr + 1 < buf + have && cr[1] != '\n') line_end_ = '\r';
  }

  void emit(const char *text, size_t len) {
    file_line line;
    line.number = ++count_;
    line.cut = len > k_line_cap;
    line.text = std::string_view(text, line.cut ? k_line_cap : len);
    stopped_ = !each_(line);
  }

  const std::function<bool(const file_line &)> &each_;
  size_t count_ = 0;
  bool skipping_ = false;  // inside a line that was handed on cut
  bool end_known_ = false;
  char line_end_ = '\n';
  bool stopped_ = false;
};

}  // namespace

bool read_lines(const std::string &path, const std::function<bool(const file_line &)> &each,
                std::string &error) {
  fd_guard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  // Not zero-filled: only what read() stored is ever looked at.
  const std::unique_ptr<char[]> storage(new char[k_buffer_size]);
  char *const buf = storage.get();
  line_splitter split(each);
  size_t have = 0;
  while (!split.stopped()) {
    const ssize_t n = read(fd.get(), buf + have, k_buffer_size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": " + strerror(errno);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    const size_t tail = split.whole_lines(buf, have);
    if (split.overlong_tail(buf + tail, have - tail)) {
      have = 0;
    } else {
      memmove(buf, buf + tail, have - tail);
      have -= tail;
    }
  }
  split.last(buf, have);
  return true;
}

}  // namespace vorn::crash
