// One line of the log split at its fixed prefix,
// "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][LEVEL]: message", and the trace's
// marker message "################# trace_info_N ##################".
#ifndef VORN_CRASH_LOG_LINE_H
#define VORN_CRASH_LOG_LINE_H

#include <stdint.h>
#include <time.h>

#include <string>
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

// The fault line the handler writes right before the opening marker for a
// fault the processor raised:
//   "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x55d0c2a1b5be"
//   "fault: SIGFPE (integer divide by zero) at instruction 0x..."
struct fault_info {
  std::string text;    // the message after "fault: "
  std::string signal;  // "SIGSEGV"
  std::string access;  // "reading", "writing", "executing"; empty when the fault names no address
  bool has_address = false;
  uint64_t address = 0;
  std::string cause;  // "not mapped", "integer divide by zero"
  uint64_t instruction = 0;
};

// True when the message is a whole fault line.
bool parse_fault(std::string_view message, fault_info &out);

// "module: PATH build-id HEX" or "module: PATH build-id none", as the
// handler writes after the closing marker, one per module of the trace.
// build_id is the lower-case hex, or empty for "none".
bool parse_module_line(std::string_view message, std::string &module, std::string &build_id);

// The time of a line's prefix as seconds since the epoch, read as this
// machine's local time; -1 when it is no valid date.
time_t log_time_seconds(std::string_view time);

}  // namespace vorn::crash

#endif  // VORN_CRASH_LOG_LINE_H
