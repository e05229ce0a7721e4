// The switch of a fatal run onto the layer's own run stack.
//
// The arrival stack, the thread's alternate stack (vorn_thread_stack.h) or
// the host's, may be small (a host's SIGSTKSZ): the handler moves to the run
// stack at once, so a fatal run uses only a few hundred bytes of the stack
// the signal arrived on.
#ifndef VORN_EXCEPTION_STACK_H
#define VORN_EXCEPTION_STACK_H

namespace vorn::exception {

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
