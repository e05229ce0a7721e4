// A lock whose word names its holder: 0 while free, otherwise the kernel id
// of the holding thread (with a flag bit once a waiter may sleep on it).
//
// Taking the lock and naming the holder are one atomic step, and so are
// releasing it and clearing the name. A signal handler can therefore always
// tell whether its own thread holds the lock, whatever instruction the
// signal interrupted; with a separate owner record there is a window after
// the take and before the release in which the thread holds a lock that
// does not name it, and a handler there would wait for itself.
//
// Waiters sleep on the word with futex(2). Everything here is a system call
// or an atomic instruction: async-signal-safe, no allocation.
#ifndef VORN_OWNED_LOCK_H
#define VORN_OWNED_LOCK_H

#include <linux/futex.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vorn {

class owned_lock {
 public:
  // Zero-filled storage is a free lock, so a record that holds one can be
  // constant-initialised and used before any code of the layer has run.
  constexpr owned_lock() = default;
  owned_lock(const owned_lock &) = delete;
  owned_lock &operator=(const owned_lock &) = delete;

  bool try_lock(pid_t self) {
    uint32_t free_word = 0;
    return word_.load(std::memory_order_relaxed) == 0 &&
           word_.compare_exchange_strong(free_word, holder(self), std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  // Takes the lock unless `stop` is set while it waits; returns whether it
  // did. The lock is held for a copy of one line, far shorter than the
  // system calls a sleeping waiter costs: it tries a little while before
  // sleeping, and a sleeper looks at `stop` again every k_stop_poll_ns.
  bool lock_unless(pid_t self, const std::atomic<bool> &stop) {
    for (int i = 0; i < k_spins; ++i) {
      if (try_lock(self)) return true;
      __builtin_ia32_pause();
    }
    const struct timespec poll = {0, k_stop_poll_ns};
    for (;;) {
      if (stop.load(std::memory_order_acquire)) return false;
      if (take_or_sleep(self, &poll)) return true;
    }
  }

  // Takes the lock if it comes free within `ms` milliseconds; returns whether it did.
  bool lock_within(pid_t self, long ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
      if (try_lock(self)) return true;
      struct timespec left;
      if (!time_left(deadline, &left)) return false;
      if (take_or_sleep(self, &left)) return true;
    }
  }

  void unlock() {
    if ((word_.exchange(0, std::memory_order_release) & k_waiters) != 0) {
      futex(FUTEX_WAKE, 1, nullptr);
    }
  }

  bool held_by(pid_t self) const {
    return (word_.load(std::memory_order_relaxed) & ~k_waiters) == static_cast<uint32_t>(self);
  }

  // In the child of fork: the thread that held the lock is not there.
  void reset() { word_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t k_waiters = 0x80000000u;  // above every thread id
  static constexpr int k_spins = 200;
  static constexpr long k_stop_poll_ns = 10 * 1000 * 1000;

  static uint32_t holder(pid_t self) { return static_cast<uint32_t>(self); }

  long futex(int op, uint32_t value, const struct timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, 0);
  }

  // One round of the slow path: takes a free lock (flagged, since others may
  // sleep on it), or flags a held one and sleeps until it changes or the
  // timeout ends. Returns whether the lock was taken.
  bool take_or_sleep(pid_t self, const struct timespec *timeout) {
    uint32_t seen = word_.load(std::memory_order_relaxed);
    if (seen == 0) {
      return word_.compare_exchange_strong(seen, holder(self) | k_waiters,
                                           std::memory_order_acquire, std::memory_order_relaxed);
    }
    if ((seen & k_waiters) == 0 &&
        !word_.compare_exchange_strong(seen, seen | k_waiters, std::memory_order_relaxed)) {
      return false;  // it changed meanwhile: look again
    }
    futex(FUTEX_WAIT, seen | k_waiters, timeout);
    return false;
  }

  static bool time_left(const struct timespec &deadline, struct timespec *left) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ns = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return false;
    left->tv_sec = ns / 1000000000L;
    left->tv_nsec = ns % 1000000000L;
    return true;
  }

  std::atomic<uint32_t> word_{0};
};

static_assert(sizeof(owned_lock) == sizeof(uint32_t));
static_assert(std::atomic<uint32_t>::is_always_lock_free);

}  // namespace vorn

#endif  // VORN_OWNED_LOCK_H
