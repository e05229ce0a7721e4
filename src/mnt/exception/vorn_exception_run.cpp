// The fatal run: the handler's entry and what it starts. The first fatal
// signal makes its thread the fatal thread, which moves onto the run stack
// and runs the callbacks, writes the trace and ends the process; any other
// thread that arrives waits for that end. The fatal thread entered again (a
// callback's fault, a fault or the watchdog in a later stage) carries on or
// ends from where it is.
//
// Everything from here to the exit may run in a handler that interrupted
// any code, the allocator and the logger included; every call is a system
// call or async-signal-safe, as noted where it is not plain.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "vorn_exception.h"
#include "vorn_exception_arch.h"
#include "vorn_exception_clock.h"
#include "vorn_exception_record.h"
#include "vorn_exception_signals.h"
#include "vorn_exception_stage.h"
#include "vorn_fatal_bounds.h"
#include "vorn_fatal_thread.h"
#include "vorn_log_block.h"

// Outside every named namespace: the trace names run_fatal's frame, and the
// crash reader knows the handler's frames by these names.
namespace {

using namespace vorn::exception;
using vorn::fatal::bound;

[[noreturn]] void park();

// Whether this thread runs this process's fatal run: a child forked during
// a run has a copy of its parent's fatal thread, which is none of its own.
bool runs_the_run() {
  return on_fatal_path() && g_exception.fatal_pid.load() == getpid();
}

// ---------------------------------------------------------------------------
// The signals during the run.

// Only the fatal thread ever goes back, and only when the watchdog says its
// window is over: any other SIGALRM is the host's (its own timer, a kill,
// an alarm) and returns at once. Reads atomics and makes system calls that
// cannot fail: errno is left as it was.
void watchdog_fire(int, siginfo_t *info, void *) {
  if (!on_fatal_path()) return;
  if (!clock::ran_out(info)) return;
  give_up_stage();
}

// A signal from outside during the run (a requested stop, a broken pipe)
// waits for the end of the process, which the run brings anyway: on the
// running thread it returns here. Unlike blocking it, this leaves the
// thread's mask as the host had it, so a process that a callback starts
// inherits nothing of the run. Any other thread takes the handler's way
// and waits for the end. Reads atomics and makes system calls that cannot
// fail: errno is left as it was.
void hold_signal(int signal_type) {
  if (runs_the_run()) return;
  vorn_exception_proc(signal_type);
}

// The host's action for SIGSYS, which the run replaces with trapped_call.
constinit struct sigaction g_host_sigsys = {};

// SIGSYS during the run. A process under a system-call filter (a service
// manager's, a browser's or a container's sandbox) may have any call
// refused, trapped with SIGSYS, or killed; the run keeps to the calls of a
// service's usual set and gives up what it can do without. A host with a
// SIGSYS handler of its own (a sandbox that answers trapped calls itself)
// keeps it. Otherwise a call the filter trapped on the running thread (the
// run's own, or a callback's) returns ENOSYS, where the default action
// would end the run, and a SIGSYS sent to it waits for the end, like a
// requested stop; any other thread waits for the end the run brings, as
// after any fault there. Reads atomics and the kernel's frame; errno is
// left as it was.
void trapped_call(int signal_type, siginfo_t *info, void *context) {
  const struct sigaction &host = g_host_sigsys;
  if ((host.sa_flags & SA_SIGINFO) != 0 && host.sa_sigaction != nullptr) {
    host.sa_sigaction(signal_type, info, context);
    return;
  }
  if ((host.sa_flags & SA_SIGINFO) == 0 && host.sa_handler != SIG_DFL &&
      host.sa_handler != SIG_IGN) {
    host.sa_handler(signal_type);
    return;
  }
  // Ignored, a trapped call would still end the process; only refused, it
  // returns: the kernel leaves the call's number as its result otherwise.
  if (runs_the_run() || host.sa_handler == SIG_IGN) {
    arch::refuse_trapped_call(info, context);
    return;
  }
  park();
}

// Takes SIGSYS for the run; the host's action is kept once, never the
// run's own (a run entered again, a child's).
void take_trapped_calls() {
  struct sigaction sa = {};
  sa.sa_sigaction = trapped_call;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  struct sigaction old = {};
  if (sigaction(SIGSYS, &sa, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) == 0 || old.sa_sigaction != trapped_call) g_host_sigsys = old;
}

// The asynchronous signals wait until the process ends: a SIGPIPE from a
// callback's write, a SIGTERM while the trace is written, must not start a
// second run inside this one (hold_signal).
void hold_requested_stops() {
  struct sigaction hold = {};
  hold.sa_handler = hold_signal;
  sigemptyset(&hold.sa_mask);
  hold.sa_flags = SA_RESTART | SA_ONSTACK;
  for (const fatal_signal &s : k_fatal_signals) {
    if (s.waits) sigaction(s.number, &hold, nullptr);
  }
}

// The thread's mask as it was before the signal came, which the kernel
// added to it for this handler, so that a process a callback starts
// inherits the host's mask. Taken out besides: SIGALRM, the watchdog's,
// and the faults, which, blocked, would have the kernel kill the process
// (a wrapper that calls this handler, a sanitizer's, may block them all);
// unblocked, a fault enters the handler again, which ends the run cleanly.
void open_mask(int signal_type) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);  // sigprocmask for this thread
  sigdelset(&mask, signal_type);
  sigdelset(&mask, SIGALRM);
  sigdelset(&mask, SIGSYS);
  for (const fatal_signal &s : k_fatal_signals) {
    if (!s.waits) sigdelset(&mask, s.number);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Sets the run up on this thread: the watchdog, the signals it takes, and a
// fresh alternate stack.
void prepare_run(pid_t self, int signal_type) {
  vorn::log::block::enter_fatal();
  struct sigaction sa = {};
  sa.sa_sigaction = watchdog_fire;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGALRM, &sa, nullptr);
  take_trapped_calls();
  clock::start(self);
  hold_requested_stops();
  open_mask(signal_type);
  // A callback that runs off the run stack faults onto this one.
  stack_t ss = {};
  ss.ss_sp = g_exception.first_stack.stack;
  ss.ss_size = sizeof g_exception.first_stack.stack;
  sigaltstack(&ss, nullptr);  // the run is on the run stack: never refused as "in use"
}

