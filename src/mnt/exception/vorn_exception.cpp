// Fatal-signal handling: up to five clean-up callbacks, a stack trace of the
// receiving thread in the log, and an orderly end of the process with status 0.
#include "vorn_exception.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vorn_exception_fault.h"
#include "vorn_exception_frames.h"
#include "vorn_exception_modules.h"
#include "vorn_exception_signals.h"
#include "vorn_exception_stack.h"
#include "vorn_lock_within.h"
#include "vorn_log.h"
#include "vorn_log_safe.h"
#include "vorn_log_text.h"

namespace {

constexpr uint32_t k_handle_num = 5;
constexpr int k_trace_depth = 100;
constexpr unsigned k_trace_level = 4;  // "EXCEPTION"
// A frame's text is at most what one log line holds.
constexpr size_t k_frame_text_cap = 1024;
static_assert(vorn::exception::k_unnamed_cap <= k_frame_text_cap);
// Enough for the handler, the trace and a modest callback; static, because
// the layer takes nothing from the heap and a stack overflow leaves none.
// The run moves onto one at once; the other takes the faults inside the run.
constexpr size_t k_alt_stack_size = 64 * 1024;
constexpr size_t k_page = 4096;
// Another thread keeps the table lock only for the store of one slot; a
// longer hold means it is stuck in a handler of its own.
constexpr time_t k_table_lock_wait_s = 2;
// How long each step of a fatal run may take before it is given up: a
// clean-up callback gets a generous window of its own; capturing and naming
// the frames wait on nothing that should take long (naming may wait for the
// loader's lock, which a slow library constructor on another thread holds);
// writing waits for a pipe a bounded time already; and exit, once the log is
// written out, may stall on a C-library lock the interrupted code held.
constexpr time_t k_callback_window_s = 10;
constexpr time_t k_unwind_window_s = 2;
constexpr time_t k_naming_window_s = 1;
constexpr time_t k_writing_window_s = 3;
constexpr time_t k_exit_window_s = 1;
// Entries of the handler on the running thread before it stops trying.
constexpr int k_max_depth = 4;
// Marks the watchdog's own timer signals, against any other SIGALRM.
constexpr int k_timer_cookie = 0x766f726e;

typedef struct {
  vorn_exception_cb *cb;
  void *argv;
} vorn_exception_handle_node;

// How far the fatal run on the owning thread has got. Each stage but the
// last two has a place to go back to, should it fault or run out of time.
enum class fatal_stage { callbacks, unwinding, naming, writing, exiting };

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
  std::atomic<pid_t> fatal_owner;  // the thread that runs the fatal run, 0 until one starts
  std::atomic<int> fatal_depth;    // entries of the handler on fatal_owner's thread
  std::atomic<fatal_stage> stage;
  std::atomic<bool> stacks_guarded;
  bool timer_made;     // the watchdog is a timer aimed at the running thread
  int timer_id;        // the kernel's id of that timer
  sigjmp_buf recover;  // where the current stage goes back to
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
} ovrn_exception;

// The named fields keep their order; what the handler adds comes after them.
static_assert(offsetof(vorn_exception_handle_node, cb) == 0 &&
              offsetof(vorn_exception_handle_node, cb) <
                  offsetof(vorn_exception_handle_node, argv));
static_assert(offsetof(ovrn_exception, mutex) == 0 &&
              offsetof(ovrn_exception, mutex) < offsetof(ovrn_exception, handles) &&
              offsetof(ovrn_exception, handles) < offsetof(ovrn_exception, handle_cur) &&
              offsetof(ovrn_exception, handle_cur) < offsetof(ovrn_exception, fatal_owner));

constinit ovrn_exception g_exception = {
    PTHREAD_MUTEX_INITIALIZER,  // mutex
    {},                         // handles: five empty slots
    0,                          // handle_cur
    {0},                        // fatal_owner
    {0},                        // fatal_depth
    {fatal_stage::callbacks},   // stage
    {false},                    // stacks_guarded
    false,                      // timer_made
    0,                          // timer_id
    {},                         // recover
    {},                         // first_stack
    {},                         // run_stack
    nullptr,                    // interrupted
    nullptr,                    // interrupted_ret
};

// This thread is taking, holding or giving back the table lock for a
// registration. Set before the lock is taken and cleared after it is
// given back, so a handler on this thread knows in every window.
constinit thread_local bool t_registering = false;

