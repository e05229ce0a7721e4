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
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "vorn_exception.h"
#include "vorn_exception_arch.h"
#include "vorn_exception_clock.h"
#include "vorn_exception_record.h"
#include "vorn_exception_signals.h"
#include "vorn_exception_stage.h"
#include "vorn_fatal_bounds.h"
#include "vorn_fatal_thread.h"
#include "vorn_log.h"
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
// an alarm) and returns at once, unless it is the process's alarm the
// watchdog fell back on, which goes on to the fatal thread. Reads atomics
// and makes system calls that cannot fail: errno is left as it was.
void watchdog_fire(int, siginfo_t *info, void *) {
  if (!on_fatal_path()) {
    clock::pass_on();
    return;
  }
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

// The host's actions the run replaces, for a child forked by another
// thread during the run, which starts with them (forget_parents_run); each
// `taken` once the run's own is in place.
struct host_actions {
  struct sigaction sigsys;  // replaced with trapped_call
  struct sigaction alarm;   // with watchdog_fire
  struct sigaction stops[k_fatal_signals.size()];  // with hold_signal, the waiting ones
  bool sigsys_taken;
  bool alarm_taken;
  bool stops_taken;
};

constinit host_actions g_host = {};

// Whether `old` is the run's own action `fn` (a run entered again, a
// child's): never kept as the host's.
bool is_own(const struct sigaction &old, void (*fn)(int, siginfo_t *, void *)) {
  return (old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction == fn;
}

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
  const struct sigaction &host = g_host.sigsys;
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

// Takes `sig` for the run with `fn`; the host's action is kept once in
// `host`, never the run's own (a run entered again, a child's).
void take(int sig, void (*fn)(int, siginfo_t *, void *), struct sigaction &host, bool &taken) {
  struct sigaction sa = {};
  sa.sa_sigaction = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  struct sigaction old = {};
  if (sigaction(sig, &sa, &old) != 0) return;
  if (!is_own(old, fn)) host = old;
  taken = true;
}

// The asynchronous signals wait until the process ends: a SIGPIPE from a
// callback's write, a SIGTERM while the trace is written, must not start a
// second run inside this one (hold_signal).
void hold_requested_stops() {
  struct sigaction hold = {};
  hold.sa_handler = hold_signal;
  sigemptyset(&hold.sa_mask);
  hold.sa_flags = SA_RESTART | SA_ONSTACK;
  const bool again = g_host.stops_taken;
  for (size_t i = 0; i < k_fatal_signals.size(); ++i) {
    if (!k_fatal_signals[i].waits) continue;
    struct sigaction old = {};
    sigaction(k_fatal_signals[i].number, &hold, &old);
    if (!again) g_host.stops[i] = old;
  }
  g_host.stops_taken = true;
}

// The kernel saves the bytes of its own mask in a signal's context; the C
// library's mask type is longer.
constexpr size_t k_kernel_mask_bytes = _NSIG / 8;
static_assert(k_kernel_mask_bytes <= sizeof(sigset_t));

// The thread's mask as it was before the signal came (the context's, where
// the kernel entered the handler; else the one this handler runs with),
// without the handler's own mask, the signal and the requested stops, which
// hold_signal makes wait from here on: so that a process a callback starts
// inherits the host's mask. Taken out besides: SIGALRM, the watchdog's,
// and the faults, which, blocked, would have the kernel kill the process
// (a wrapper that calls this handler, a sanitizer's, may block them all);
// unblocked, a fault enters the handler again, which ends the run cleanly.
void open_mask(int signal_type, const ucontext_t *context) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);  // sigprocmask for this thread
  if (context != nullptr) memcpy(&mask, &context->uc_sigmask, k_kernel_mask_bytes);
  sigdelset(&mask, signal_type);
  sigdelset(&mask, SIGALRM);
  sigdelset(&mask, SIGSYS);
  for (const fatal_signal &s : k_fatal_signals) {
    if (!s.waits) sigdelset(&mask, s.number);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Sets the run up on this thread: cancellation off, the watchdog, the
// signals it takes, and a fresh alternate stack. Cancellation stays off
// until the process ends: a cancellation pending or sent now would act at
// the run's first cancellation point (the log's close, a callback's
// sleep), and the thread would vanish with the run's locks. Turning it off
// is an atomic update of this thread's own word in the C library, which
// never acts on a pending cancellation: safe in a handler.
void prepare_run(pid_t self, int signal_type, const ucontext_t *context) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  vorn::log::block::enter_fatal();
  take(SIGALRM, watchdog_fire, g_host.alarm, g_host.alarm_taken);
  take(SIGSYS, trapped_call, g_host.sigsys, g_host.sigsys_taken);
  clock::start(self);
  hold_requested_stops();
  open_mask(signal_type, context);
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

[[noreturn]] void exit_here(void *arg) {
  errno = *static_cast<const int *>(arg);  // exit runs the host's exit handlers next
  exit(0);
}

// A crash ends by its signal at once; a requested stop runs the host's exit
// handlers and ends with status 0. They run on the stack the thread had
// before the signal, as they would have without it, never on the run's:
// on the interrupted stack below the code's own when the handler came on
// an alternate stack (exit_stack_top), else in the handler's frame on the
// thread's own stack, back from the run stack.
[[noreturn]] void end_process(int saved_errno) {
  enter_stage(fatal_stage::exiting);
  const int end_signal = g_exception.end_signal.load();
  if (ends_as_crash(end_signal)) end_by_signal(end_signal);
  if (g_exception.exit_top != nullptr) {
    arch::run_on_stack(exit_here, &saved_errno, g_exception.exit_top);
  }
  arch::leave_stack();  // returns only where the run never switched
  exit_here(&saved_errno);
}

// A fault in an exit handler or a static destructor, run by the exit that
// ends a requested stop: a crash like one after a return from main, with a
// trace of its own and the end by its signal (no more exit handlers).
[[noreturn]] void trace_exit_fault(int signal_type, ucontext_t *context, const void *ret) {
  g_exception.interrupted = context;
  g_exception.interrupted_ret = ret;
  set_end_signal(signal_type);
  vorn::log::block::last_word(true);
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
  set_end_signal(signal_type);
  vorn::log::block::last_word(ends_as_crash(signal_type));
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

// A child forked by another thread during the run (the fatal thread's own
// children take the run over when they fault, above): it has copies of a
// run that is not its own, with the table lock the run holds, the run's
// signal actions and its stages. It starts as the host left it instead.
// Runs in the child's one thread right after fork, before the host's code.
void forget_parents_run() {
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&g_exception.mutex, &fresh, sizeof fresh);
  g_exception.fatal_depth.store(0);
  g_exception.fatal_pid.store(0);
  g_exception.end_signal.store(0);
  g_exception.exit_top = nullptr;
  forget_stages();
  clock::forget_parent();
  if (g_host.alarm_taken) sigaction(SIGALRM, &g_host.alarm, nullptr);
  if (g_host.sigsys_taken) sigaction(SIGSYS, &g_host.sigsys, nullptr);
  for (size_t i = 0; i < k_fatal_signals.size(); ++i) {
    if (g_host.stops_taken && k_fatal_signals[i].waits) {
      sigaction(k_fatal_signals[i].number, &g_host.stops[i], nullptr);
    }
  }
  g_host = host_actions{};
#if defined(__SANITIZE_ADDRESS__)
  // The parent's run had frames on the run stack, and the child has a copy
  // of the address sanitizer's marks around their locals: its own run there
  // would be taken for an overflow.
  ASAN_UNPOISON_MEMORY_REGION(g_exception.run_stack.stack, sizeof g_exception.run_stack.stack);
#endif
  vorn::fatal::g_fatal_thread.tid.store(0);  // last: the child may fault from here on
}

// Which thread forks: the fatal thread's child inherits the run, another's
// does not. Copied into the child with the forking thread's other locals.
constinit thread_local bool t_forks_in_run = false;

void before_fork() {
  t_forks_in_run = on_fatal_path();
}

void after_fork_in_child() {
  if (vorn::fatal::fatal_thread() == 0 || t_forks_in_run) return;
  forget_parents_run();
}

// Where the exit after a requested stop runs: on the interrupted stack,
// below what the interrupted code may still use, when the handler came on
// an alternate stack that does not hold that code (a thread's small one);
// null otherwise: the handler's frame is on the thread's own stack then,
// and the exit runs there. sigaltstack only reads.
void *exit_stack_top(const ucontext_t *context) {
  if (context == nullptr) return nullptr;
  stack_t alt = {};
  if (sigaltstack(nullptr, &alt) != 0 || (alt.ss_flags & SS_ONSTACK) == 0) return nullptr;
  const uintptr_t sp = arch::interrupted_sp(context);
  const uintptr_t base = reinterpret_cast<uintptr_t>(alt.ss_sp);
  if (sp == 0 || (sp >= base && sp <= base + alt.ss_size)) return nullptr;
  constexpr uintptr_t k_call_alignment = 16;
  return reinterpret_cast<void *>((sp - arch::k_red_zone) & ~(k_call_alignment - 1));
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
  prepare_run(start.self, start.signal_type, start.context);
  const bool taken = lock_table_for_run();
  // A child made during its parent's run writes its own trace and ends:
  // the callbacks are the parent's, and ran there already.
  if (start.inherited) {
    enter_stage(fatal_stage::writing);
  } else {
    run_callbacks();
    enter_stage(fatal_stage::writing);  // no longer goes back into them
  }
  vorn::log::block::last_word(ends_as_crash(g_exception.end_signal.load()));
  vorn_exception_trace(start.signal_type);
  unlock_table(taken);
  end_process(start.saved_errno);
}

}  // namespace

namespace vorn::exception {

void watch_forks() {
  pthread_atfork(before_fork, nullptr, after_fork_in_child);
}

}  // namespace vorn::exception

// A throw or a forced unwind (pthread_exit, a cancellation) that reached the
// switch onto the run stack: it would leave the run for the host's frames,
// the crash untold (vorn_exception_arch_x86_64.cpp). It ends in a traced
// abort here instead: the abort enters the handler again on the fatal
// thread, which traces it and ends by it. The unwinder calls this in its
// search or its clean-up; nothing of the stack has gone yet.
constexpr char k_unwound[] = "a throw or a thread's end left a callback for the fatal run's own "
                             "frames: ended by abort";
constexpr unsigned k_error_level = 3;  // "ERROR"

extern "C" __attribute__((visibility("hidden"))) _Unwind_Reason_Code vorn_run_personality(
    int, _Unwind_Action, _Unwind_Exception_Class, struct _Unwind_Exception *,
    struct _Unwind_Context *) {
  vorn_log_write(k_error_level, "%s", k_unwound);  // the fatal thread writes with its own policy
  abort();
}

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
  set_end_signal(signal_type);
  g_exception.fatal_depth.fetch_add(1);
  g_exception.exit_top = inherited ? nullptr : exit_stack_top(context);
  fatal_start start = {signal_type, saved_errno, self, context, ret, inherited};
  // A child that took its parent's run over may stand on the run stack
  // already (the parent's callback forked it there): it runs where it is,
  // on the stack the signal brought it to, rather than over its own frames.
  if (inherited) run_fatal(&start);
  arch::run_on_stack(run_fatal, &start,
                     g_exception.run_stack.stack + sizeof g_exception.run_stack.stack);
  // Back from the run stack to end by the signal (end_by_signal), or, after
  // a requested stop, to exit on the thread's own stack (end_process).
  const int end_signal = g_exception.end_signal.load();
  if (ends_as_crash(end_signal)) end_by_signal(end_signal);
  errno = saved_errno;
  exit(0);
}
