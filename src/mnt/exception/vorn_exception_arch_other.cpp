// The fallback for a machine without a file of its own
// (vorn_exception_arch.h): no context is known, so there is no fault line
// and no way back past an address with no code; no bare thread, so the
// watchdog is the per-thread timer; no run stack, so the run stays on the
// stack the signal arrived on. The callbacks, the trace and the end work
// as everywhere.
#include "vorn_exception_arch.h"

namespace vorn::exception::arch {

ucontext_t *kernel_context(void *, const void *) {
  return nullptr;
}

uintptr_t interrupted_ip(const ucontext_t *) {
  return 0;
}

uintptr_t interrupted_sp(const ucontext_t *) {
  return 0;
}

constinit const uintptr_t k_red_zone = 0;

bool read_fault(int, const ucontext_t *, fault_facts *) {
  return false;
}

bool refuse_trapped_call(const siginfo_t *, void *) {
  return false;
}

long bare_call(long, long, long, long) {
  return -1;
}

long bare_call4(long, long, long, long, long) {
  return -1;
}

long start_bare_thread(char *, pid_t *, void (*)()) {
  return -1;
}

void run_on_stack(void (*fn)(void *), void *arg, void *) {
  fn(arg);
}

void leave_stack() {}

bool step_to_caller(int, mcontext_t *, const mcontext_t &) {
  return false;
}

}  // namespace vorn::exception::arch
