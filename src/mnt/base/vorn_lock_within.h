// A lock wait with an end, for the fatal-signal path: a thread stopped in a
// handler of its own may hold a lock for ever, and the path must go on.
#ifndef VORN_LOCK_WITHIN_H
#define VORN_LOCK_WITHIN_H

#include <pthread.h>
#include <time.h>

#include "vorn_deadline.h"

namespace vorn {

// Takes mutex if it comes free within `ms` milliseconds; returns whether it
// did. clock_gettime is async-signal-safe, and the timed lock is a futex
// wait that allocates nothing.
inline bool lock_within(pthread_mutex_t &mutex, long ms) {
  const struct timespec deadline = deadline_after_ms(CLOCK_REALTIME, ms);
  return pthread_mutex_timedlock(&mutex, &deadline) == 0;
}

}  // namespace vorn

#endif  // VORN_LOCK_WITHIN_H
