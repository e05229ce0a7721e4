// How a call of the log may treat the process it runs in, decided once where
// the call enters the log and handed down with it: a line on the normal
// path may wait as long as the lock and the file take; the thread that ends
// the process holds the lock for good; a fatal run waits a bounded time for
// anything, may have interrupted the log itself, and cannot convert time.
#ifndef VORN_LOG_POLICY_H
#define VORN_LOG_POLICY_H

#include <array>

#include "vorn_fatal_thread.h"
#include "vorn_log_record.h"

namespace vorn::log {

enum class policy : unsigned char { normal, exiting, fatal };

enum class lock_rule : unsigned char {
  until_ending,   // wait as long as it takes; give the step up once the process ends
  kept_for_good,  // this thread ends the process and holds the lock for good
  bounded,        // never wait on this thread's own hold, another's only a while
};

struct policy_traits {
  lock_rule lock;
  bool buffered;         // a line waits in io_buf; otherwise it goes to the file at once
  bool deadline;         // writes end at the fatal run's deadline: a pipe may never drain
  bool nonblocking;      // the file is opened so that neither the open nor a write blocks
  bool stops_for_run;    // stops for good once a fatal run goes on without the lock
  bool may_go_lockless;  // past the lock's wait, goes on with a descriptor of its own
  bool local_time;       // the prefix converts local time (the time-zone lock)
};

inline constexpr std::array<policy_traits, 3> k_policies = {{
    // lock                      buffered deadline nonblock stops  lockless local
    {lock_rule::until_ending,    true,    false,   false,   true,  false,   true},   // normal
    {lock_rule::kept_for_good,   false,   false,   false,   false, false,   true},   // exiting
    {lock_rule::bounded,         false,   true,    true,    false, true,    false},  // fatal
}};

constexpr const policy_traits &traits(policy p) {
  return k_policies[static_cast<unsigned>(p)];
}

// The policy of a call entering the log on the calling thread: the one
// question, asked once per call.
inline policy entry_policy() {
  const pid_t self = current_tid();
  if (fatal::fatal_thread() == self) return policy::fatal;
  if (g_log.ending.load(std::memory_order_acquire) && g_log.mutex.held_by(self)) {
    return policy::exiting;
  }
  return policy::normal;
}

}  // namespace vorn::log

#endif  // VORN_LOG_POLICY_H
