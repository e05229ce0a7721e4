// Fatal-signal handling: up to five clean-up callbacks, a stack trace of the
// receiving thread in the log, and an orderly end of the process: by the
// signal itself after a fault, with status 0 after a requested stop.
//
// This file installs the handler and keeps the callback table with its
// lock. The handler and the run it starts are in vorn_exception_run.cpp,
// the run's stages and bounds in vorn_exception_stage.cpp, its watchdog in
// vorn_exception_clock.cpp, the trace in vorn_exception_trace.cpp, and what
// depends on the machine in vorn_exception_arch_<machine>.cpp.
#include "vorn_exception.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>

#include "vorn_exception_record.h"
#include "vorn_exception_signals.h"
#include "vorn_fatal_bounds.h"
#include "vorn_deadline.h"
#include "vorn_log.h"
#include "vorn_thread_stack.h"

namespace vorn::exception {

constinit ovrn_exception g_exception = {
    PTHREAD_MUTEX_INITIALIZER,  // mutex
    {},                         // handles: five empty slots
    0,                          // handle_cur
    {0},                        // fatal_depth
    {false},                    // stacks_guarded
    {},                         // first_stack
    {},                         // run_stack
    nullptr,                    // interrupted
    nullptr,                    // interrupted_ret
    {0},                        // fatal_pid
    {0},                        // end_signal
    nullptr,                    // exit_top
};

namespace {

// This thread is taking, holding or giving back the table lock for a
// registration. Set before the lock is taken and cleared after it is
// given back, so a handler on this thread knows in every window.
constinit thread_local bool t_registering = false;

// ---------------------------------------------------------------------------
// Installation.

// The first backtrace loads the unwinder, which opens a library and
// allocates; done here, a handler that interrupted the allocator never has to.
void load_unwinder() {
  void *frame[1];
  backtrace(frame, 1);
}

void guard_stacks() {
  if (g_exception.stacks_guarded.exchange(true)) return;
  mprotect(g_exception.first_stack.guard, k_page, PROT_NONE);
  mprotect(g_exception.run_stack.guard, k_page, PROT_NONE);
}

// A child forked by another thread during a run is told apart once; a
// pthread_once_t needs no guarded static.
constinit pthread_once_t g_forks_once = PTHREAD_ONCE_INIT;

// A stop signal the host ignores stays ignored: a network server ignores
// SIGPIPE to see EPIPE instead, nohup ignores SIGHUP, a shell's background
// job SIGINT and SIGQUIT. Taking them over would turn a write to a closed
// connection, or a hangup the user asked to be ignored, into a stop. A
// fault cannot be ignored (the kernel kills by it anyway), so those are
// always taken.
bool host_ignores(const fatal_signal &s) {
  struct sigaction old = {};
  return s.waits && sigaction(s.number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Stays installed after delivery, restarts interrupted calls, and runs on
// the alternate stack where there is one. Blocks the signal being handled
// and every requested stop: from its first instruction a second stop waits
// until the run has made it wait for the end (vorn_exception_run.cpp), and
// is never taken for a fault of the run's own.
void install(int signal_number) {
  struct sigaction sa = {};
  sa.sa_handler = vorn_exception_proc;
  sigemptyset(&sa.sa_mask);
  for (const fatal_signal &s : k_fatal_signals) {
    if (s.waits) sigaddset(&sa.sa_mask, s.number);
  }
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(signal_number, &sa, nullptr);  // a failed installation is not reported
}

}  // namespace

// ---------------------------------------------------------------------------
// The table lock, as the fatal run takes it.

namespace {

// Takes the mutex if it comes free within `ms` milliseconds; returns
// whether it did: a thread stopped in a handler of its own may hold it for
// ever, and the run must go on. clock_gettime is async-signal-safe, and the
// timed lock is a futex wait that allocates nothing.
bool lock_within(pthread_mutex_t &mutex, long ms) {
  const struct timespec deadline = deadline_after_ms(CLOCK_REALTIME, ms);
  return pthread_mutex_timedlock(&mutex, &deadline) == 0;
}

}  // namespace

bool lock_table_for_run() {
  // The signal interrupted a registration on this thread: the slot it was
  // storing is whole or empty, and the lock, held or about to be, will
  // never be given back. Reading the table without it is safe.
  if (t_registering) return false;
  // On time-out the run goes on without the lock.
  return lock_within(g_exception.mutex, fatal::ms_of(fatal::bound::table_lock_wait));
}

void unlock_table(bool taken) {
  if (taken) pthread_mutex_unlock(&g_exception.mutex);
}

}  // namespace vorn::exception

using vorn::exception::g_exception;

extern "C" {

int vorn_exception_init(void) {
  vorn::exception::load_unwinder();
  vorn::exception::guard_stacks();
  pthread_once(&vorn::exception::g_forks_once, vorn::exception::watch_forks);
  // The stack a handler runs on when the thread's own stack is exhausted:
  // the thread that brings the layer up gets one like every thread that logs.
  vorn::ensure_thread_stack();
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (!vorn::exception::host_ignores(s)) vorn::exception::install(s.number);
  }
  vorn_log_write(1, "exception init success.");
  return 0;
}

void vorn_exception_handle_add(vorn_exception_cb *cb, void *argv) {
  // Only a callback inside a run on this thread finds itself the fatal
  // thread; waiting for the lock would wait for ever, so the registration
  // is dropped.
  if (vorn::exception::on_fatal_path()) return;
  vorn::ensure_thread_stack();  // as for a thread that logs
  vorn::exception::t_registering = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pthread_mutex_lock(&g_exception.mutex);
  if (g_exception.handle_cur < vorn::exception::k_handle_num) {
    vorn::exception::vorn_exception_handle_node &slot =
        g_exception.handles[g_exception.handle_cur];
    // argv before cb: a handler on this thread sees a whole slot or an empty one.
    slot.argv = argv;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.cb = cb;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++g_exception.handle_cur;
  }
  pthread_mutex_unlock(&g_exception.mutex);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  vorn::exception::t_registering = false;
}

}  // extern "C"
