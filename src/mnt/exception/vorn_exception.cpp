// Fatal-signal handling: up to five clean-up callbacks, a stack trace of the
// receiving thread in the log, and an orderly end of the process: by the
// signal itself after a fault, with status 0 after a requested stop.
#include "vorn_exception.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "vorn_exception_fault.h"
#include "vorn_exception_frame_text.h"
#include "vorn_exception_modules.h"
#include "vorn_exception_sandbox.h"
#include "vorn_exception_signals.h"
#include "vorn_exception_stack.h"
#include "vorn_fatal_bounds.h"
#include "vorn_lock_within.h"
#include "vorn_log.h"
#include "vorn_log_line_format.h"
#include "vorn_log_block.h"
#include "vorn_log_text.h"
#include "vorn_thread_stack.h"

namespace {

constexpr uint32_t k_handle_num = 5;
constexpr int k_trace_depth = 100;
constexpr unsigned k_trace_level = 4;  // "EXCEPTION"
constexpr unsigned k_error_level = 3;  // "ERROR"
// A frame's text is at most what one log line holds.
constexpr size_t k_frame_text_cap = 1024;
static_assert(vorn::exception::k_unnamed_cap <= k_frame_text_cap);
// Enough for the handler, the trace and a modest callback; static, because
// the layer takes nothing from the heap and a stack overflow leaves none.
// The run moves onto one at once; the other takes the faults inside the run.
constexpr size_t k_alt_stack_size = 64 * 1024;
constexpr size_t k_page = 4096;
// Marks the watchdog's own timer signals, against any other SIGALRM.
constexpr int k_timer_cookie = 0x766f726e;
constexpr size_t k_clock_stack_size = 16 * 1024;
// What the clock has marked run out before it has marked anything: never a
// window's number, so a host SIGALRM between the clock's start and the
// first window cannot pass for the clock's own.
constexpr uint32_t k_no_expiry = UINT32_MAX;
// The window that tells the clock to end its thread: never a window's length.
constexpr long k_clock_stopped = -1;

typedef struct {
  vorn_exception_cb *cb;
  void *argv;
} vorn_exception_handle_node;

// How far the fatal run on the owning thread has got. Each stage but the
// last two runs as a step (run_step) and has a place to go back to, should
// it fault or run out of time.
enum class fatal_stage { callbacks, unwinding, naming, writing, exiting };

using vorn::fatal::bound;
using vorn::fatal::ms_of;

// Each stage's window, from the table of bounds: a stage is never armed
// with another's.
constexpr long window_ms_of(fatal_stage stage) {
  switch (stage) {
    case fatal_stage::callbacks:
      return ms_of(bound::callback_window);
    case fatal_stage::unwinding:
      return ms_of(bound::unwind_window);
    case fatal_stage::naming:
      return ms_of(bound::naming_window);
    case fatal_stage::writing:
      return ms_of(bound::writing_window);
    case fatal_stage::exiting:
      return ms_of(bound::exit_window);
  }
  return 0;
}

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
  bool timer_made;  // the watchdog is a timer aimed at the running thread
  int timer_id;     // the kernel's id of that timer
  // Where the innermost running step goes back to (in run_step's frame);
  // null outside every step.
  std::atomic<sigjmp_buf *> step_point;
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
  // its own yet. 0 while the owner is being set.
  std::atomic<pid_t> fatal_pid;
  std::atomic<int> end_signal;  // the signal of the last trace: the process ends by it
  // The watchdog's clock, a thread of the run's own (watch_time). It runs
  // without the C library, so these are plain words that both sides read
  // and write with __atomic builtins only.
  pid_t clock_pid;          // the process the clock runs in; 0: none
  pid_t clock_aim;          // the thread its alarm goes to: the owner
  uint32_t stage_number;    // counts the windows armed; the clock restarts at each
  long window_ms;           // the current window; 0: none
  uint32_t expired_number;  // the window the clock found run out; k_no_expiry: none yet
  alignas(16) char clock_stack[k_clock_stack_size];
  pid_t clock_tid;  // the clock's thread while it runs; the kernel zeroes it when it ends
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
    {nullptr},                  // step_point
    {},                         // first_stack
    {},                         // run_stack
    nullptr,                    // interrupted
    nullptr,                    // interrupted_ret
    {0},                        // fatal_pid
    {0},                        // end_signal
    0,                          // clock_pid
    0,                          // clock_aim
    0,                          // stage_number
    0,                          // window_ms
    k_no_expiry,                // expired_number
    {},                         // clock_stack
    0,                          // clock_tid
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
  vorn::ensure_thread_stack();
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
  return vorn::lock_within(g_exception.mutex, ms_of(bound::table_lock_wait));
}

