/*
 * Finds a log and its numbered backups and lists their paths oldest first, with the live log last.
 * A backup that is not a regular file or cannot be opened is skipped with a reason. The order
 * comes from modification times when every backup's mtime agrees with the time of its last log
 * line, and from those line times otherwise. Backups whose times tie are then put in
 * rotation-cycle order.
 */
#include "log_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "log_line.h"

namespace vorn::crash {

namespace {

// Enough to hold the last few whole lines of a file.
constexpr size_t k_tail_size = 8192;
// A backup is rotated the moment its last line passes the size limit.
constexpr long long k_rotation_slack_s = 2;

// Nanoseconds are used so that backups written within the same second still order.
long long mtime_ns(const struct stat &st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The time of the last line of the file that carries the log's prefix.
time_t last_line_time(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A backup that cannot be opened gets -1 and has no line time.
  if (fd < 0) return -1;
  struct stat st;
  std::string tail;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // Only the last 8192 bytes are read: a 20000-byte file is read from offset 11808.
    const off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(k_tail_size));
    tail.resize(static_cast<size_t>(st.st_size - from));
    const ssize_t n = pread(fd, tail.data(), tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  std::string_view rest = tail;
  // The final newline is dropped so that the last line is not read as an empty piece.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  for (;;) {
    const size_t nl = rest.rfind('\n');
    log_line line;
    // Walks backward one line at a time, and the first line that parses with a valid time wins.
    // The first piece of the tail may be a partial line.
    if (parse_log_line(nl == std::string_view::npos ? rest : rest.substr(nl + 1), line)) {
      const time_t t = log_time_seconds(line.time);
      if (t >= 0) return t;
    }
    if (nl == std::string_view::npos) return -1;
    rest = rest.substr(0, nl);
  }
}

bool readable(const std::string &path, std::string &why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = path + ": " + strerror(errno);
    return false;
  }
  close(fd);
  return true;
}

bool times_agree(const std::vector<backup_file> &backups) {
  return std::all_of(backups.begin(), backups.end(), [](const backup_file &b) {
    // A backup without a line time does not count against mtime ordering.
    if (b.last_line_time < 0) return true;
    const long long mtime_s = b.mtime_ns / 1000000000LL;
    // For example, an mtime of 100.9 s truncates to 100, which agrees with a line time of 98 but
    // not with 97.
    return llabs(mtime_s - static_cast<long long>(b.last_line_time)) <= k_rotation_slack_s;
  });
}

// Backups that share one time, sorted by number, put in cycle order.
void in_cycle_order(std::vector<backup_file>::iterator first,
                    std::vector<backup_file>::iterator last) {
  std::sort(first, last,
            [](const backup_file &a, const backup_file &b) { return a.number < b.number; });
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return;
  // The gap across the end of the cycle wins ties: plain ascending order.
  size_t start = 0;
  // Starts from the gap across the wrap, from the last number back to the first. If k_backup_count
  // is 8, backups 0, 1, 7 have a wrap gap of 1 and inner gaps of 1 and 6, so the list is rotated
  // to 7, 0, 1.
  int widest = first[0].number + k_backup_count - first[n - 1].number;
  for (size_t i = 1; i < n; ++i) {
    const int gap = first[i].number - first[i - 1].number;
    if (gap > widest) {
      widest = gap;
      start = i;
    }
  }
  std::rotate(first, first + static_cast<long>(start), last);
}

}  // namespace

std::vector<backup_file> order_backups(std::vector<backup_file> backups) {
  // Decided once for the whole set, so one disagreeing backup makes every backup order by line
  // time.
  const bool by_mtime = times_agree(backups);
  auto key = [by_mtime](const backup_file &b) -> long long {
    // When sorting by line time, backups with no line time (-1) come first.
    return by_mtime ? b.mtime_ns : static_cast<long long>(b.last_line_time);
  };
  std::stable_sort(backups.begin(), backups.end(),
                   [&](const backup_file &a, const backup_file &b) { return key(a) < key(b); });
  for (auto first = backups.begin(); first != backups.end();) {
    auto last = first + 1;
    while (last != backups.end() && key(*last) == key(*first)) ++last;
    in_cycle_order(first, last);
    first = last;
  }
  return backups;
}

bool find_log_files(const std::string &log, log_files &found, std::string &error) {
  // Cleared first, so a failure leaves nothing from an earlier call.
  found = log_files{};
  struct stat st;
  const bool has_log = stat(log.c_str(), &st) == 0;
  // A missing live log is fine as long as some backup exists.
  if (!has_log && errno != ENOENT) {
    error = log + ": " + strerror(errno);
    return false;
  }
  if (has_log && !S_ISREG(st.st_mode)) {
    error = log + ": not a regular file";
    return false;
  }
  if (has_log && !readable(log, error)) return false;
  std::vector<backup_file> backups;
  for (int n = 0; n < k_backup_count; ++n) {
    backup_file b;
    b.path = log + ".bak" + std::to_string(n);
    b.number = n;
    // Any stat failure skips the backup without a reason.
    if (stat(b.path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      found.skipped.push_back(b.path + ": not a regular file");
      continue;
    }
    std::string why;
    if (!readable(b.path, why)) {
      found.skipped.push_back(why);
      continue;
    }
    b.mtime_ns = mtime_ns(st);
    b.last_line_time = last_line_time(b.path);
    backups.push_back(b);
  }
  if (!has_log && backups.empty()) {
    error = log + ": " + strerror(ENOENT);
    return false;
  }
  for (const backup_file &b : order_backups(backups)) found.paths.push_back(b.path);
  // The live log is always newest, so it goes last.
  if (has_log) found.paths.push_back(log);
  return true;
}

}  // namespace vorn::crash
