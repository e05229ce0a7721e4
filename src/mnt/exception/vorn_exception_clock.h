// The watchdog of a fatal run: it gives each stage a window of time and,
// once the window is over, sends SIGALRM to the thread that runs the fatal
// path, whose handler then gives the stage up (vorn_exception_stage.h).
//
// The clock is a thread of the run's own, made without the C library, or,
// where no such thread can be made (a system-call filter, a machine with
// no bare clone), a timer of the running thread, or, where the filter
// refuses that too, the process's alarm. Everything here is a system call
// or a plain word: async-signal-safe.
#ifndef VORN_EXCEPTION_CLOCK_H
#define VORN_EXCEPTION_CLOCK_H

#include <signal.h>
#include <sys/types.h>

namespace vorn::exception::clock {

// Starts the watchdog for a run on thread `self`, unless it runs already
// in this process (a run entered again).
void start(pid_t self);

// Gives the current stage `window_ms` of its own; 0: no window.
void arm(long window_ms);

// The window the current stage was given.
long window_ms();

// Whether a SIGALRM on the fatal thread is the watchdog's own, saying the
// current window ran out; any other is the host's (its own timer, a kill).
bool ran_out(const siginfo_t *info);

// A SIGALRM on another thread: the process's alarm, once the window is
// over, is handed on to the fatal thread; any other is the host's.
void pass_on();

// What the clock's thread says and does should its alarm go unanswered
// (the running code blocked it): `text` (a constant) in the log and on
// standard error, then the end by `end_signal`, as a crash's or as a
// stop's status.
void last_words(const char *text, int end_signal, bool crash);

// Ends the clock's thread and waits, a few ticks at most, until it is gone;
// disarms the process's alarm.
void stop();

// A child forked during its parent's run: the clock's thread and the timer
// stayed in the parent.
void forget_parent();

}  // namespace vorn::exception::clock

#endif  // VORN_EXCEPTION_CLOCK_H
