// The fatal-signal handling's record: the callback table with its lock, and
// what the fatal run keeps from the handler's entry to the process's end.
// Shared by the handling's files; the stages and the watchdog's clock keep
// records of their own (vorn_exception_stage.cpp, vorn_exception_clock.cpp).
//
// The table is touched under its mutex on the normal path; the run reads it
// with the mutex taken within a bound, or without it where the mutex can
// never be given back (lock_table_for_run). Every other field is written by
// the thread that runs the fatal path only, as atomics where a signal on
// another thread reads it.
#ifndef VORN_EXCEPTION_RECORD_H
#define VORN_EXCEPTION_RECORD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "vorn_exception.h"
#include "vorn_fatal_thread.h"

namespace vorn::exception {

constexpr uint32_t k_handle_num = 5;
// Enough for the handler, the trace and a modest callback; static, because
// the layer takes nothing from the heap and a stack overflow leaves none.
// The run moves onto one at once; the other takes the faults inside the run.
constexpr size_t k_alt_stack_size = 64 * 1024;
constexpr size_t k_page = 4096;

typedef struct {
  vorn_exception_cb *cb;
  void *argv;
} vorn_exception_handle_node;

// A stack for a signal handler, with a page below it that faults: running
// off the stack stops there instead of in the memory below.
struct guarded_stack {
  alignas(k_page) char guard[k_page];
  char stack[k_alt_stack_size];
};
static_assert(sizeof(guarded_stack) == k_page + k_alt_stack_size);

typedef struct {
  pthread_mutex_t mutex;
  vorn_exception_handle_node handles[k_handle_num];
  uint32_t handle_cur;
  // Beyond the named fields: what lets the fatal run end whatever happens.
  // The thread that runs it is the fatal thread (vorn_fatal_thread.h).
  std::atomic<int> fatal_depth;  // entries of the handler on the fatal thread
  std::atomic<bool> stacks_guarded;
  // The stack a fault inside the run is delivered on, and the one the run
  // itself moves to: a callback that runs off the run stack faults into
  // the guard page and is traced from the other one, which holds nothing
  // of the run's.
  guarded_stack first_stack;
  guarded_stack run_stack;
  // The context the traced signal interrupted, when the kernel entered the
  // handler (null when a host called it): what faulted, and the callers of
  // a call that went nowhere. ret is the handler's return address there.
  ucontext_t *interrupted;
  const void *interrupted_ret;
  // The process the run belongs to: a child forked during it has no run of
  // its own yet. 0 while the fatal thread is being set.
  std::atomic<pid_t> fatal_pid;
  std::atomic<int> end_signal;  // the signal of the last trace: the process ends by it
  // Where the exit after a requested stop runs its handlers: the top of the
  // stack the signal interrupted; null: in the handler's own frame.
  void *exit_top;
} ovrn_exception;

// The named fields keep their order; what the handler adds comes after them.
static_assert(offsetof(vorn_exception_handle_node, cb) == 0 &&
              offsetof(vorn_exception_handle_node, cb) <
                  offsetof(vorn_exception_handle_node, argv));
static_assert(offsetof(ovrn_exception, mutex) == 0 &&
              offsetof(ovrn_exception, mutex) < offsetof(ovrn_exception, handles) &&
              offsetof(ovrn_exception, handles) < offsetof(ovrn_exception, handle_cur) &&
              offsetof(ovrn_exception, handle_cur) < offsetof(ovrn_exception, fatal_depth));

extern constinit ovrn_exception g_exception;

// A child forked by another thread during a run starts without it
// (vorn_exception_run.cpp); registered once, at installation.
void watch_forks();

// The run reads the table under its lock where the lock can be had within
// its bound; returns whether it was taken, for unlock_table.
bool lock_table_for_run();
void unlock_table(bool taken);

// Whether this thread runs the fatal path. gettid is a system call:
// async-signal-safe.
inline bool on_fatal_path() {
  return fatal::fatal_thread() == gettid();
}

// The run stack's bytes, for the checks of where a call runs.
inline bool on_run_stack(const void *address) {
  const char *const at = static_cast<const char *>(address);
  const char *const base = g_exception.run_stack.stack;
  return at >= base && at < base + sizeof g_exception.run_stack.stack;
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_RECORD_H
