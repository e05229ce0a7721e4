// A file read as a stream of lines in a buffer of fixed size, so that memory
// stays bounded whatever the file holds: a line longer than k_line_cap is
// handed on cut at that length, and the rest of it is skipped. Lines end in
// LF, or in CR alone in a file whose first line ends so.
#ifndef VORN_CRASH_LINE_READER_H
#define VORN_CRASH_LINE_READER_H

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorn::crash {

// Far above the 1023 bytes of the longest line the log writes.
constexpr size_t k_line_cap = 4096;

struct file_line {
  std::string_view text;  // without its line end; valid during the call only
  size_t number = 0;      // counted from 1
  bool cut = false;       // longer than k_line_cap
};

// Calls each for every line of the file, the last one too when the file
// ends without a newline, until each returns false. False, with the reason
// in error, when the file cannot be opened or read.
bool read_lines(const std::string &path, const std::function<bool(const file_line &)> &each,
                std::string &error);

}  // namespace vorn::crash

#endif  // VORN_CRASH_LINE_READER_H