pid_t self_tid() {
  return gettid();
}  // a system call: async-signal-safe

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

// The stack a handler runs on when the thread's own stack is exhausted:
// the thread that brings the layer up gets one like every thread that logs.
void give_alt_stack() {
  vorn::exception::ensure_thread_stack();
}

// Stays installed after delivery, blocks only the signal being handled,
// restarts interrupted calls, and runs on the alternate stack where there is one.
void install(int signal_number) {
  struct sigaction sa = {};
  sa.sa_handler = vorn_exception_proc;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(signal_number, &sa, nullptr);  // a failed installation is not reported
}

// ---------------------------------------------------------------------------
// The table lock.

bool lock_table_for_run() {
  // The signal interrupted a registration on this thread: the slot it was
  // storing is whole or empty, and the lock, held or about to be, will
  // never be given back. Reading the table without it is safe.
  if (t_registering) return false;
  // On time-out the run goes on without the lock.
  return vorn::lock_within(g_exception.mutex, k_table_lock_wait_s);
}

void unlock_table(bool taken) {
  if (taken) pthread_mutex_unlock(&g_exception.mutex);
}

// ---------------------------------------------------------------------------
// The fatal run. Everything from here to the exit may run in a handler that
// interrupted any code, the allocator and the logger included; every call
// is a system call or async-signal-safe, as noted where it is not plain.

// The watchdog is a timer of the running thread that sends it SIGALRM: a
// signal aimed at one thread, which no other thread's sigwait can take.
void make_timer(pid_t self) {
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev.sigev_value.sival_int = k_timer_cookie;
  ev._sigev_un._tid = self;
  int id = 0;
  g_exception.timer_made = syscall(SYS_timer_create, CLOCK_MONOTONIC, &ev, &id) == 0;
  g_exception.timer_id = id;
}

// Gives the current stage `seconds` from now; 0 stops the clock.
void arm_watchdog(time_t seconds) {
  if (!g_exception.timer_made) {
    alarm(static_cast<unsigned>(seconds));  // no timer to be had: the process-wide alarm
    return;
  }
  struct itimerspec its = {};
  its.it_value.tv_sec = seconds;
  syscall(SYS_timer_settime, g_exception.timer_id, 0, &its, nullptr);
}

void enter_stage(fatal_stage stage, time_t window_s) {
  g_exception.stage.store(stage);
  arm_watchdog(window_s);
}

// The current stage failed (it faulted or ran out of time): a stage with a
// place to go back to goes there; writing and exiting end the process.
[[noreturn]] void give_up_stage() {
  switch (g_exception.stage.load()) {
    case fatal_stage::callbacks:
    case fatal_stage::unwinding:
    case fatal_stage::naming:
      siglongjmp(g_exception.recover, 1);
    case fatal_stage::writing:
    case fatal_stage::exiting:
      break;
  }
  _exit(0);
}

void watchdog_fire(int, siginfo_t *info, void *) {
  // A SIGALRM that the host arranged: not the run's, and not the run's business.
  if (g_exception.timer_made &&
      (info->si_code != SI_TIMER || info->si_value.sival_int != k_timer_cookie)) {
    return;
  }
  give_up_stage();
}

// Sets the run up on this thread: the watchdog, the signals it takes, and a
// fresh alternate stack.
void prepare_run(pid_t self) {
  vorn::log_safe::enter_fatal(self);
  struct sigaction sa = {};
  sa.sa_sigaction = watchdog_fire;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGALRM, &sa, nullptr);
  make_timer(self);
  // The asynchronous signals wait until the process ends: a SIGPIPE from a
  // callback's write, a SIGTERM while the trace is written, must not start
  // a second run inside this one. A fault while its signal is blocked would
  // have the kernel kill the process; unblocked, it enters the handler
  // again, which ends the run cleanly. So does the watchdog's SIGALRM.
  sigset_t wait_set, take_set;
  sigemptyset(&wait_set);
  sigemptyset(&take_set);
  sigaddset(&take_set, SIGALRM);
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    sigaddset(s.waits ? &wait_set : &take_set, s.number);
  }
  pthread_sigmask(SIG_BLOCK, &wait_set, nullptr);  // sigprocmask for this thread
  pthread_sigmask(SIG_UNBLOCK, &take_set, nullptr);
  // A callback that runs off the run stack faults onto this one.
  stack_t ss = {};
  ss.ss_sp = g_exception.first_stack.stack;
  ss.ss_size = sizeof g_exception.first_stack.stack;
  sigaltstack(&ss, nullptr);  // the run is on the run stack: never refused as "in use"
}

