// The per-thread alternate signal stacks and the switch to the run stack
// (vorn_exception_stack.h). give_thread_stack runs on the normal path only;
// run_on_stack runs inside the fatal-signal handler and is three
// instructions of assembly.
#include "vorn_exception_stack.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace vorn::exception {

constinit thread_local bool t_stack_checked = false;

namespace {

// What a handler needs on the stack the signal arrives on: the kernel's
// signal frame (the register state, larger with each vector extension) and
// the few hundred bytes the handler uses before it moves to the run stack.
// Pages never touched cost no memory, only address space.
constexpr size_t k_thread_stack_size = 32 * 1024;
// Room for the handler's own frames beyond the kernel's signal frame.
constexpr size_t k_handler_room = 16 * 1024;

// The key whose destructor gives the stack back when its thread ends. Made
// once; a pthread_once_t needs no guarded static.
constinit pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
constinit pthread_key_t g_key = 0;
constinit std::atomic<bool> g_key_made{false};

size_t page_size() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// The stack's size: at least the kernel's own minimum for a signal frame on
// this machine plus the handler's room.
size_t stack_size() {
  const size_t kernel_min = static_cast<size_t>(getauxval(AT_MINSIGSTKSZ));
  const size_t wanted = kernel_min + k_handler_room;
  return round_up(wanted > k_thread_stack_size ? wanted : k_thread_stack_size, page_size());
}

// The mapping starts with the guard page; the stack is the rest.
void give_back(void *mapping) {
  if (mapping == nullptr) return;
  char *const stack = static_cast<char *>(mapping) + page_size();
  const size_t size = stack_size();
  stack_t cur;
  if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == stack && (cur.ss_flags & SS_DISABLE) == 0) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    // Refused while a handler runs on it: then it stays mapped, as it must.
    if (sigaltstack(&off, nullptr) != 0) return;
  }
  munmap(mapping, page_size() + size);
}

void make_key() {
  g_key_made.store(pthread_key_create(&g_key, give_back) == 0);
}

}  // namespace

void give_thread_stack() {
  t_stack_checked = true;
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;
  pthread_once(&g_key_once, make_key);
  // Without the key the stack could not be given back: a thread pool that
  // starts threads without end would leak one per thread.
  if (!g_key_made.load()) return;
  const size_t guard = page_size();
  const size_t size = stack_size();
  void *const mapping = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  stack_t ss = {};
  ss.ss_sp = static_cast<char *>(mapping) + guard;
  ss.ss_size = size;
  if (mprotect(mapping, guard, PROT_NONE) != 0 || sigaltstack(&ss, nullptr) != 0 ||
      pthread_setspecific(g_key, mapping) != 0) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);  // the thread had none before this call
    munmap(mapping, guard + size);
  }
}

}  // namespace vorn::exception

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