void unlock_table(bool taken) {
  if (taken) pthread_mutex_unlock(&g_exception.mutex);
}

// ---------------------------------------------------------------------------
// The fatal run. Everything from here to the exit may run in a handler that
// interrupted any code, the allocator and the logger included; every call
// is a system call or async-signal-safe, as noted where it is not plain.

// The watchdog's clock: a thread that counts the time the current window
// has run and, once it is over, aims SIGALRM at the owning thread with
// tgkill, which no other thread's sigwait can take and which needs no
// queued-signal memory (timer_create is refused without it). The process
// stopped stops this thread too; the look after SIGCONT counts for one
// capped step, so time spent stopped does not use a window up.
//
// It is made with a bare clone(2): that takes no lock and no memory, where
// pthread_create takes both. Having no thread block of the C library, it
// shares the owner's: it makes its own system calls (errno untouched), keeps
// to its stack and the words above, and every signal is blocked in it.
#define VORN_BARE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

#if defined(__x86_64__)
VORN_BARE long bare_call(long number, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "0"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return ret;
}

VORN_BARE long bare_call4(long number, long a, long b, long c, long d) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
}

VORN_BARE long elapsed_ms(const struct timespec &from, const struct timespec &to) {
  return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

[[noreturn]] VORN_BARE void watch_time() {
  const long pid = bare_call(SYS_getpid, 0, 0, 0);
  uint32_t seen = __atomic_load_n(&g_exception.stage_number, __ATOMIC_ACQUIRE);
  long spent_ms = 0;
  struct timespec last;
  bare_call(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&last), 0);
  for (;;) {
    // constexpr: worked out by the compiler, never a call from this thread.
    constexpr struct timespec tick = vorn::fatal::timespec_of_ms(ms_of(bound::clock_tick));
    // A tick, or less when stop_clock wakes it (the word no longer `seen`).
    bare_call4(SYS_futex, reinterpret_cast<long>(&g_exception.stage_number),
               FUTEX_WAIT | FUTEX_PRIVATE_FLAG, seen, reinterpret_cast<long>(&tick));
    if (__atomic_load_n(&g_exception.window_ms, __ATOMIC_ACQUIRE) == k_clock_stopped) {
      bare_call(SYS_exit, 0, 0, 0);
    }
    struct timespec now;
    bare_call(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now), 0);
    long step = elapsed_ms(last, now);
    if (step > ms_of(bound::clock_step_cap)) step = ms_of(bound::clock_step_cap);
    last = now;
    const uint32_t number = __atomic_load_n(&g_exception.stage_number, __ATOMIC_ACQUIRE);
    if (number != seen) {
      seen = number;
      spent_ms = 0;
      continue;
    }
    const long window_ms = __atomic_load_n(&g_exception.window_ms, __ATOMIC_ACQUIRE);
    if (window_ms <= 0) continue;
    spent_ms += step;
    if (spent_ms < window_ms) continue;
    // Said before the alarm is sent, and sent again at each look until the
    // owner moves on: a pending SIGALRM of the host's absorbs one.
    __atomic_store_n(&g_exception.expired_number, number, __ATOMIC_RELEASE);
    bare_call(SYS_tgkill, pid, __atomic_load_n(&g_exception.clock_aim, __ATOMIC_ACQUIRE), SIGALRM);
  }
}

