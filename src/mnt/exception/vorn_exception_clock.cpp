// The watchdog's clock (vorn_exception_clock.h).
//
// The clock is a thread that counts the time the current window has run
// and, once it is over, aims SIGALRM at the fatal thread with tgkill, which
// no other thread's sigwait can take and which needs no queued-signal
// memory (timer_create is refused without it). The process stopped stops
// this thread too; the look after SIGCONT counts for one capped step, so
// time spent stopped does not use a window up.
//
// It is made with a bare clone (vorn_exception_arch.h): that takes no lock
// and no memory, where pthread_create takes both. Having no thread block of
// the C library, it shares the owner's: it makes its own system calls
// (errno untouched), keeps to its stack and the words of the record, and
// every signal is blocked in it. Its one exception is its last step: an
// alarm its owner does not answer for a grace period (the running code
// blocked it) has it end the process, with a line built by the log's
// arithmetic prefix, which reads no more of the thread block than the
// owner's id.
//
// Where no thread can be made, the timer is the running thread's; where
// that is refused too, the watchdog is the process's alarm (setitimer, or
// alarm), which any thread may take: it counts as the run's only once the
// window is over, and another thread hands it on (pass_on).
#include "vorn_exception_clock.h"

#include <fcntl.h>
#include <string.h>
#include <sys/time.h>

#include <linux/futex.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "vorn_exception_arch.h"
#include "vorn_fatal_bounds.h"
#include "vorn_log_block.h"

