// The switch of a fatal run to the run stack (vorn_exception_stack.h). It
// runs inside the fatal-signal handler and is a few instructions of assembly.
#include "vorn_exception_stack.h"

#include <unistd.h>

#if defined(__x86_64__)
// The frame pointer keeps the old stack pointer; the unwinding information
// says the caller's frame hangs off it, so the unwinder crosses from the new
// stack back into the old one as if no switch had happened. It only moves
// registers, so it is safe anywhere a handler runs.
//
// The caller's saved registers stay on the old stack, and the frame's
// address is kept, so that the way back (vorn_leave_stack_x86_64) can
// return from the switch as fn would have: into the caller on the old
// stack, its registers as they were.
extern "C" void vorn_run_on_stack_x86_64(void *arg, void (*fn)(void *), void *top);
extern "C" [[noreturn]] void vorn_leave_stack_x86_64(void *frame);
extern "C" {
__attribute__((visibility("hidden"))) constinit void *vorn_switch_frame_x86_64 = nullptr;
}
asm(R"(
  .text
  .p2align 4
  .globl vorn_run_on_stack_x86_64
  .hidden vorn_run_on_stack_x86_64
  .type vorn_run_on_stack_x86_64, @function
vorn_run_on_stack_x86_64:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  pushq %rbx
  .cfi_offset %rbx, -24
  pushq %r12
  .cfi_offset %r12, -32
  pushq %r13
  .cfi_offset %r13, -40
  pushq %r14
  .cfi_offset %r14, -48
  pushq %r15
  .cfi_offset %r15, -56
  movq %rbp, vorn_switch_frame_x86_64(%rip)
  movq %rdx, %rsp
  andq $-16, %rsp
  callq *%rsi
.Lvorn_back_from_run:
  leaq -40(%rbp), %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size vorn_run_on_stack_x86_64, .-vorn_run_on_stack_x86_64

  .p2align 4
  .globl vorn_leave_stack_x86_64
  .hidden vorn_leave_stack_x86_64
  .type vorn_leave_stack_x86_64, @function
vorn_leave_stack_x86_64:
  .cfi_startproc
  .cfi_undefined rip
  movq %rdi, %rbp
  jmp .Lvorn_back_from_run
  .cfi_endproc
  .size vorn_leave_stack_x86_64, .-vorn_leave_stack_x86_64
)");

namespace {
// The process whose switch vorn_switch_frame_x86_64 holds: a child forked
// on the new stack has a copy of its parent's, which is not its own.
constinit pid_t g_switch_pid = 0;
}  // namespace

void vorn::exception::run_on_stack(void (*fn)(void *), void *arg, void *top) {
  g_switch_pid = getpid();
  vorn_run_on_stack_x86_64(arg, fn, top);
}

void vorn::exception::leave_stack() {
  void *const frame = vorn_switch_frame_x86_64;
  if (frame == nullptr || g_switch_pid != getpid()) return;
  vorn_switch_frame_x86_64 = nullptr;  // the way back is taken once
  vorn_leave_stack_x86_64(frame);
}
#else
// No switch written for this machine: the run stays on the arrival stack.
void vorn::exception::run_on_stack(void (*fn)(void *), void *arg, void *) {
  fn(arg);
}

void vorn::exception::leave_stack() {}
#endif