// clone with the thread flags: the child starts on stack_top with the
// caller's registers, so it calls watch_time at once and never comes back.
long start_clock_thread(char *stack_top) {
  // Its thread id is set before clone returns and zeroed, with a wake, when
  // it ends, so that the end of a crash can wait for it (stop_clock).
  constexpr long k_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                           CLONE_SYSVSEM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  long ret;
  register long child_tid __asm__("r10") = reinterpret_cast<long>(&g_exception.clock_tid);
  register long tls __asm__("r8") = 0;
  register void (*entry)() __asm__("r9") = watch_time;
  __asm__ volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "callq *%%r9\n\t"
      "hlt\n"
      "1:"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone)), "D"(k_flags), "S"(stack_top),
        "d"(&g_exception.clock_tid), "r"(child_tid),
        "r"(tls), "r"(entry)
      : "rcx", "r11", "memory");
  return ret;
}
#else
long start_clock_thread(char *) {
  return -1;  // no bare clone written for this machine: the timer serves alone
}
#endif

// Starts the clock for this process's run unless it runs already (a run
// entered again). Every signal is blocked around the clone, so the clock
// thread starts with all of them blocked and never runs a handler.
bool start_clock(pid_t self) {
  const pid_t pid = getpid();
  if (__atomic_load_n(&g_exception.clock_pid, __ATOMIC_ACQUIRE) == pid) return true;
  // Under a filter of system calls the clone may be trapped or kill the
  // process, with every signal blocked: the timer serves instead.
  if (vorn::exception::calls_filtered()) return false;
  __atomic_store_n(&g_exception.clock_aim, self, __ATOMIC_RELEASE);
  sigset_t all, old;
  sigfillset(&all);
  // The raw call: pthread_sigmask leaves the C library's own signals open.
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, _NSIG / 8);
  const long tid = start_clock_thread(g_exception.clock_stack + sizeof g_exception.clock_stack);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8);
  if (tid <= 0) return false;
  __atomic_store_n(&g_exception.clock_pid, pid, __ATOMIC_RELEASE);
  return true;
}

bool clock_runs() {
  return __atomic_load_n(&g_exception.clock_pid, __ATOMIC_ACQUIRE) == getpid();
}

// Ends the clock's thread and waits, a few ticks at most, until it is gone:
// a core written next holds the host's threads only, never one that shares
// the crashing thread's C-library block and so its name in a debugger.
// futex and the stores are system calls and plain words.
void stop_clock() {
  if (!clock_runs()) return;
  __atomic_store_n(&g_exception.window_ms, k_clock_stopped, __ATOMIC_RELEASE);
  __atomic_add_fetch(&g_exception.stage_number, 1, __ATOMIC_ACQ_REL);
  syscall(SYS_futex, &g_exception.stage_number, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
          nullptr, 0);
  constexpr struct timespec wait = vorn::fatal::timespec_of_ms(ms_of(bound::clock_tick));
  for (int i = 0; i < 4; ++i) {
    const pid_t tid = __atomic_load_n(&g_exception.clock_tid, __ATOMIC_ACQUIRE);
    if (tid == 0) break;
    syscall(SYS_futex, &g_exception.clock_tid, FUTEX_WAIT, tid, &wait, nullptr, 0);
  }
  __atomic_store_n(&g_exception.clock_pid, 0, __ATOMIC_RELEASE);
}

// Without a clock thread (clone refused), the watchdog is a timer of the
// running thread that sends it SIGALRM: aimed at one thread too, but it
// counts time spent stopped.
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

// Gives the current stage `window_ms` of its own; 0 stops the clock. With
// neither a clock nor a timer there is no watchdog: a process-wide alarm
// could be taken by any thread and told from none of the host's own.
void arm_watchdog(long window_ms) {
  __atomic_store_n(&g_exception.window_ms, window_ms, __ATOMIC_RELEASE);
  __atomic_add_fetch(&g_exception.stage_number, 1, __ATOMIC_ACQ_REL);
  if (!g_exception.timer_made) return;
  struct itimerspec its = {};
  its.it_value = vorn::fatal::timespec_of_ms(window_ms);
  syscall(SYS_timer_settime, g_exception.timer_id, 0, &its, nullptr);
}