// ---------------------------------------------------------------------------
// The callbacks.

void call_slot(void *arg) {
  const vorn_exception_handle_node &call = *static_cast<const vorn_exception_handle_node *>(arg);
  call.cb(call.argv);
}

// The registered callbacks in order, each a step of its own; the first
// empty slot ends the run. A callback that does not return within its
// window is abandoned, and the ones after it are skipped. (A callback's
// fault does not come back here: it gets its own trace, see reenter.)
void run_callbacks() {
  for (const vorn_exception_handle_node &slot : g_exception.handles) {
    vorn_exception_cb *const cb = slot.cb;  // before argv, as it was stored after it
    if (cb == nullptr) return;
    vorn_exception_handle_node call = {cb, slot.argv};
    if (!run_step(fatal_stage::callbacks, call_slot, &call)) return;
  }
}

// ---------------------------------------------------------------------------
// The ends of a run.

// Another thread owns the run and ends the process; this one waits for that.
[[noreturn]] void park() {
  for (;;) pause();
}

// A crash ends by its signal at once; a requested stop runs the host's exit
// handlers and ends with status 0.
[[noreturn]] void end_process(int saved_errno) {
  enter_stage(fatal_stage::exiting);
  const int end_signal = g_exception.end_signal.load();
  if (ends_as_crash(end_signal)) end_by_signal(end_signal);
  errno = saved_errno;  // exit runs the host's exit handlers next
  exit(0);
}

// A fault in an exit handler or a static destructor, run by the exit that
// ends a requested stop: a crash like one after a return from main, with a
// trace of its own and the end by its signal (no more exit handlers).
[[noreturn]] void trace_exit_fault(int signal_type, ucontext_t *context, const void *ret) {
  g_exception.interrupted = context;
  g_exception.interrupted_ret = ret;
  g_exception.end_signal.store(signal_type);
  vorn_exception_trace(signal_type);
  end_by_signal(signal_type);
}

