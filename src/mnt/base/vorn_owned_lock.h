// A lock whose word names its holder: 0 while free, otherwise the kernel id
// of the holding thread.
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

#include "vorn_deadline.h"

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
  // did. A sleeper looks at `stop` again every k_stop_poll_ns.
  bool lock_unless(pid_t self, const std::atomic<bool> &stop) {
    if (try_lock(self)) return true;
    const struct timespec poll = {0, k_stop_poll_ns};
    for (;;) {
      if (spin(self)) return true;
      if (stop.load(std::memory_order_acquire)) return false;
      if (sleep_once(self, &poll)) return true;
    }
  }

  // Takes the lock if it comes free within `ms` milliseconds; returns whether it did.
  bool lock_within(pid_t self, long ms) {
    if (try_lock(self)) return true;
    const struct timespec deadline = deadline_after_ms(CLOCK_MONOTONIC, ms);
    for (;;) {
      if (spin(self)) return true;
      struct timespec left;
      if (!time_left(deadline, &left)) return false;
      if (sleep_once(self, &left)) return true;
    }
  }

  // Wakes a sleeper only when none woken earlier is still on its way back:
  // that one takes the lock or sleeps again, and while eight threads take
  // turns a sleeping waiter costs the holders one wake per return, not a
  // system call per unlock.
  void unlock() {
    word_.exchange(0, std::memory_order_seq_cst);  // ordered before the look at sleepers_
    for (;;) {
      if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
      if (waking_.load(std::memory_order_relaxed) || waking_.exchange(true)) return;
      if (futex(FUTEX_WAKE, 1, nullptr) > 0) return;
      // Nobody was asleep after all: no one is on the way back. An unlock
      // that came meanwhile saw the token and did not wake; it is handed
      // back, and unless the lock is held again (its holder's unlock then
      // sees the token free), this unlock looks once more.
      waking_.exchange(false, std::memory_order_seq_cst);
      if (word_.load(std::memory_order_seq_cst) != 0) return;
    }
  }

  bool held_by(pid_t self) const {
    return word_.load(std::memory_order_relaxed) == static_cast<uint32_t>(self);
  }

  // In the child of fork: the thread that held the lock is not there, nor
  // are its sleepers.
  void reset() {
    word_.store(0, std::memory_order_relaxed);
    sleepers_.store(0, std::memory_order_relaxed);
    waking_.store(false, std::memory_order_relaxed);
  }

 private:
  // The lock is held for a copy of one line, far shorter than the system
  // calls a sleep and a wake cost: a waiter tries a while before sleeping.
  static constexpr int k_spins = 200;
  static constexpr long k_stop_poll_ns = 10 * 1000 * 1000;

  static uint32_t holder(pid_t self) { return static_cast<uint32_t>(self); }

  long futex(int op, uint32_t value, const struct timespec *timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), op | FUTEX_PRIVATE_FLAG, value,
                   timeout, nullptr, 0);
  }

  bool spin(pid_t self) {
    for (int i = 0; i < k_spins; ++i) {
      if (try_lock(self)) return true;
      __builtin_ia32_pause();
    }
    return false;
  }

  // One sleep on the word until it changes, a wake or the timeout. Counted
  // as a sleeper first, then the word looked at again: an unlock either sees
  // the count and wakes, or came before the look, which then finds the lock
  // free (or the futex finds the word changed). Returns whether the lock was
  // taken.
  bool sleep_once(pid_t self, const struct timespec *timeout) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = word_.load(std::memory_order_seq_cst);
    bool taken = false;
    if (seen == 0) {
      taken = try_lock(self);
    } else {
      futex(FUTEX_WAIT, seen, timeout);
      waking_.store(false, std::memory_order_relaxed);  // back, woken or not
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return taken;
  }

  static bool time_left(const struct timespec &deadline, struct timespec *left) {
    const long ns = ns_until(deadline);
    if (ns <= 0) return false;
    left->tv_sec = ns / k_ns_per_s;
    left->tv_nsec = ns % k_ns_per_s;
    return true;
  }

  std::atomic<uint32_t> word_{0};      // 0 free, else the holder's thread id
  std::atomic<uint32_t> sleepers_{0};  // waiters counted in or on their way to a sleep
  std::atomic<bool> waking_{false};    // a woken sleeper has not come back yet
};

static_assert(sizeof(owned_lock) <= 16, "the lock stays within the record's first cache line");
static_assert(std::atomic<uint32_t>::is_always_lock_free);

}  // namespace vorn

#endif  // VORN_OWNED_LOCK_H