// The registered callbacks in order; the first empty slot ends the run. A
// callback that does not return within its window is abandoned, and the
// ones after it are skipped.
void run_callbacks() {
  // volatile: read again after the watchdog jumps back here.
  volatile uint32_t next = 0;
  if (sigsetjmp(g_exception.recover, 1) != 0) return;
  while (next < k_handle_num) {
    const vorn_exception_handle_node &slot = g_exception.handles[next];
    next = next + 1;
    vorn_exception_cb *cb = slot.cb;
    if (cb == nullptr) return;
    enter_stage(fatal_stage::callbacks, k_callback_window_s);
    cb(slot.argv);
  }
}

// The callbacks, then a stage that no longer goes back into them.
void run_callbacks_then_leave() {
  run_callbacks();
  enter_stage(fatal_stage::writing, k_writing_window_s);
}

// Another thread owns the run and ends the process; this one waits for that.
[[noreturn]] void park() {
  for (;;) pause();
}

[[noreturn]] void end_process(int saved_errno) {
  enter_stage(fatal_stage::exiting, k_exit_window_s);
  errno = saved_errno;  // exit runs the host's exit handlers next
  exit(0);
}

// The owning thread entered again: a callback faulted, or a fault or the
// watchdog hit a later stage. A callback's fault gets its own trace, as it
// shows where the clean-up failed; every later stage goes back to where it
// can carry on, or ends.
[[gnu::noinline]] [[noreturn]] void reenter(int signal_type, int saved_errno, ucontext_t *context,
                                            const void *ret) {
  const int depth = g_exception.fatal_depth.fetch_add(1) + 1;
  if (depth > k_max_depth) _exit(0);
  if (g_exception.stage.load() != fatal_stage::callbacks) give_up_stage();
  g_exception.interrupted = context;
  g_exception.interrupted_ret = ret;
  vorn_exception_trace(signal_type);
  end_process(saved_errno);
}

// ---------------------------------------------------------------------------
// The trace.

bool on_fatal_path() {
  return g_exception.fatal_owner.load() == self_tid();
}

// "################# trace_info_%d ##################", built without printf.
size_t format_marker(char *out, int signal_type) {
  char *p = vorn::text::put_text(out, "################# trace_info_");
  p = vorn::text::put_int(p, signal_type, 1);
  p = vorn::text::put_text(p, " ##################");
  return static_cast<size_t>(p - out);
}

// One line per frame, named where naming got that far, each cut to fit a
// line; a frame with no name is shown as backtrace_symbols shows it. Each
// frame's module is noted for the module lines. On the fatal path each
// naming is a bounded stage of its own: it may wait for the loader's lock.
// Cut off or faulting, that frame and the ones after it are written as
// bare addresses.
void put_frames(void *const *buffer, int trace_id, int bare, bool fatal,
                vorn::exception::module_table *modules) {
  const size_t cap = vorn::log_safe::block_text_cap(k_trace_level);
  // volatile: read again after the watchdog or a fault jumps back here.
  volatile int next = 0;
  volatile bool naming = true;
  if (fatal && sigsetjmp(g_exception.recover, 1) != 0) {
    naming = false;
    enter_stage(fatal_stage::writing, k_writing_window_s);
  }
  while (next < trace_id) {
    char text[k_frame_text_cap];
    size_t len = 0;
    if (naming && next != bare) {
      if (fatal) enter_stage(fatal_stage::naming, k_naming_window_s);
      vorn::exception::frame_module mod;
      len = vorn::exception::name_frame(buffer[next], text, cap, &mod);
      modules->note(mod.base, mod.map, mod.path);
      if (fatal) enter_stage(fatal_stage::writing, k_writing_window_s);
    } else {
      len = vorn::exception::unnamed_frame(buffer[next], text);
    }
    vorn::log_safe::block_line(k_trace_level, text, len);
    next = next + 1;
  }
}

// "module: <path> build-id <hex>" for each module with a frame in the trace.
void put_modules(const vorn::exception::module_table &modules) {
  for (size_t i = 0; i < modules.count(); ++i) {
    char line[k_frame_text_cap];
    const size_t len = vorn::exception::format_module(line, sizeof line, modules.at(i));
    if (len > 0) vorn::log_safe::block_line(k_trace_level, line, len);
  }
}