// The window first: the clock's alarm for the window before is no longer
// taken for this one's, so it cannot give up the stage being entered.
void set_stage(fatal_stage stage, long window_ms) {
  arm_watchdog(window_ms);
  g_exception.stage.store(stage);
}

void enter_stage(fatal_stage stage) {
  set_stage(stage, window_ms_of(stage));
}

// A fault ends the process as a crash; a requested stop is no crash.
bool ends_as_crash(int signal_type) {
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (s.number == signal_type) return !s.waits;
  }
  return false;
}

// Whether this call runs on the run stack.
bool on_run_stack() {
  const char *const here = static_cast<const char *>(__builtin_frame_address(0));
  const char *const base = g_exception.run_stack.stack;
  return here >= base && here < base + sizeof g_exception.run_stack.stack;
}

// The signal's default action ends the process: its status names the
// signal, and a core is written where the system keeps them (its stack runs
// through this handler into the frame that faulted). Should the signal not
// end it (a tracer that swallows it), _exit says the signal as a shell does.
[[noreturn]] void end_by_signal(int signal_type) {
  // A debugger follows a core's stack from the run stack back into the one
  // the signal arrived on only as a stack that grows one way: so the run
  // leaves the run stack first, back into the handler's frame, which
  // raises the signal from there (vorn_exception_proc).
  if (on_run_stack()) {
    g_exception.end_signal.store(signal_type);
    vorn::exception::leave_stack();
  }
  stop_clock();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal_type, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_type);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  syscall(SYS_tgkill, getpid(), self_tid(), signal_type);  // delivered before it returns
  _exit(128 + signal_type);
}

// Ends the process at once, the status still saying a crash's signal.
[[noreturn]] void end_now(int signal_type) {
  _exit(ends_as_crash(signal_type) ? 128 + signal_type : 0);
}

// The exit after a requested stop ran out of its window: its handlers did
// not finish, so the stop was not graceful. Said in the log (the fatal
// policy writes straight to the file) and on standard error, and the
// status is the stop's signal as a shell reports it, never 0. The line is a
// constant; write is async-signal-safe.
constexpr char k_exit_cut[] = "exit cut after 10000 ms: exit handlers or static destructors did "
                              "not finish";
static_assert(ms_of(bound::exit_window) == 10000, "the line says the window");

[[noreturn]] void end_exit_cut(int stop_signal) {
  vorn_log_write(k_error_level, "%s", k_exit_cut);
  constexpr char k_program[] = "vorn: ";
  ssize_t ignored = write(STDERR_FILENO, k_program, sizeof k_program - 1);
  ignored = write(STDERR_FILENO, k_exit_cut, sizeof k_exit_cut - 1);
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(128 + stop_signal);
}

// The current stage failed (it faulted or ran out of time): a step goes
// back to its own run_step; writing and exiting end the process, a crash as
// a crash. siglongjmp restores the mask the step began with, which unblocks
// the signal this handler was entered for.
[[noreturn]] void give_up_stage() {
  const int end_signal = g_exception.end_signal.load();
  const bool crash = ends_as_crash(end_signal);
  switch (g_exception.stage.load()) {
    case fatal_stage::callbacks:
    case fatal_stage::unwinding:
    case fatal_stage::naming: {
      sigjmp_buf *const point = g_exception.step_point.load();
      if (point != nullptr) siglongjmp(*point, 1);
      // A step's stage with no step running cannot be: ended like writing.
      [[fallthrough]];
    }
    case fatal_stage::writing:
      if (crash) end_by_signal(end_signal);
      break;
    case fatal_stage::exiting:
      if (!crash) end_exit_cut(end_signal);
      break;
  }
  end_now(end_signal);
}

