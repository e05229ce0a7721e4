// Deadlines for the waits that must end: a point on a clock some
// milliseconds from now, and what is left of it. clock_gettime is
// async-signal-safe; the rest is arithmetic.
#ifndef VORN_DEADLINE_H
#define VORN_DEADLINE_H

#include <time.h>

namespace vorn {

constexpr long k_ns_per_s = 1000000000L;

inline struct timespec deadline_after_ms(clockid_t clock, long ms) {
  struct timespec at;
  clock_gettime(clock, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += (ms % 1000) * 1000000L;
  if (at.tv_nsec >= k_ns_per_s) {
    at.tv_sec += 1;
    at.tv_nsec -= k_ns_per_s;
  }
  return at;
}

// Nanoseconds until a CLOCK_MONOTONIC deadline; 0 or less once it has passed.
inline long ns_until(const struct timespec &deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * k_ns_per_s + (deadline.tv_nsec - now.tv_nsec);
}

}  // namespace vorn

#endif  // VORN_DEADLINE_H