// The index of the frame that returns into the kernel's restorer, or -1.
int restorer_frame(void *const *buffer, int trace_id) {
  for (int i = 0; i < trace_id; ++i) {
    if (buffer[i] == g_exception.interrupted_ret) return i;
  }
  return -1;
}

#if defined(__x86_64__)
// The ways back to the caller of an interrupted address that has no code,
// or no unwinding information: a call through a bad pointer left the return
// address at the stack pointer; code with a frame pointer (a JIT's) keeps
// it above the saved frame pointer.
enum class way_back { call, frame_pointer };

// Unwinds again with the interrupted context (regs) stepped back to its
// caller by `way` from its saved registers; returns the index in more of
// the caller's frame, or -1 when the unwinder got no further than the
// restorer.
int unwind_from_caller(way_back way, greg_t *regs, const greg_t *saved, void **more, int *count) {
  const greg_t sp = saved[REG_RSP], bp = saved[REG_RBP];
  // The loads read the interrupted stack, which may be garbage: a fault
  // here goes back to the caller's jump point, like any fault in unwinding.
  if (way == way_back::call) {
    regs[REG_RIP] = *reinterpret_cast<const greg_t *>(sp);
    regs[REG_RSP] = sp + 8;
  } else {
    regs[REG_RIP] = reinterpret_cast<const greg_t *>(bp)[1];
    regs[REG_RSP] = bp + 16;
    regs[REG_RBP] = reinterpret_cast<const greg_t *>(bp)[0];
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  *count = backtrace(more, k_trace_depth);
  const int restorer = restorer_frame(more, *count);
  return restorer >= 0 && *count > restorer + 1 ? restorer + 1 : -1;
}

// The callers of the interrupted frame, stored from buffer[first] on, found
// by the way back that reaches furthest; returns the new frame count. Its own
// function, so that nothing but its volatile locals lives across the jump.
[[gnu::noinline]] int callers_after(void **buffer, const int first) {
  void *more[k_trace_depth] = {};
  int count = 0;
  // The context is stepped back in place, where the unwinder reads it, and
  // put back as it was whatever happens.
  greg_t *const regs = g_exception.interrupted->uc_mcontext.gregs;
  greg_t saved[NGREG];
  memcpy(saved, regs, sizeof saved);
  // Each way is tried; the one that finds the most callers is kept (a wrong
  // way stops soon, in garbage). volatile: read again after a fault jumps
  // back here.
  volatile int way = 0;
  volatile int found = first;
  if (sigsetjmp(g_exception.recover, 1) != 0) way = way + 1;
  enter_stage(fatal_stage::unwinding, k_unwind_window_s);
  while (way <= static_cast<int>(way_back::frame_pointer)) {
    const int caller = unwind_from_caller(static_cast<way_back>(way), regs, saved, more, &count);
    if (caller >= 0 && first + (count - caller) > found) {
      int n = first;
      for (int i = caller; i < count && n < k_trace_depth; ++i) buffer[n++] = more[i];
      found = n;
    }
    way = way + 1;
  }
  enter_stage(fatal_stage::writing, k_writing_window_s);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memcpy(regs, saved, sizeof saved);
  return found;
}

#endif

// When the unwinder stopped at the interrupted address (a null call, a call
// into data, code without unwinding information), the callers are found from
// the interrupted context instead. The interrupted address stays in the
// trace as the frame after the restorer's, its index in *bare; the callers
// follow it. Returns the new frame count.
int recover_callers(void **buffer, int trace_id, int *bare) {
#if defined(__x86_64__)
  if (g_exception.interrupted == nullptr) return trace_id;
  const int restorer = restorer_frame(buffer, trace_id);
  if (restorer < 0 || trace_id > restorer + 2 || restorer + 2 > k_trace_depth) return trace_id;
  buffer[restorer + 1] =
      reinterpret_cast<void *>(vorn::exception::interrupted_ip(g_exception.interrupted));
  *bare = restorer + 1;
  return callers_after(buffer, restorer + 2);
#else
  (void)buffer;
  (void)bare;
  return trace_id;
#endif
}

// What the fatal run needs of the handler's frame, handed across the switch.
struct fatal_start {
  int signal_type;
  int saved_errno;
  pid_t self;
  ucontext_t *context;
  const void *ret;
};

// The fatal run proper, on the run stack: the handler moved here at once,
// so the stack the signal arrived on only ever holds the handler's frame.
[[noreturn]] void run_fatal(void *arg) {
  const fatal_start start = *static_cast<const fatal_start *>(arg);
  g_exception.interrupted = start.context;
  g_exception.interrupted_ret = start.ret;
  prepare_run(start.self);
  const bool taken = lock_table_for_run();
  run_callbacks_then_leave();
  vorn_exception_trace(start.signal_type);
  unlock_table(taken);
  end_process(start.saved_errno);
}

}  // namespace

