/*
 * Reads a window of lines around one line of a regular file and keeps each result per file and
 * line, so a place seen in many frames is read once. read_excerpt checks the file with stat,
 * records its change time, and hands read_lines a callback that keeps lines from the window's
 * first on and stops reading after its last. excerpt_cache::get stores failures as well, as empty
 * optionals, so a missing file is not looked up again.
 */
#include "source_lines.h"

#include <sys/stat.h>

#include "line_reader.h"

namespace vorn::crash {

namespace {

// Past this a source line is shown cut: a report is read on a terminal.
constexpr size_t k_shown_width = 200;

}  // namespace

bool read_excerpt(const std::string &file, int focus, int context, source_excerpt &out) {
  struct stat st;
  if (focus <= 0 || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = source_excerpt{};
  out.file = file;
  out.focus = focus;
  out.file_mtime = st.st_mtim.tv_sec;
  const size_t first = static_cast<size_t>(focus > context ? focus - context : 1);
  const size_t last = static_cast<size_t>(focus) + static_cast<size_t>(context);
  std::string error;
  const bool read = read_lines(
      file,
      [&](const file_line &line) {
        if (line.number >= first) {
          std::string text(line.text.substr(0, k_shown_width));
          // The mark is added whether this code or the reader cut the line.
          if (line.cut || line.text.size() > k_shown_width) text += "...";
          out.lines.push_back(source_line{static_cast<int>(line.number), std::move(text)});
        }
        // Returning false once last is reached stops reading the rest of the file.
        return line.number < last;
      },
      error);
  // A file that ends before focus fails: a 10-line file with focus 12 gives no lines at or past
  // 12.
  return read && !out.lines.empty() && out.lines.back().number >= focus;
}

const source_excerpt *excerpt_cache::get(const std::string &file, int focus, int context) {
  const auto key = std::make_pair(file, focus);
  auto it = kept_.find(key);
  if (it == kept_.end()) {
    // A bound, not a policy: past it the cache starts over.
    if (kept_.size() >= k_max_excerpts) kept_.clear();
    source_excerpt excerpt;
    std::optional<source_excerpt> found;
    if (read_excerpt(file, focus, context, excerpt)) found = std::move(excerpt);
    it = kept_.emplace(key, std::move(found)).first;
  }
  return it->second ? &*it->second : nullptr;
}

}  // namespace vorn::crash
