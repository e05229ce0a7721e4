// Which files make up a log, and in which order they were written: the
// backups LOG.bak0 to LOG.bak199 that exist, oldest first, then LOG itself.
#ifndef VORN_CRASH_LOG_FILES_H
#define VORN_CRASH_LOG_FILES_H

#include <time.h>

#include <string>
#include <vector>

namespace vorn::crash {

constexpr int k_backup_count = 200;

// What the order of the backups is decided from.
struct backup_file {
  std::string path;
  int number = 0;              // N of LOG.bakN
  long long mtime_ns = 0;      // the last change of the file
  time_t last_line_time = -1;  // the time of its last whole line; -1 when it has none
};

// Backups in the order they were written. Each process numbers its backups
// from 0 and 200 numbers are used in a cycle, so the number alone does not
// tell the order. A backup's modification time is the moment it was
// rotated, and its last line was written just before: where the two agree
// for every file, the times order them; where they do not (the files were
// copied), the times of the last lines do. Backups with the same time were
// written in one burst, in cycle order: they follow each other round the
// cycle of numbers, starting after the widest gap between them.
std::vector<backup_file> order_backups(std::vector<backup_file> backups);

struct log_files {
  std::vector<std::string> paths;    // oldest first; the log itself last when it exists
  std::vector<std::string> skipped;  // "path: reason" for each backup that is not read
};

// False, with "path: reason" in error, when the log cannot be read at all.
bool find_log_files(const std::string &log, log_files &found, std::string &error);

}  // namespace vorn::crash

#endif  // VORN_CRASH_LOG_FILES_H
