// The preload library's own parts: the faults it watches, the handler it
// installs for them, and the interposed calls that keep it out of the
// program's sight. The layer itself is compiled into the library (a copy
// of its own, hidden), so a host built with the layer keeps its own copy
// untouched and neither sees the other.
#ifndef VORN_PRELOAD_H
#define VORN_PRELOAD_H

#include <signal.h>

#include "vorn_exception_signals.h"

namespace vorn::preload {

// The faults: the signals a process raises on itself by running bad code
// or by abort. The requests to stop (HUP, INT, QUIT, PIPE, TERM) are the
// program's and are never touched.
constexpr bool is_fault(int signal_number) {
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (s.number == signal_number) return !s.waits;
  }
  return false;
}

static_assert(is_fault(SIGSEGV) && is_fault(SIGBUS) && is_fault(SIGILL) && is_fault(SIGFPE) &&
              is_fault(SIGTRAP) && is_fault(SIGABRT));
static_assert(!is_fault(SIGHUP) && !is_fault(SIGINT) && !is_fault(SIGQUIT) &&
              !is_fault(SIGPIPE) && !is_fault(SIGTERM));

// Whether the constructor brought the layer up (VORN_LOG named a log):
// until it has, and when it has not, every interposed call only passes on.
bool watching();

// Looks up the C library's calls that vorn_preload_signals.cpp passes on
// to, so that none is looked up inside a signal handler.
void look_up_signal_calls();

// Whether an action is the layer's handler: shown to the program as the
// default action it replaced.
bool is_ours(const struct sigaction &action);

}  // namespace vorn::preload

#endif  // VORN_PRELOAD_H