// A step given up leaves the frames it was in, and the address sanitizer's
// marks around their locals, below run_step's frame. Its siglongjmp clears
// them on the thread's own and alternate stacks, not on the run stack: so
// they are cleared here, below this call's frame, or the calls made next
// from there would be taken for overflows. Without the sanitizer: nothing.
[[gnu::noinline]] void forget_given_up_frames() {
#if defined(__SANITIZE_ADDRESS__)
  char *const base = g_exception.run_stack.stack;
  char *const here = static_cast<char *>(__builtin_frame_address(0));
  if (here > base && here <= base + sizeof g_exception.run_stack.stack) {
    ASAN_UNPOISON_MEMORY_REGION(base, static_cast<size_t>(here - base));
  }
#endif
}

// Runs step(arg) as `stage`, in the stage's own window, and says whether it
// finished: false when it faulted or its window ran out and give_up_stage
// came back here. The jump point is this call's own, so a step run inside
// another (a callback's fault traced inside the callback's step) comes back
// to itself; the outer step's point, stage and window are put back either
// way, the point last: until then a timer's late alarm for this step still
// comes back here, and the restore is simply made again.
//
// Not inlined: the jump point must live in a frame of its own, below the
// caller's, which a jump back leaves intact. What the caller needs after a
// jump it keeps in its own frame and hands over in `arg`; the step's locals
// are gone. Only `finished` changes between sigsetjmp and a jump: volatile.
[[gnu::noinline]] bool run_step(fatal_stage stage, void (*step)(void *), void *arg) {
  sigjmp_buf *const outer_point = g_exception.step_point.load();
  const fatal_stage outer_stage = g_exception.stage.load();
  const long outer_window_ms = __atomic_load_n(&g_exception.window_ms, __ATOMIC_ACQUIRE);
  sigjmp_buf point;
  volatile bool finished = false;
  if (sigsetjmp(point, 1) == 0) {
    g_exception.step_point.store(&point);
    enter_stage(stage);
    step(arg);
    finished = true;
  } else {
    forget_given_up_frames();
  }
  set_stage(outer_stage, outer_window_ms);
  g_exception.step_point.store(outer_point);
  return finished;
}

// Only the owning thread ever goes back, and only when the watchdog says
// its window is over: any other SIGALRM is the host's (its own timer, a
// kill, an alarm) and returns at once. Reads atomics and makes system
// calls that cannot fail: errno is left as it was.
void watchdog_fire(int, siginfo_t *info, void *) {
  if (g_exception.fatal_owner.load() != self_tid()) return;
  if (clock_runs()) {
    if (__atomic_load_n(&g_exception.expired_number, __ATOMIC_ACQUIRE) !=
        __atomic_load_n(&g_exception.stage_number, __ATOMIC_ACQUIRE)) {
      return;
    }
  } else if (!g_exception.timer_made || info->si_code != SI_TIMER ||
             info->si_value.sival_int != k_timer_cookie) {
    return;
  }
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
  if (g_exception.fatal_owner.load() == self_tid() && g_exception.fatal_pid.load() == getpid()) {
    return;
  }
  vorn_exception_proc(signal_type);
}

[[noreturn]] void park();

// The host's action for SIGSYS, which the run replaces with trapped_call.
constinit struct sigaction g_host_sigsys = {};