namespace vorn::exception::clock {

namespace {

using fatal::bound;
using fatal::ms_of;

// Marks the watchdog's own timer signals, against any other SIGALRM.
constexpr int k_timer_cookie = 0x766f726e;
constexpr size_t k_clock_stack_size = 16 * 1024;
// What the clock has marked run out before it has marked anything: never a
// window's number, so a host SIGALRM between the clock's start and the
// first window cannot pass for the clock's own.
constexpr uint32_t k_no_expiry = UINT32_MAX;
// The window that tells the clock to end its thread: never a window's length.
constexpr long k_clock_stopped = -1;
constexpr unsigned k_error_level = 3;  // "ERROR"
// The clock's last line, prefix and all; a log line is shorter.
constexpr size_t k_last_line_cap = 1024;

// What keeps the run's time, from the best to the last resort.
enum class watch : unsigned char { none, thread, timer, alarm };

// The clock's thread runs without the C library, so the words it shares
// are plain ones that both sides read and write with __atomic builtins only.
// The timer's fields are the fatal thread's alone.
struct clock_record {
  watch by;                 // the fatal thread's choice, made at start
  int timer_id;             // the kernel's id of the running thread's timer
  pid_t clock_pid;          // the process the clock runs in; 0: none
  pid_t clock_aim;          // the thread its alarm goes to: the fatal thread
  uint32_t stage_number;    // counts the windows armed; the clock restarts at each
  uint32_t start_number;    // stage_number as the clock's thread was made
  long window_ms;           // the current window; 0: none
  uint32_t expired_number;  // the window the clock found run out; k_no_expiry: none yet
  long alarm_deadline_ms;   // the process alarm's window ends here (CLOCK_MONOTONIC); 0: none
  const char *last_text;    // what the clock says if its alarm goes unanswered
  int end_signal;           // and the signal the process then ends by
  bool end_crash;           // by that signal; otherwise status 128 + it
  alignas(16) char clock_stack[k_clock_stack_size];
  pid_t clock_tid;  // the clock's thread while it runs; the kernel zeroes it when it ends
};

constinit clock_record g_clock = {
    watch::none,  // by
    0,            // timer_id
    0,            // clock_pid
    0,            // clock_aim
    0,            // stage_number
    0,            // start_number
    0,            // window_ms
    k_no_expiry,  // expired_number
    0,            // alarm_deadline_ms
    nullptr,      // last_text
    0,            // end_signal
    false,        // end_crash
    {},           // clock_stack
    0,            // clock_tid
};

VORN_BARE long elapsed_ms(const struct timespec &from, const struct timespec &to) {
  return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

VORN_BARE void say(long fd, const char *text, size_t len) {
  arch::bare_call(SYS_write, fd, reinterpret_cast<long>(text), static_cast<long>(len));
}

// The alarm went unanswered for the grace period: the running code blocked
// it, and only this thread can still end the process. The line goes to the
// log's file by a descriptor of its own (a whole line in one append) and to
// standard error; then the end the run would have brought: a crash by its
// signal, made the default and unblocked on this thread, which takes it
// (the process ends with a core where the system keeps them); a stop with
// its status. Not bare: the line's prefix is the log's.
[[noreturn]] void end_unanswered(long pid) {
  const char *const text = __atomic_load_n(&g_clock.last_text, __ATOMIC_ACQUIRE);
  const int sig = __atomic_load_n(&g_clock.end_signal, __ATOMIC_ACQUIRE);
  if (text != nullptr) {
    const size_t len = strlen(text);
    char line[k_last_line_cap];
    const size_t n = vorn::log::block::fatal_line(line, sizeof line, k_error_level, text, len);
    const long path = reinterpret_cast<long>(vorn::log::block::path());
    const long fd = arch::bare_call4(SYS_openat, AT_FDCWD, path,
                                     O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    if (n > 0 && fd >= 0) say(fd, line, n);
    if (fd >= 0) arch::bare_call(SYS_close, fd, 0, 0);
    constexpr char k_program[] = "vorn: ";
    say(STDERR_FILENO, k_program, sizeof k_program - 1);
    say(STDERR_FILENO, text, len);
    say(STDERR_FILENO, "\n", 1);
  }
  if (__atomic_load_n(&g_clock.end_crash, __ATOMIC_ACQUIRE)) {
    // The kernel's own action record: the default action, no flags, no mask.
    const long dfl[4] = {0, 0, 0, 0};
    arch::bare_call4(SYS_rt_sigaction, sig, reinterpret_cast<long>(dfl), 0, _NSIG / 8);
    const unsigned long only = 1UL << (sig - 1);
    arch::bare_call4(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&only), 0, _NSIG / 8);
    arch::bare_call(SYS_tgkill, pid, arch::bare_call(SYS_gettid, 0, 0, 0), sig);
  }
  arch::bare_call(SYS_exit_group, 128 + sig, 0, 0);
  for (;;) {
  }
}

// The clock's thread: never returns, ends itself when stop() says so.
[[noreturn]] VORN_BARE void watch_time() {
  const long pid = arch::bare_call(SYS_getpid, 0, 0, 0);
  // The number as the thread was made: a window armed since then (the run
  // may have moved on before this thread first ran) ends the first wait at
  // once, and stop() before it too.
  uint32_t seen = __atomic_load_n(&g_clock.start_number, __ATOMIC_ACQUIRE);
  long spent_ms = 0;
  struct timespec last;
  arch::bare_call(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&last), 0);
  for (;;) {
    // constexpr: worked out by the compiler, never a call from this thread.
    constexpr struct timespec tick = fatal::timespec_of_ms(ms_of(bound::clock_tick));
    // A tick, or less when stop() wakes it (the word no longer `seen`).
    arch::bare_call4(SYS_futex, reinterpret_cast<long>(&g_clock.stage_number),
                     FUTEX_WAIT | FUTEX_PRIVATE_FLAG, seen, reinterpret_cast<long>(&tick));
    if (__atomic_load_n(&g_clock.window_ms, __ATOMIC_ACQUIRE) == k_clock_stopped) {
      arch::bare_call(SYS_exit, 0, 0, 0);
    }
    struct timespec now;
    arch::bare_call(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now), 0);
    long step = elapsed_ms(last, now);
    if (step > ms_of(bound::clock_step_cap)) step = ms_of(bound::clock_step_cap);
    last = now;
    const uint32_t number = __atomic_load_n(&g_clock.stage_number, __ATOMIC_ACQUIRE);
    if (number != seen) {
      seen = number;
      spent_ms = 0;
      continue;
    }
    const long window_ms = __atomic_load_n(&g_clock.window_ms, __ATOMIC_ACQUIRE);
    if (window_ms <= 0) continue;
    spent_ms += step;
    if (spent_ms < window_ms) continue;
    // Said before the alarm is sent, and sent again at each look until the
    // owner moves on: a pending SIGALRM of the host's absorbs one. Past the
    // grace period the owner has blocked it.
    __atomic_store_n(&g_clock.expired_number, number, __ATOMIC_RELEASE);
    if (spent_ms >= window_ms + ms_of(bound::alarm_grace)) end_unanswered(pid);
    arch::bare_call(SYS_tgkill, pid, __atomic_load_n(&g_clock.clock_aim, __ATOMIC_ACQUIRE),
                    SIGALRM);
  }
}

// Whether this thread runs under a filter of system calls, or may: a
// filter can trap or kill clone without a trace, and cannot be read back
// without privileges, so a thread is started only where there is none.
// prctl is in every service set; refused, it says "filtered" too.
bool calls_filtered() {
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0;
}

bool clock_runs() {
  return __atomic_load_n(&g_clock.clock_pid, __ATOMIC_ACQUIRE) == getpid();
}

// Starts the clock's thread. Every signal is blocked around the clone, so
// the thread starts with all of them blocked and never runs a handler.
bool start_clock(pid_t self) {
  const pid_t pid = getpid();
  if (clock_runs()) return true;
  // Under a filter of system calls the clone may be trapped or kill the
  // process, with every signal blocked: the timer serves instead.
  if (calls_filtered()) return false;
  __atomic_store_n(&g_clock.clock_aim, self, __ATOMIC_RELEASE);
  __atomic_store_n(&g_clock.start_number, __atomic_load_n(&g_clock.stage_number, __ATOMIC_ACQUIRE),
                   __ATOMIC_RELEASE);
  sigset_t all, old;
  sigfillset(&all);
  // The raw call: pthread_sigmask leaves the C library's own signals open.
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, _NSIG / 8);
  const long tid = arch::start_bare_thread(g_clock.clock_stack + sizeof g_clock.clock_stack,
                                           &g_clock.clock_tid, watch_time);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, _NSIG / 8);
  if (tid <= 0) return false;
  __atomic_store_n(&g_clock.clock_pid, pid, __ATOMIC_RELEASE);
  return true;
}