// The fatal thread entered again: a callback faulted, or a fault or the
// watchdog hit a later stage. A callback's fault gets its own trace, as it
// shows where the clean-up failed; every later stage goes back to where it
// can carry on, or ends.
[[gnu::noinline]] [[noreturn]] void reenter(int signal_type, int saved_errno, ucontext_t *context,
                                            const void *ret) {
  const int depth = g_exception.fatal_depth.fetch_add(1) + 1;
  if (depth > vorn::fatal::value_of(bound::reentries))
    end_now(ends_as_crash(signal_type) ? signal_type : g_exception.end_signal.load());
  const fatal_stage stage = current_stage();
  if (stage == fatal_stage::exiting && ends_as_crash(signal_type)) {
    trace_exit_fault(signal_type, context, ret);
  }
  if (stage != fatal_stage::callbacks) give_up_stage();
  g_exception.interrupted = context;
  g_exception.interrupted_ret = ret;
  g_exception.end_signal.store(signal_type);
  vorn_exception_trace(signal_type);
  end_process(saved_errno);
}

// A child forked during a run finds the parent's run in its copy of the
// record: it is not the child's. The first of its threads to come here
// takes the run over, with nothing of the parent's: its timer and its clock
// thread stayed in the parent, and the table lock the parent's run may hold
// has no holder here (the child's one thread at the fork was running the
// callbacks, not registering).
bool take_over_from_parent(pid_t owner, pid_t self, pid_t pid) {
  const pid_t run_pid = g_exception.fatal_pid.load();
  if (run_pid == 0 || run_pid == pid) return false;
  if (!vorn::fatal::claim_fatal_thread(&owner, self)) return false;
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&g_exception.mutex, &fresh, sizeof fresh);  // plain stores
  g_exception.fatal_depth.store(0);
  forget_stages();
  clock::forget_parent();
  return true;
}

// What the fatal run needs of the handler's frame, handed across the switch.
struct fatal_start {
  int signal_type;
  int saved_errno;
  pid_t self;
  ucontext_t *context;
  const void *ret;
  bool inherited;  // a child's run, taken over from its parent's
};

// The fatal run proper, on the run stack: the handler moved here at once,
// so the stack the signal arrived on only ever holds the handler's frame.
[[noreturn]] void run_fatal(void *arg) {
  const fatal_start start = *static_cast<const fatal_start *>(arg);
  g_exception.interrupted = start.context;
  g_exception.interrupted_ret = start.ret;
  prepare_run(start.self, start.signal_type);
  const bool taken = lock_table_for_run();
  // A child made during its parent's run writes its own trace and ends:
  // the callbacks are the parent's, and ran there already.
  if (start.inherited) {
    enter_stage(fatal_stage::writing);
  } else {
    run_callbacks();
    enter_stage(fatal_stage::writing);  // no longer goes back into them
  }
  vorn_exception_trace(start.signal_type);
  unlock_table(taken);
  end_process(start.saved_errno);
}

}  // namespace

extern "C" void vorn_exception_proc(int signal_type) {
  const int saved_errno = errno;
  const pid_t self = gettid();  // a system call: async-signal-safe
  const pid_t pid = getpid();
  const void *const ret = __builtin_return_address(0);
  ucontext_t *const context = arch::kernel_context(__builtin_dwarf_cfa(), ret);
  pid_t owner = 0;
  bool inherited = false;
  if (!vorn::fatal::claim_fatal_thread(&owner, self)) {
    if (owner == self) reenter(signal_type, saved_errno, context, ret);
    if (!take_over_from_parent(owner, self, pid)) park();
    inherited = true;
  }
  g_exception.fatal_pid.store(pid);
  g_exception.end_signal.store(signal_type);
  g_exception.fatal_depth.fetch_add(1);
  fatal_start start = {signal_type, saved_errno, self, context, ret, inherited};
  // A child that took its parent's run over may stand on the run stack
  // already (the parent's callback forked it there): it runs where it is,
  // on the stack the signal brought it to, rather than over its own frames.
  if (inherited) run_fatal(&start);
  arch::run_on_stack(run_fatal, &start,
                     g_exception.run_stack.stack + sizeof g_exception.run_stack.stack);
  // Back from the run stack only to end by the signal (end_by_signal).
  end_by_signal(g_exception.end_signal.load());
}
