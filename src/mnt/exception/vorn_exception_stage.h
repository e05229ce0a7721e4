// The stages of a fatal run and their bounds. Each stage has a window of
// its own (from the table of bounds, vorn_fatal_bounds.h); every stage but
// the last two runs as steps, each with a place to go back to should it
// fault or run out of time; and the run ends the process in one of three
// ways: by the signal after a crash, at once, or cut in the exit after a
// requested stop. Everything here runs inside the fatal-signal handler:
// sigsetjmp/siglongjmp, atomics and system calls.
#ifndef VORN_EXCEPTION_STAGE_H
#define VORN_EXCEPTION_STAGE_H

namespace vorn::exception {

// How far the fatal run on the fatal thread has got.
enum class fatal_stage { callbacks, unwinding, naming, writing, exiting };

// Enters `stage` in its own window.
void enter_stage(fatal_stage stage);
fatal_stage current_stage();

// Runs step(arg) as `stage`, in the stage's own window, and says whether it
// finished: false when it faulted or its window ran out and give_up_stage
// came back here. A step run inside another comes back to itself; the
// outer step's stage and window are put back either way.
bool run_step(fatal_stage stage, void (*step)(void *), void *arg);

// The current stage failed (it faulted or ran out of time): a step goes
// back to its own run_step; writing and exiting end the process.
[[noreturn]] void give_up_stage();

// A child taking its parent's run over starts with no stage and no step.
void forget_stages();

// A fault ends the process as a crash; a requested stop is no crash.
bool ends_as_crash(int signal_type);

// The signal of the run's latest trace, which the process ends by (or with
// 128 + it, or 0, after a requested stop); the clock learns it too.
void set_end_signal(int signal_type);

// Ends the process by the signal's default action, a core where the system
// keeps them; _exit says the signal as a shell does should it not end it.
[[noreturn]] void end_by_signal(int signal_type);

// Ends the process at once, the status still saying a crash's signal.
[[noreturn]] void end_now(int signal_type);

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_STAGE_H
