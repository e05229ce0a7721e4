// The stacks a fatal signal runs on: an alternate signal stack for every
// thread that uses the layer, and the switch of a fatal run onto the
// layer's own run stack.
//
// A stack overflow can only be handled on a stack other than the one that
// overflowed, and the kernel delivers a signal on the thread's alternate
// stack only if the thread has one. So each thread that logs or registers a
// callback gets one here on its first call: mapped with a guard page below
// it (not from the heap, which a crash may have broken), given back when
// the thread ends. A thread that set up one of its own keeps it.
//
// The arrival stack, ours or the host's, may be small (a host's SIGSTKSZ):
// the handler moves to the run stack at once, so a fatal run uses only a few
// hundred bytes of the stack the signal arrived on.
#ifndef VORN_EXCEPTION_STACK_H
#define VORN_EXCEPTION_STACK_H

#include <stddef.h>

namespace vorn::exception {

// Set once the calling thread has been looked at: the only cost a log line
// pays for its thread's alternate stack is the test of this flag.
extern constinit thread_local bool t_stack_checked;

// Gives the calling thread the layer's alternate stack, unless it has one.
void give_thread_stack();

inline void ensure_thread_stack() {
  if (!t_stack_checked) give_thread_stack();
}

// Calls fn(arg) with the stack pointer at top (the end of a stack that grows
// down). The stack switch is described to the unwinder, so a trace taken on
// the new stack goes on into the frames of the old one. fn must not return
// into a stack that is gone; it returns here only if it returns at all.
void run_on_stack(void (*fn)(void *), void *arg, void *top);

// Called on the new stack of the last run_on_stack of this process: returns
// from that run_on_stack at once, as if fn had returned, with the caller's
// registers as they were; the frames on the new stack are left behind.
// Returns, doing nothing, anywhere else (no switch, or another process's).
void leave_stack();

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_STACK_H
