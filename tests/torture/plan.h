// A scenario made concrete: the numbers the host, the driver and the checker
// all derive from the same choices, and the combinations that cannot happen
// (a cancellation of a thread nobody knows, a fork under a filter that traps
// clone) folded into ones that can. The fixed seeds replay what this makes
// of their choices: a change here is a change of those cases.
#ifndef VORN_TORTURE_PLAN_H
#define VORN_TORTURE_PLAN_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "dimensions.h"
#include "shared.h"

namespace torture {

enum class source { fault, raised, kill, tgkill, group };
enum class callback_kind { quick, logging, slow, faulting, forking, exiting, throwing, stuck };
enum class exit_kind { none, logging, slow, faulting, deep_stack, signals_blocked };

struct plan {
  scenario s;
  unsigned threads = 0;         // logging threads besides the first (slot 0)
  unsigned crash_slot = 0;      // the thread that takes or raises the signal
  int signal = 0;
  source from = source::kill;
  bool on_a_thread = false;     // the host itself raises or faults
  unsigned fault_after = 0;     // lines of slot 0 (or the crash slot) before it
  std::uint64_t cap[max_threads]{};  // lines each thread logs at most
  unsigned writers = 0;
  bool fork_before = false, fork_during = false, spawn_during = false;
  bool cancel_pending = false, cancel_in_flight = false;
  unsigned callbacks = 0;
  callback_kind kinds[max_callbacks]{};
  unsigned followers = 0;
  int follower = 0;
  unsigned gap_us = 0;
  exit_kind at_exit = exit_kind::none;
  bool fifo = false, moved = false;
  bool full_disk = false;       // a small file system of its own that fills up
  std::uint64_t fill = 0;       // bytes in the log at start-up
  unsigned backups = 0;         // 0, 3 (.bak0-2) or wrapped (.bak197-199)
  bool wrapped = false;
  bool small_budget = false;    // the host rotates at most once
};

inline bool is_fault_signal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGABRT;
}
inline bool is_stop_signal(int sig) {
  return sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGPIPE || sig == SIGTERM;
}
inline bool is_handled(int sig) { return is_fault_signal(sig) || is_stop_signal(sig); }

// The message length of line `n` of a thread; with the prefix (at most 64
// bytes) it stays under the line's limit of 1023.
inline unsigned message_length(const scenario &s, std::uint64_t n) {
  static constexpr unsigned lengths[] = {40, 200, 900};
  const unsigned row = s.pick[d_length];
  return row < 3 ? lengths[row] : lengths[n % 3];
}

inline int signal_of(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    int number;
  } names[] = {{"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},   {"SIGILL", SIGILL},   {"SIGFPE", SIGFPE},
               {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT}, {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},
               {"SIGQUIT", SIGQUIT}, {"SIGPIPE", SIGPIPE}, {"SIGTERM", SIGTERM}, {"SIGALRM", SIGALRM},
               {"SIGSYS", SIGSYS},   {"SIGSTOP", SIGSTOP}};
  for (const auto &n : names)
    if (n.name == name) return n.number;
  return 0;
}

inline plan make_plan(const scenario &drawn) {
  plan p;
  p.s = drawn;
  const scenario &s = p.s;
  p.threads = s.number(d_threads);
  p.signal = signal_of(s.choice(d_signal));
  const bool clone_trapped = s.is(d_seccomp, "clone-trapped");

  if (s.is(d_source, "fault-worker") || s.is(d_source, "fault-main")) {
    p.on_a_thread = true;
    if (s.is(d_source, "fault-worker") && p.threads == 0) p.threads = 1;
    p.crash_slot = s.is(d_source, "fault-worker") ? 1 : 0;
    // The processor raises these; the others the thread raises itself
    // (a write to a pipe without a reader for SIGPIPE).
    const bool real = is_fault_signal(p.signal) || p.signal == SIGPIPE;
    p.from = real ? source::fault : source::raised;
    p.cancel_pending = s.is(d_cancel, "pending");
    p.cancel_in_flight = s.is(d_cancel, "in-flight");
  } else {
    p.from = s.is(d_source, "kill") ? source::kill : s.is(d_source, "tgkill") ? source::tgkill : source::group;
  }

  p.fifo = s.is(d_target, "fifo");
  p.moved = s.is(d_target, "moved-folder");
  p.full_disk = s.is(d_disk, "full-small") && !p.fifo;
  if (!p.fifo) {
    p.fill = s.is(d_fill, "half") ? log_limit / 2 : s.is(d_fill, "near-limit") ? log_limit - 120 : 0;
    p.backups = s.is(d_backups, "none") ? 0 : 3;
    p.wrapped = s.is(d_backups, "wrapped");
  }
  p.writers = s.number(d_writers);
  p.fork_before = s.is(d_fork, "before");
  p.fork_during = s.is(d_fork, "during") && !clone_trapped;
  p.spawn_during = s.is(d_fork, "spawn-during") && !clone_trapped;

  p.callbacks = s.number(d_callbacks);
  const auto last = static_cast<callback_kind>(s.pick[d_callback_mix]);
  for (unsigned i = 0; i < p.callbacks; ++i) p.kinds[i] = i % 2 ? callback_kind::logging : callback_kind::quick;
  if (p.callbacks > 0) p.kinds[p.callbacks - 1] = last;
  if (clone_trapped && p.callbacks > 0 && last == callback_kind::forking) p.kinds[p.callbacks - 1] = callback_kind::quick;
  // A cancellation in flight needs a callback that waits at a cancellation point.
  if (p.cancel_in_flight) {
    if (p.callbacks == 0) p.callbacks = 1;
    p.kinds[0] = callback_kind::slow;
  }

  p.followers = s.number(d_followers);
  p.follower = signal_of(s.choice(d_follower));
  p.gap_us = s.number(d_gap);
  p.at_exit = static_cast<exit_kind>(s.pick[d_exit_handler]);

  // Other processes' lines can be checked for loss only while the host
  // rotates at most once: the log promises no more when two rotate often.
  p.small_budget = p.writers > 0 || p.fork_before;
  const std::uint64_t budget = p.small_budget ? 60 * 1024 : 6 * 1024 * 1024;
  const unsigned loggers = p.threads + 1;
  const std::uint64_t mean = message_length(s, 0) + message_length(s, 1) + message_length(s, 2);
  const std::uint64_t per_thread = budget / loggers / (mean / 3 + 64);
  p.fault_after = s.number(d_fault_after);
  if (p.fault_after >= per_thread) p.fault_after = static_cast<unsigned>(per_thread / 2);
  if (s.is(d_rate, "1ms") && p.fault_after > 100) p.fault_after = 100;  // a scenario stays short
  for (unsigned t = 0; t < loggers; ++t) p.cap[t] = per_thread;
  return p;
}

}  // namespace torture

#endif  // VORN_TORTURE_PLAN_H
