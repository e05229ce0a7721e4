// An alternate signal stack for every thread that uses the layer.
//
// A stack overflow can only be handled on a stack other than the one that
// overflowed, and the kernel delivers a signal on the thread's alternate
// stack only if the thread has one. So each thread that logs or registers a
// callback gets one here on its first call: mapped with a guard page below
// it (not from the heap, which a crash may have broken), given back when
// the thread ends. A thread that set up one of its own keeps it.
//
// Below both the log and the handler: the log gives the stack to a thread
// that logs, the handler to one that registers, and neither needs the other
// for it.
#ifndef VORN_THREAD_STACK_H
#define VORN_THREAD_STACK_H

namespace vorn {

// Set once the calling thread has been looked at: the only cost a log line
// pays for its thread's alternate stack is the test of this flag.
extern constinit thread_local bool t_stack_checked;

// Gives the calling thread the layer's alternate stack, unless it has one.
void give_thread_stack();

inline void ensure_thread_stack() {
  if (!t_stack_checked) give_thread_stack();
}

}  // namespace vorn

#endif  // VORN_THREAD_STACK_H
