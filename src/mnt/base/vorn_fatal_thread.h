// Which thread runs the fatal path: the one question both the handler and
// the log ask. The handler claims the run for a thread; the log, asked by
// that thread, writes with its fatal policy. Kept here, below both, so the
// answer is one word that neither keeps a copy of.
//
// Reads and the claim are single atomic operations: async-signal-safe, and
// safe on the fatal path, where no lock may be taken.
#ifndef VORN_FATAL_THREAD_H
#define VORN_FATAL_THREAD_H

#include <sys/types.h>

#include <atomic>

namespace vorn::fatal {

struct fatal_thread_record {
  std::atomic<pid_t> tid;  // the thread that runs the fatal path, 0 until one starts
};

extern constinit fatal_thread_record g_fatal_thread;

// The thread that runs the fatal path; 0 while none does. A forked child
// reads its parent's thread, which is none of its own.
inline pid_t fatal_thread() {
  return g_fatal_thread.tid.load();
}

// Makes `self` the fatal thread if `*expected` is; otherwise false, with the
// thread there now in *expected. The first fault of a process claims it
// from 0; a child takes its parent's run over from the parent's thread.
inline bool claim_fatal_thread(pid_t *expected, pid_t self) {
  return g_fatal_thread.tid.compare_exchange_strong(*expected, self);
}

}  // namespace vorn::fatal

#endif  // VORN_FATAL_THREAD_H
