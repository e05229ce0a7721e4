// The stages of a fatal run and the ways it ends (vorn_exception_stage.h).
#include "vorn_exception_stage.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "vorn_exception_arch.h"
#include "vorn_exception_clock.h"
#include "vorn_exception_record.h"
#include "vorn_exception_signals.h"
#include "vorn_fatal_bounds.h"
#include "vorn_log.h"

namespace vorn::exception {

namespace {

using fatal::bound;
using fatal::ms_of;

constexpr unsigned k_error_level = 3;  // "ERROR"

// Written by the fatal thread only; atomics, as its own signal handlers
// read them.
struct stage_record {
  std::atomic<fatal_stage> stage;
  // Where the innermost running step goes back to (in run_step's frame);
  // null outside every step.
  std::atomic<sigjmp_buf *> step_point;
};

constinit stage_record g_stages = {
    {fatal_stage::callbacks},  // stage
    {nullptr},                 // step_point
};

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

// What the clock says when its alarm goes unanswered in a stage: the
// stage's window ran out and the running code had blocked the alarm.
constexpr const char *k_unanswered[] = {
    "callback window ran out (10000 ms) and the watchdog's alarm went unanswered (signals "
    "blocked): the process ends by its clock",
    "unwinding window ran out (2000 ms) and the watchdog's alarm went unanswered (signals "
    "blocked): the process ends by its clock",
    "naming window ran out (1000 ms) and the watchdog's alarm went unanswered (signals blocked): "
    "the process ends by its clock",
    "writing window ran out (4000 ms) and the watchdog's alarm went unanswered (signals blocked): "
    "the process ends by its clock",
    "exit cut after 10000 ms: exit handlers or static destructors did not finish, and the "
    "watchdog's alarm went unanswered (signals blocked): the process ends by its clock",
};
static_assert(sizeof k_unanswered / sizeof k_unanswered[0] ==
                  static_cast<size_t>(fatal_stage::exiting) + 1,
              "a text for each stage");
static_assert(ms_of(bound::callback_window) == 10000 && ms_of(bound::unwind_window) == 2000 &&
                  ms_of(bound::naming_window) == 1000 && ms_of(bound::writing_window) == 4000,
              "the lines say the windows");

// The window first: the clock's alarm for the window before is no longer
// taken for this one's, so it cannot give up the stage being entered.
void set_stage(fatal_stage stage, long window_ms) {
  const int end_signal = g_exception.end_signal.load();
  clock::last_words(k_unanswered[static_cast<size_t>(stage)], end_signal,
                    ends_as_crash(end_signal));
  clock::arm(window_ms);
  g_stages.stage.store(stage);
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

}  // namespace

void enter_stage(fatal_stage stage) {
  set_stage(stage, window_ms_of(stage));
}

fatal_stage current_stage() {
  return g_stages.stage.load();
}

void forget_stages() {
  g_stages.stage.store(fatal_stage::callbacks);
  g_stages.step_point.store(nullptr);  // the parent's steps: frames of another run
}

bool ends_as_crash(int signal_type) {
  for (const fatal_signal &s : k_fatal_signals) {
    if (s.number == signal_type) return !s.waits;
  }
  return false;
}

void set_end_signal(int signal_type) {
  g_exception.end_signal.store(signal_type);
  clock::last_words(k_unanswered[static_cast<size_t>(g_stages.stage.load())], signal_type,
                    ends_as_crash(signal_type));
}

// The signal's default action ends the process: its status names the
// signal, and a core is written where the system keeps them (its stack runs
// through this handler into the frame that faulted).
void end_by_signal(int signal_type) {
  // A debugger follows a core's stack from the run stack back into the one
  // the signal arrived on only as a stack that grows one way: so the run
  // leaves the run stack first, back into the handler's frame, which
  // raises the signal from there (vorn_exception_proc).
  if (on_run_stack(__builtin_frame_address(0))) {
    g_exception.end_signal.store(signal_type);
    arch::leave_stack();
  }
  clock::stop();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal_type, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_type);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  syscall(SYS_tgkill, getpid(), gettid(), signal_type);  // delivered before it returns
  _exit(128 + signal_type);
}

void end_now(int signal_type) {
  _exit(ends_as_crash(signal_type) ? 128 + signal_type : 0);
}

// siglongjmp restores the mask the step began with, which unblocks the
// signal this handler was entered for.
void give_up_stage() {
  const int end_signal = g_exception.end_signal.load();
  const bool crash = ends_as_crash(end_signal);
  switch (g_stages.stage.load()) {
    case fatal_stage::callbacks:
    case fatal_stage::unwinding:
    case fatal_stage::naming: {
      sigjmp_buf *const point = g_stages.step_point.load();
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

// The jump point is this call's own, so a step run inside another (a
// callback's fault traced inside the callback's step) comes back to itself;
// the outer step's point, stage and window are put back either way, the
// point last: until then a timer's late alarm for this step still comes
// back here, and the restore is simply made again.
//
// Not inlined: the jump point must live in a frame of its own, below the
// caller's, which a jump back leaves intact. What the caller needs after a
// jump it keeps in its own frame and hands over in `arg`; the step's locals
// are gone. Only `finished` changes between sigsetjmp and a jump: volatile.
[[gnu::noinline]] bool run_step(fatal_stage stage, void (*step)(void *), void *arg) {
  sigjmp_buf *const outer_point = g_stages.step_point.load();
  const fatal_stage outer_stage = g_stages.stage.load();
  const long outer_window_ms = clock::window_ms();
  sigjmp_buf point;
  volatile bool finished = false;
  if (sigsetjmp(point, 1) == 0) {
    g_stages.step_point.store(&point);
    enter_stage(stage);
    step(arg);
    finished = true;
  } else {
    forget_given_up_frames();
  }
  set_stage(outer_stage, outer_window_ms);
  g_stages.step_point.store(outer_point);
  return finished;
}

}  // namespace vorn::exception