// Without a clock thread, the watchdog is a timer of the running thread
// that sends it SIGALRM: aimed at one thread too, but it counts time spent
// stopped.
bool make_timer(pid_t self) {
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev.sigev_value.sival_int = k_timer_cookie;
  ev._sigev_un._tid = self;
  int id = 0;
  if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &ev, &id) != 0) return false;
  g_clock.timer_id = id;
  return true;
}

long now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// The process's alarm for the window: setitimer, which goes on every tick
// once the window is over (a SIGALRM of the host's pending then absorbs
// one, not all), or alarm in whole seconds, rounded up, where a filter
// leaves only that. 0: disarmed.
void set_alarm(long window_ms) {
  __atomic_store_n(&g_clock.alarm_deadline_ms, window_ms > 0 ? now_ms() + window_ms : 0,
                   __ATOMIC_RELEASE);
  struct itimerval it = {};
  if (window_ms > 0) {
    it.it_value.tv_sec = window_ms / 1000;
    it.it_value.tv_usec = (window_ms % 1000) * 1000;
    it.it_interval.tv_usec = ms_of(bound::clock_tick) * 1000;
  }
  if (syscall(SYS_setitimer, ITIMER_REAL, &it, nullptr) == 0) return;
  syscall(SYS_alarm, window_ms > 0 ? (window_ms + 999) / 1000 : 0);
}

