// What the fatal-signal handling needs of the machine it runs on, and
// nothing else: the context the kernel saved for a signal, what the
// processor reported about a fault, system calls and a thread made without
// the C library, the switch to the run stack, and the ways back from an
// address with no code to its caller. Each machine has one file of its own
// (vorn_exception_arch_<machine>.cpp); a machine without one gets the
// fallback, with which the handling still runs and says less.
//
// Everything here runs inside the fatal-signal handler or on the clock's
// thread: registers, the kernel's signal frame, and system calls.
#ifndef VORN_EXCEPTION_ARCH_H
#define VORN_EXCEPTION_ARCH_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

// Code that runs on the clock's thread, which has no C-library block of its
// own: no sanitizer hooks (they need one) and a call of its own.
#define VORN_BARE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

namespace vorn::exception::arch {

// The interrupted context, if the kernel entered the handler; else null
// (a host called the handler from a handler of its own). cfa and ret are
// the handler's __builtin_dwarf_cfa() and return address.
ucontext_t *kernel_context(void *cfa, const void *ret);

// The address of the interrupted instruction.
uintptr_t interrupted_ip(const ucontext_t *uc);

// The interrupted code's stack pointer; 0 where the machine's is not known.
uintptr_t interrupted_sp(const ucontext_t *uc);

// Bytes below the stack pointer that the interrupted code may still use
// (the machine's red zone): a call made on that stack starts below them.
extern const uintptr_t k_red_zone;

// How a faulting instruction touched the memory a page fault is about.
enum class access : unsigned char { none, read, write, fetch };

// What the processor reported for the fault that raised `sig`, as far as
// the context proves it.
struct fault_facts {
  const char *cause;     // the cause as the fault line says it
  const char *unmapped;  // a page fault's cause where nothing is mapped; null: not asked
  access touched;        // a page fault's access; none for any other fault
  bool present;          // the page fault was on a page that was there
  uintptr_t address;     // the page fault's data address
  uintptr_t ip;          // the faulting instruction
};

// False when `sig` was not raised by the processor for the interrupted
// instruction: sent by kill, raise, abort or another process, or a trap
// the line has no words for.
bool read_fault(int sig, const ucontext_t *uc, fault_facts *out);

// A SIGSYS for a call a filter trapped: the call returns ENOSYS as if the
// kernel had none. Returns false, changing nothing, for any other SIGSYS.
bool refuse_trapped_call(const siginfo_t *info, void *context);

// A system call made without the C library: no errno, no cancellation, no
// thread block needed. The clock's thread has no other way to make one.
VORN_BARE long bare_call(long number, long a, long b, long c);
VORN_BARE long bare_call4(long number, long a, long b, long c, long d);

// A thread of this process made with a bare clone: it starts on stack_top
// with every signal the caller blocked, runs entry, which never returns,
// and shares the caller's C-library block. *tid is set before this returns
// and zeroed, with a futex wake, when the thread ends. Returns its id, or
// a value <= 0 when it could not be made.
long start_bare_thread(char *stack_top, pid_t *tid, void (*entry)());

// Calls fn(arg) with the stack pointer at top (the end of a stack that grows
// down). The switch is described to the unwinder, so a trace taken on the
// new stack goes on into the frames of the old one. fn must not return
// into a stack that is gone; it returns here only if it returns at all.
void run_on_stack(void (*fn)(void *), void *arg, void *top);

// Called on the new stack of the last run_on_stack of this process: returns
// from that run_on_stack at once, as if fn had returned, with the caller's
// registers as they were; the frames on the new stack are left behind.
// Returns, doing nothing, anywhere else (no switch, or another process's).
void leave_stack();

// Sets `mc` to the caller of the interrupted address in `saved` by the
// machine's way back number `way` (0, 1, ...): for a call through a bad
// pointer, for code that keeps a frame pointer. Reads the interrupted
// stack, which may fault: the caller runs it as a bounded step. False when
// the machine has no such way.
bool step_to_caller(int way, mcontext_t *mc, const mcontext_t &saved);

}  // namespace vorn::exception::arch

#endif  // VORN_EXCEPTION_ARCH_H
