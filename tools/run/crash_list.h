// The crashes a log holds, as `vorn-crash --list --json` names them, and
// which of them a run added.
#ifndef VORN_RUN_CRASH_LIST_H
#define VORN_RUN_CRASH_LIST_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::run {

struct listed_crash {
  std::string key;  // the line without its ordinal: time, pid, tid, signal
  pid_t pid = 0;
  int signal = 0;
};

// The lines of `vorn-crash --list --json` output; a line of another shape
// is skipped.
std::vector<listed_crash> parse_crash_list(const std::string &text);

// Whether the log or one of its backups holds the start of a trace: only
// then is vorn-crash asked.
bool log_holds_trace(const std::string &log);

// What after holds beyond before, each line of before matching once: the
// crashes a run added to a log that held some already.
std::vector<listed_crash> added_crashes(const std::vector<listed_crash> &before,
                                        const std::vector<listed_crash> &after);

}  // namespace vorn::run

#endif  // VORN_RUN_CRASH_LIST_H