// SIGSYS during the run. A host with a handler of its own (a sandbox that
// answers trapped calls itself) keeps it. Otherwise a call the filter
// trapped on the running thread (the run's own, or a callback's) returns
// ENOSYS, where the default action would end the run, and a SIGSYS sent to
// it waits for the end, like a requested stop; any other thread waits for
// the end the run brings, as after any fault there. Reads atomics and the
// kernel's frame; errno is left as it was.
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
  const bool running = g_exception.fatal_owner.load() == self_tid() &&
                       g_exception.fatal_pid.load() == getpid();
  if (running || host.sa_handler == SIG_IGN) {
    vorn::exception::refuse_trapped_call(info, context);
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

// Sets the run up on this thread: the watchdog, the signals it takes, and a
// fresh alternate stack.
void prepare_run(pid_t self, int signal_type) {
  vorn::log::block::enter_fatal(self);
  struct sigaction sa = {};
  sa.sa_sigaction = watchdog_fire;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGALRM, &sa, nullptr);
  take_trapped_calls();
  if (!start_clock(self)) make_timer(self);
  // The asynchronous signals wait until the process ends: a SIGPIPE from a
  // callback's write, a SIGTERM while the trace is written, must not start
  // a second run inside this one (hold_signal).
  struct sigaction hold = {};
  hold.sa_handler = hold_signal;
  sigemptyset(&hold.sa_mask);
  hold.sa_flags = SA_RESTART | SA_ONSTACK;
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (s.waits) sigaction(s.number, &hold, nullptr);
  }
  // The thread's mask as it was before the signal came, which the kernel
  // added to it for this handler, so that a process a callback starts
  // inherits the host's mask. Taken out besides: SIGALRM, the watchdog's,
  // and the faults, which, blocked, would have the kernel kill the process
  // (a wrapper that calls this handler, a sanitizer's, may block them all);
  // unblocked, a fault enters the handler again, which ends the run cleanly.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);  // sigprocmask for this thread
  sigdelset(&mask, signal_type);
  sigdelset(&mask, SIGALRM);
  sigdelset(&mask, SIGSYS);
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (!s.waits) sigdelset(&mask, s.number);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  // A callback that runs off the run stack faults onto this one.
  stack_t ss = {};
  ss.ss_sp = g_exception.first_stack.stack;
  ss.ss_size = sizeof g_exception.first_stack.stack;
  sigaltstack(&ss, nullptr);  // the run is on the run stack: never refused as "in use"
}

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

// The callbacks, then a stage that no longer goes back into them.
void run_callbacks_then_leave() {
  run_callbacks();
  enter_stage(fatal_stage::writing);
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
  if (!g_exception.fatal_owner.compare_exchange_strong(owner, self)) return false;
  const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
  memcpy(&g_exception.mutex, &fresh, sizeof fresh);  // plain stores
  g_exception.fatal_depth.store(0);
  g_exception.stage.store(fatal_stage::callbacks);
  g_exception.step_point.store(nullptr);  // the parent's steps: frames of another run
  g_exception.timer_made = false;
  __atomic_store_n(&g_exception.expired_number, k_no_expiry, __ATOMIC_RELEASE);
  __atomic_store_n(&g_exception.clock_pid, 0, __ATOMIC_RELEASE);
  return true;
}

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

