#include "stops.h"

// The handler's own table of its signals says which are requests to stop;
// reading the same table keeps the tool and the handler from drifting apart.
#include "vorn_exception_signals.h"

namespace vorn::crash {

bool requested_stop(int signal) {
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (s.number == signal) return s.waits;
  }
  return false;
}

}  // namespace vorn::crash
