// A few lines of a source file around one line, as the report shows the
// faulting line with a line of context on each side.
#ifndef VORN_CRASH_SOURCE_LINES_H
#define VORN_CRASH_SOURCE_LINES_H

#include <time.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::crash {

struct source_line {
  int number = 0;
  std::string text;
};

struct source_excerpt {
  std::string file;
  int focus = 0;  // the line the frame is at
  std::vector<source_line> lines;
  bool newer_than_module = false;  // changed after the module was built: the lines may not match
  time_t file_mtime = 0;
};

// Lines focus - context to focus + context of a regular file; false when the
// file is not at hand or is shorter than focus.
bool read_excerpt(const std::string &file, int focus, int context, source_excerpt &out);

constexpr size_t k_max_excerpts = 1024;

// Excerpts read once across crashes, for at most k_max_excerpts places.
class excerpt_cache {
 public:
  // nullptr when the file is not at hand or is shorter than focus.
  const source_excerpt *get(const std::string &file, int focus, int context);

 private:
  std::map<std::pair<std::string, int>, std::optional<source_excerpt>> kept_;
};

}  // namespace vorn::crash

#endif  // VORN_CRASH_SOURCE_LINES_H