extern "C" {

int vorn_exception_init(void) {
  load_unwinder();
  guard_stacks();
  give_alt_stack();
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    install(s.number);
  }
  vorn_log_write(1, "exception init success.");
  return 0;
}

void vorn_exception_handle_add(vorn_exception_cb *cb, void *argv) {
  // Only a callback inside a run on this thread finds itself the owner;
  // waiting for the lock would wait for ever, so the registration is dropped.
  if (on_fatal_path()) return;
  vorn::exception::ensure_thread_stack();  // as for a thread that logs
  t_registering = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pthread_mutex_lock(&g_exception.mutex);
  if (g_exception.handle_cur < k_handle_num) {
    vorn_exception_handle_node &slot = g_exception.handles[g_exception.handle_cur];
    // argv before cb: a handler on this thread sees a whole slot or an empty one.
    slot.argv = argv;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.cb = cb;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++g_exception.handle_cur;
  }
  pthread_mutex_unlock(&g_exception.mutex);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_registering = false;
}

void vorn_exception_proc(int signal_type) {
  const int saved_errno = errno;
  const pid_t self = self_tid();
  const void *const ret = __builtin_return_address(0);
  ucontext_t *const context = vorn::exception::kernel_context(__builtin_dwarf_cfa(), ret);
  pid_t owner = 0;
  if (!g_exception.fatal_owner.compare_exchange_strong(owner, self)) {
    if (owner != self) park();
    reenter(signal_type, saved_errno, context, ret);
  }
  g_exception.fatal_depth.fetch_add(1);
  fatal_start start = {signal_type, saved_errno, self, context, ret};
  vorn::exception::run_on_stack(run_fatal, &start,
                                g_exception.run_stack.stack + sizeof g_exception.run_stack.stack);
  _exit(0);  // not reached: the run ends the process
}

// Not inlined, so that the first frame of every trace is this function's
// own. The opening marker is in the log before the unwinding starts, so a
// fault while unwinding still leaves the crash in the log.
__attribute__((noinline)) void vorn_exception_trace(int signal_type) {
  const bool fatal = on_fatal_path();
  if (fatal) enter_stage(fatal_stage::writing, k_writing_window_s);
  char marker[64];
  const size_t marker_len = format_marker(marker, signal_type);
  // What faulted, if the kernel raised the signal for a fault: the line
  // right before the opening marker, in the same block.
  char fault[vorn::exception::k_fault_text_cap];
  const size_t fault_len =
      fatal ? vorn::exception::format_fault(fault, signal_type, g_exception.interrupted) : 0;
  if (!vorn::log_safe::block_begin(k_trace_level, marker, marker_len, fault, fault_len)) return;
  void *buffer[k_trace_depth] = {};
  volatile int trace_id = 0;  // volatile: read after the watchdog or a fault jumps back here
  if (!fatal) {
    trace_id = backtrace(buffer, k_trace_depth);
  } else if (sigsetjmp(g_exception.recover, 1) == 0) {
    enter_stage(fatal_stage::unwinding, k_unwind_window_s);
    trace_id = backtrace(buffer, k_trace_depth);
  } else {
    // The unwinder faulted or stalled: the frames it stored so far.
    int stored = 0;
    while (stored < k_trace_depth && buffer[stored] != nullptr) ++stored;
    trace_id = stored;
  }
  int bare = -1;  // the interrupted address when it had no code: shown bare
  if (fatal) trace_id = recover_callers(buffer, trace_id, &bare);
  vorn::exception::module_table modules;
  put_frames(buffer, trace_id, bare, fatal, &modules);
  vorn::log_safe::block_line(k_trace_level, marker, marker_len);
  put_modules(modules);
  vorn::log_safe::block_finish();
}

}  // extern "C"