bool alarm_ran_out() {
  const long deadline = __atomic_load_n(&g_clock.alarm_deadline_ms, __ATOMIC_ACQUIRE);
  return deadline != 0 && now_ms() >= deadline;
}

}  // namespace

void start(pid_t self) {
  if (start_clock(self)) {
    g_clock.by = watch::thread;
  } else if (make_timer(self)) {
    g_clock.by = watch::timer;
  } else {
    __atomic_store_n(&g_clock.clock_aim, self, __ATOMIC_RELEASE);
    g_clock.by = watch::alarm;
  }
}

void arm(long window_ms) {
  __atomic_store_n(&g_clock.window_ms, window_ms, __ATOMIC_RELEASE);
  __atomic_add_fetch(&g_clock.stage_number, 1, __ATOMIC_ACQ_REL);
  if (g_clock.by == watch::alarm) {
    set_alarm(window_ms);
    return;
  }
  if (g_clock.by != watch::timer) return;
  struct itimerspec its = {};
  its.it_value = fatal::timespec_of_ms(window_ms);
  syscall(SYS_timer_settime, g_clock.timer_id, 0, &its, nullptr);
}

long window_ms() {
  return __atomic_load_n(&g_clock.window_ms, __ATOMIC_ACQUIRE);
}

bool ran_out(const siginfo_t *info) {
  if (clock_runs()) {
    return __atomic_load_n(&g_clock.expired_number, __ATOMIC_ACQUIRE) ==
           __atomic_load_n(&g_clock.stage_number, __ATOMIC_ACQUIRE);
  }
  if (g_clock.by == watch::alarm) return alarm_ran_out();
  return g_clock.by == watch::timer && info->si_code == SI_TIMER &&
         info->si_value.sival_int == k_timer_cookie;
}

// tgkill on success leaves errno as it was.
void pass_on() {
  if (g_clock.by != watch::alarm || !alarm_ran_out()) return;
  syscall(SYS_tgkill, getpid(), __atomic_load_n(&g_clock.clock_aim, __ATOMIC_ACQUIRE), SIGALRM);
}

void last_words(const char *text, int end_signal, bool crash) {
  __atomic_store_n(&g_clock.end_signal, end_signal, __ATOMIC_RELEASE);
  __atomic_store_n(&g_clock.end_crash, crash, __ATOMIC_RELEASE);
  __atomic_store_n(&g_clock.last_text, text, __ATOMIC_RELEASE);
}

// A core written next holds the host's threads only, never one that shares
// the crashing thread's C-library block and so its name in a debugger.
void stop() {
  if (g_clock.by == watch::alarm) set_alarm(0);
  if (!clock_runs()) return;
  __atomic_store_n(&g_clock.window_ms, k_clock_stopped, __ATOMIC_RELEASE);
  __atomic_add_fetch(&g_clock.stage_number, 1, __ATOMIC_ACQ_REL);
  syscall(SYS_futex, &g_clock.stage_number, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
          nullptr, 0);
  constexpr struct timespec wait = fatal::timespec_of_ms(ms_of(bound::clock_tick));
  for (int i = 0; i < 4; ++i) {
    const pid_t tid = __atomic_load_n(&g_clock.clock_tid, __ATOMIC_ACQUIRE);
    if (tid == 0) break;
    syscall(SYS_futex, &g_clock.clock_tid, FUTEX_WAIT, tid, &wait, nullptr, 0);
  }
  __atomic_store_n(&g_clock.clock_pid, 0, __ATOMIC_RELEASE);
}

void forget_parent() {
  g_clock.by = watch::none;  // a fork clears the alarm; the timer is the parent's
  __atomic_store_n(&g_clock.expired_number, k_no_expiry, __ATOMIC_RELEASE);
  __atomic_store_n(&g_clock.clock_pid, 0, __ATOMIC_RELEASE);
}

}  // namespace vorn::exception::clock
