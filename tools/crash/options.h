// The command line of vorn-crash.
#ifndef VORN_CRASH_OPTIONS_H
#define VORN_CRASH_OPTIONS_H

#include <string>
#include <vector>

#include "fetch.h"

namespace vorn::crash {

// The exit statuses of vorn-crash, the one place they are defined (the
// manual page's EXIT STATUS says the same to the user):
//   0  k_shown          a crash was shown (or listed, summarized, or --help asked for)
//   1  k_none_found     the log was read and holds no crash (of that process, with --pid)
//   2  k_usage_error    the command line is not understood, or no log is named
//   2  k_unreadable_log the log itself cannot be read (a backup that cannot be read is
//                       skipped with a word and does not change the status)
//   2  k_write_failed   what was shown could not be written out
// The last three share 2: scripts tell "nothing to see" (1) from "could not look" (2).
enum exit_status : int {
  k_shown = 0,
  k_none_found = 1,
  k_usage_error = 2,
  k_unreadable_log = 2,
  k_write_failed = 2,
};

// The usage text, made from the table of options.
std::string usage_text();

struct options {
  std::string log;                // empty: $VORN_LOG
  std::vector<std::string> logs;  // --summary: every log given, log the first
  bool summary = false;
  bool list = false;
  bool all = false;
  bool stops = false;  // the requested stops too, not the faults alone
  bool full = false;
  bool json = false;
  bool source = true;
  bool help = false;
  bool has_pid = false;
  long pid = 0;
  std::string exe;
  std::vector<std::string> module_paths;
  int debuginfod_budget_s = k_default_budget_s;
};

// False, with a one-line reason in error, for a command line that is not understood.
bool parse_options(int argc, char **argv, options &out, std::string &error);

}  // namespace vorn::crash

#endif  // VORN_CRASH_OPTIONS_H