// The owning thread entered again: a callback faulted, or a fault or the
// watchdog hit a later stage. A callback's fault gets its own trace, as it
// shows where the clean-up failed; every later stage goes back to where it
// can carry on, or ends.
[[gnu::noinline]] [[noreturn]] void reenter(int signal_type, int saved_errno, ucontext_t *context,
                                            const void *ret) {
  const int depth = g_exception.fatal_depth.fetch_add(1) + 1;
  if (depth > vorn::fatal::value_of(bound::reentries))
    end_now(ends_as_crash(signal_type) ? signal_type : g_exception.end_signal.load());
  const fatal_stage stage = g_exception.stage.load();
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

// ---------------------------------------------------------------------------
// The trace.

bool on_fatal_path() {
  return g_exception.fatal_owner.load() == self_tid();
}

// "################# trace_info_%d ##################", built without printf.
size_t format_marker(char *out, int signal_type) {
  char *p = vorn::text::put_text(out, vorn::line_format::k_marker_head);
  p = vorn::text::put_int(p, signal_type, 1);
  p = vorn::text::put_text(p, vorn::line_format::k_marker_tail);
  return static_cast<size_t>(p - out);
}

// One frame to name, and its name once named: the caller's, so that what
// it needs survives a naming given up.
struct frame_naming {
  void *address;
  char *text;
  size_t cap;
  vorn::exception::module_table *modules;
  const char *program;  // the program's real path; null: the loader's name
  bool code_only;       // the interrupted address: named only inside a module's code
  size_t len;           // set once the name is whole
};

void name_one_frame(void *arg) {
  frame_naming &n = *static_cast<frame_naming *>(arg);
  vorn::exception::frame_module mod;
  n.len = vorn::exception::name_frame(n.address, n.text, n.cap, &mod, n.program);
  if (n.code_only && !vorn::exception::in_code(mod, n.address)) {
    n.len = vorn::exception::unnamed_frame(n.address, n.text);
    return;
  }
  n.modules->note(mod.base, mod.map, mod.path);
}

// One line per frame, named where naming got that far, each cut to fit a
// line; a frame with no name is shown as backtrace_symbols shows it. Each
// frame's module is noted for the module lines. On the fatal path each
// naming is a step of its own: it may wait for the loader's lock. Cut off
// or faulting, that frame and the ones after it are written as bare
// addresses. The interrupted address the unwinder could not get past
// (bare) is named only where it is code: a call into nothing stays bare.
void put_frames(void *const *buffer, int trace_id, int bare, bool fatal, vorn::log::policy log,
                vorn::exception::module_table *modules, const char *program) {
  const size_t cap = vorn::log::block::text_cap(log, k_trace_level);
  bool naming = true;
  for (int next = 0; next < trace_id; ++next) {
    char text[k_frame_text_cap];
    frame_naming n = {buffer[next], text, cap, modules, program, next == bare, 0};
    bool named = false;
    if (naming) {
      if (fatal) {
        naming = run_step(fatal_stage::naming, name_one_frame, &n);
      } else {
        name_one_frame(&n);
      }
      named = naming;
    }
    const size_t len = named ? n.len : vorn::exception::unnamed_frame(buffer[next], text);
    vorn::log::block::line(log, k_trace_level, text, len);
  }
}

// "module: <path> build-id <hex>" for each module with a frame in the trace.
void put_modules(vorn::log::policy log, const vorn::exception::module_table &modules) {
  for (size_t i = 0; i < modules.count(); ++i) {
    char line[k_frame_text_cap];
    const size_t len = vorn::exception::format_module(line, sizeof line, modules.at(i));
    if (len > 0) vorn::log::block::line(log, k_trace_level, line, len);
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

// The search for the callers, kept by callers_after across the steps that
// try the ways back. way and found are read again after a jump back.
struct callers_search {
  greg_t *regs;
  const greg_t *saved;
  void **buffer;
  int first;
  volatile int way;    // the way being tried
  volatile int found;  // the frame count with the best way so far
  void *more[k_trace_depth];
  int count;
};

// Tries the ways from search->way on; the one that finds the most callers
// is kept (a wrong way stops soon, in garbage).
void try_ways_back(void *arg) {
  callers_search &s = *static_cast<callers_search *>(arg);
  while (s.way <= static_cast<int>(way_back::frame_pointer)) {
    const int caller =
        unwind_from_caller(static_cast<way_back>(s.way), s.regs, s.saved, s.more, &s.count);
    if (caller >= 0 && s.first + (s.count - caller) > s.found) {
      int n = s.first;
      for (int i = caller; i < s.count && n < k_trace_depth; ++i) s.buffer[n++] = s.more[i];
      s.found = n;
    }
    s.way = s.way + 1;
  }
}

// The callers of the interrupted frame, stored from buffer[first] on, found
// by the way back that reaches furthest; returns the new frame count. A way
// that faults or stalls is given up and the next one tried, in a window of
// its own.
int callers_after(void **buffer, const int first) {
  // The context is stepped back in place, where the unwinder reads it, and
  // put back as it was whatever happens.
  greg_t *const regs = g_exception.interrupted->uc_mcontext.gregs;
  greg_t saved[NGREG];
  memcpy(saved, regs, sizeof saved);
  callers_search search = {regs, saved, buffer, first, 0, first, {}, 0};
  while (search.way <= static_cast<int>(way_back::frame_pointer)) {
    if (!run_step(fatal_stage::unwinding, try_ways_back, &search)) search.way = search.way + 1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  memcpy(regs, saved, sizeof saved);
  return search.found;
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

// Room in front of the trace's frames for those of the capture itself:
// capture_frames', run_step's, and a sanitizer's, whose backtrace calls the
// C library's from a frame of its own.
constexpr int k_capture_room = 4;

// The stack of this thread. Captured as a step of the trace, it starts with
// the capture's own frames, up to the one that returns into run_step.
struct capture {
  void *frames[k_capture_room + k_trace_depth];
  const void *into_step;  // capture_frames' return address, in run_step
  int count;
};

// Not inlined: its return address is the one the frame of run_step has in
// the capture. backtrace stores each frame as it goes, so a capture given
// up keeps what it stored.
[[gnu::noinline]] void capture_frames(void *arg) {
  capture &c = *static_cast<capture *>(arg);
  c.into_step = __builtin_return_address(0);
  c.count = backtrace(c.frames, k_capture_room + k_trace_depth);
}

// The index of the trace's first frame in a capture made as a step: the one
// after run_step's (the trace's own frame). 0, keeping every frame, should
// run_step's not be in the room.
int first_own_frame(const capture &c) {
  for (int i = 0; i < k_capture_room; ++i) {
    if (c.frames[i] == c.into_step) return i + 1;
  }
  return 0;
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
    run_callbacks_then_leave();
  }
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
  vorn::ensure_thread_stack();  // as for a thread that logs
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
  const pid_t pid = getpid();
  const void *const ret = __builtin_return_address(0);
  ucontext_t *const context = vorn::exception::kernel_context(__builtin_dwarf_cfa(), ret);
  pid_t owner = 0;
  bool inherited = false;
  if (!g_exception.fatal_owner.compare_exchange_strong(owner, self)) {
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
  vorn::exception::run_on_stack(run_fatal, &start,
                                g_exception.run_stack.stack + sizeof g_exception.run_stack.stack);
  // Back from the run stack only to end by the signal (end_by_signal).
  end_by_signal(g_exception.end_signal.load());
}

// Not inlined, so that the first frame of every trace is this function's
// own. The opening marker is in the log before the unwinding starts, so a
// fault while unwinding still leaves the crash in the log.
__attribute__((noinline)) void vorn_exception_trace(int signal_type) {
  const bool fatal = on_fatal_path();
  if (fatal) enter_stage(fatal_stage::writing);
  char marker[64];
  const size_t marker_len = format_marker(marker, signal_type);
  // What faulted, if the kernel raised the signal for a fault: the line
  // right before the opening marker, in the same block.
  char fault[vorn::exception::k_fault_text_cap];
  const size_t fault_len =
      fatal ? vorn::exception::format_fault(fault, signal_type, g_exception.interrupted) : 0;
  // The run writes with the log's fatal policy; a trace a host asks for
  // takes whatever policy its call finds.
  const vorn::log::policy log = fatal ? vorn::log::policy::fatal : vorn::log::entry_policy();
  if (!vorn::log::block::begin(log, k_trace_level, marker, marker_len, fault, fault_len)) return;
  capture c = {};
  void **buffer = c.frames;
  int trace_id = 0;
  if (!fatal) {
    trace_id = backtrace(buffer, k_trace_depth);
  } else {
    const bool whole = run_step(fatal_stage::unwinding, capture_frames, &c);
    buffer = c.frames + first_own_frame(c);
    if (whole) {
      trace_id = static_cast<int>(c.frames + c.count - buffer);
      if (trace_id < 0) trace_id = 0;
      if (trace_id > k_trace_depth) trace_id = k_trace_depth;
    } else {
      // The unwinder faulted or stalled: the frames it stored so far.
      while (trace_id < k_trace_depth && buffer[trace_id] != nullptr) ++trace_id;
    }
  }
  int bare = -1;  // the interrupted address when it had no code: shown bare
  if (fatal) trace_id = recover_callers(buffer, trace_id, &bare);
  vorn::exception::module_table modules;
  char program[k_frame_text_cap];  // the module lines' path for the program
  const bool program_known = vorn::exception::program_path(program, sizeof program) > 0;
  put_frames(buffer, trace_id, bare, fatal, log, &modules, program_known ? program : nullptr);
  vorn::log::block::line(log, k_trace_level, marker, marker_len);
  put_modules(log, modules);
  vorn::log::block::finish(log);
}

}  // extern "C"
