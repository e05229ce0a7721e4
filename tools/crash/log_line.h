// One line of the log split at its fixed prefix,
// "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][LEVEL]: message", and the trace's
// marker message "################# trace_info_N ##################".
#pragma once

#include <time.h>

#include <string_view>

namespace vorn::crash {

struct log_line {
  std::string_view time;  // "YYYY-MM-DD hh:mm:ss", local time of the writer
  long pid = 0;
  long tid = 0;
  std::string_view level;  // "DEBUG" ... "EXCEPTION", or what stood there
  std::string_view message;
};

// False for any text that does not begin with the whole prefix.
bool parse_log_line(std::string_view text, log_line &out);

// True when the message is exactly a marker; its number goes to signal.
bool parse_marker(std::string_view message, int &signal);

// The time of a line's prefix as seconds since the epoch, read as this
// machine's local time; -1 when it is no valid date.
time_t log_time_seconds(std::string_view time);

}  // namespace vorn::crash
