// The checker: what a scenario's processes left (their ends, the log's files,
// the shared record) against the promises docs/log.md and
// docs/crash-path.md make, and nothing else.
#ifndef VORN_TORTURE_CHECKER_H
#define VORN_TORTURE_CHECKER_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plan.h"
#include "shared.h"

namespace torture {

struct process_end {
  int status = 0;        // as waitpid gives it
  bool killed = false;   // still there at the deadline: the driver killed it
};

struct observation {
  const plan *p = nullptr;
  const shared_state *sh = nullptr;
  std::string dir;                       // the scratch folder
  std::map<pid_t, process_end> ends;     // every process of the scenario
  struct sent_signal {
    int signal;
    std::int64_t ns;  // CLOCK_MONOTONIC just before it was sent
  };
  std::vector<sent_signal> sent;         // the signals sent from outside, in order
  bool signal_given = false;             // the host reached its signal
  bool full_disk = false;                // the log's folder was a small file system that filled
  double bound_s = 0;
};

std::vector<std::string> check(const observation &o);

}  // namespace torture

#endif  // VORN_TORTURE_CHECKER_H
