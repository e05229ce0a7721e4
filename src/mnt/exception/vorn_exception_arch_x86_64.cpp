// The fatal-signal handling's machine-specific pieces for x86-64
// (vorn_exception_arch.h). Registers, the kernel's signal frame, the
// processor's trap numbers, a few instructions of assembly and system calls:
// nothing here allocates, locks or touches errno but where it says so.
#include "vorn_exception_arch.h"

#include <errno.h>
#include <linux/sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vorn_log_line_format.h"

namespace vorn::exception::arch {

// ---------------------------------------------------------------------------
// The interrupted context.
//
// The handler is installed with sa_handler, as hosts that chain to a saved
// handler expect, so the kernel hands it no signal information at all. It
// still builds the interrupted context (ucontext) right above the handler's
// return address, which is where the handler's canonical frame address
// points, and that context holds what the processor reported: the trap
// number, the page fault's error code and address, the instruction pointer.
// The return address is checked to be the C library's restorer before
// anything is read, so a host that calls the handler from a handler of its
// own is never taken for the kernel.

ucontext_t *kernel_context(void *cfa, const void *ret) {
  constexpr auto &k_restorer = line_format::k_restorer_code;
  if (ret == nullptr || memcmp(ret, k_restorer, sizeof k_restorer) != 0) return nullptr;
  return static_cast<ucontext_t *>(cfa);
}

uintptr_t interrupted_ip(const ucontext_t *uc) {
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
}

uintptr_t interrupted_sp(const ucontext_t *uc) {
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
}

constinit const uintptr_t k_red_zone = 128;  // the System V ABI's

// ---------------------------------------------------------------------------
// What faulted.
//
// The trap number is the thread's last fault, kept by the kernel until the
// next: a signal sent by kill or raise finds a stale one. Such a signal is
// told apart because its trap does not fit the signal (a thread that never
// faulted has trap 0, a divide error, which only SIGFPE has: then the
// instruction must be a divide), or because the thread was interrupted on
// its way back from a system call (raise, kill and a signal taken while
// waiting all return from one), which the registers the syscall
// instruction leaves prove (after_system_call). The code bytes are read
// with process_vm_readv, which reports a bad address instead of faulting.

namespace {

// The processor's trap numbers that the kernel leaves in the context.
constexpr long k_trap_divide_error = 0;
constexpr long k_trap_breakpoint = 3;
constexpr long k_trap_invalid_opcode = 6;
constexpr long k_trap_general_protection = 13;
constexpr long k_trap_page_fault = 14;
// The page fault's error code: the page was present, the access was a
// write, or an instruction fetch.
constexpr long k_pf_present = 1 << 0;
constexpr long k_pf_write = 1 << 1;
constexpr long k_pf_fetch = 1 << 4;

// What each processor trap means for the signal the kernel made of it.
struct fault_cause {
  int sig;
  long trap;
  const char *text;      // the cause; for a page fault, of a present page
  const char *unmapped;  // for a page fault, of a page not mapped
};

constexpr fault_cause k_fault_causes[] = {
    {SIGSEGV, k_trap_page_fault, "protected", "not mapped"},
    {SIGSEGV, k_trap_general_protection, "general protection", nullptr},
    {SIGSEGV, 12, "stack segment fault", nullptr},
    // The kernel had no page to give: past the end of a mapped file, no huge
    // page or tmpfs room left, a failed read. The context does not say which.
    {SIGBUS, k_trap_page_fault, "no page to give", "no page to give"},
    {SIGBUS, 17, "misaligned address", nullptr},
    {SIGBUS, 18, "machine check", nullptr},
    // A zero divisor or a quotient too large (INT_MIN / -1): which one, the
    // divisor tells where it is a register (divide_text).
    {SIGFPE, k_trap_divide_error, "divide error, by zero or overflow", nullptr},
    {SIGFPE, 16, "floating-point error", nullptr},
    {SIGFPE, 19, "floating-point error", nullptr},
    {SIGILL, k_trap_invalid_opcode, "illegal opcode", nullptr},
    {SIGTRAP, k_trap_breakpoint, "breakpoint", nullptr},
    {SIGTRAP, 1, "trace trap", nullptr},
};

// Reads len bytes of this process at address; false instead of a fault.
bool read_own(uintptr_t address, void *out, size_t len) {
  struct iovec local = {out, len};
  struct iovec remote = {reinterpret_cast<void *>(address), len};
  const long n = syscall(SYS_process_vm_readv, syscall(SYS_getpid), &local, 1, &remote, 1, 0);
  return n == static_cast<long>(len);
}

// A divide instruction (div or idiv, any operand size), decoded as far as
// its divisor.
struct divide_insn {
  bool is_divide;
  bool in_register;  // the divisor is a register (else memory)
  unsigned reg;      // its number, 0-15 (rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8-r15)
  unsigned bits;     // the operand size
  bool high_byte;    // an 8-bit divisor in ah, ch, dh or bh
};

divide_insn decode_divide(uintptr_t address) {
  divide_insn d = {};
  unsigned char code[8];
  if (!read_own(address, code, sizeof code)) return d;
  size_t i = 0;
  bool operand16 = false;
  // Operand and address size, repeat and segment prefixes, then REX.
  while (i < 4 && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xf2 || code[i] == 0xf3 ||
                   code[i] == 0x2e || code[i] == 0x3e || code[i] == 0x26 || code[i] == 0x36 ||
                   code[i] == 0x64 || code[i] == 0x65)) {
    operand16 = operand16 || code[i] == 0x66;
    ++i;
  }
  unsigned rex = 0;
  if ((code[i] & 0xf0) == 0x40) rex = code[i++];
  const unsigned modrm = code[i + 1];
  const unsigned op = (modrm >> 3) & 7;
  d.is_divide = (code[i] == 0xf6 || code[i] == 0xf7) && (op == 6 || op == 7);
  d.in_register = (modrm >> 6) == 3;
  d.reg = (modrm & 7) | ((rex & 1) << 3);
  d.bits = code[i] == 0xf6 ? 8 : (rex & 8) != 0 ? 64 : operand16 ? 16 : 32;
  d.high_byte = d.bits == 8 && rex == 0 && d.reg >= 4;
  if (d.high_byte) d.reg -= 4;
  return d;
}

// The context's registers by the instruction set's numbering.
constexpr int k_greg_of[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                               REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                               REG_R12, REG_R13, REG_R14, REG_R15};

// What the divide error at ip was, as far as the context proves it; null
// when the instruction there is no divide (the trap number is stale). A
// register divisor was 0 or not; one in memory is not read again.
const char *divide_text(const ucontext_t *uc, uintptr_t ip, const char *unproven) {
  const divide_insn d = decode_divide(ip);
  if (!d.is_divide) return nullptr;
  if (!d.in_register) return unproven;
  uint64_t divisor = static_cast<uint64_t>(uc->uc_mcontext.gregs[k_greg_of[d.reg]]);
  if (d.high_byte) divisor >>= 8;
  if (d.bits < 64) divisor &= (uint64_t{1} << d.bits) - 1;
  return divisor == 0 ? "integer divide by zero" : "integer divide overflow";
}

// The signal came in on the way back from a system call (raise, kill, a
// wait): sent, not raised by a fault. The bytes 0f 05 alone prove nothing,
// an instruction may end in them; the context does: the syscall
// instruction left the address after it in rcx and the flags in r11, and
// the kernel hands both back. The interrupted address is right after the
// syscall, or on it when the call is to be restarted. Besides the resume
// and trap flags, bit 1 says nothing: it is fixed at one in the flags, and
// some kernels (seen on 6.18 under KVM on AMD) hand r11 back without it.
constexpr greg_t k_flags_kernel_may_change = 0x10102;

bool is_syscall_at(uintptr_t at) {
  unsigned char code[2];
  return read_own(at, code, 2) && code[0] == 0x0f && code[1] == 0x05;
}

bool after_system_call(const ucontext_t *uc) {
  const greg_t *const g = uc->uc_mcontext.gregs;
  const uintptr_t ip = interrupted_ip(uc);
  const uintptr_t next = static_cast<uintptr_t>(g[REG_RCX]);
  if (((g[REG_R11] ^ g[REG_EFL]) & ~k_flags_kernel_may_change) != 0) return false;
  if (next == ip) return ip >= 2 && is_syscall_at(ip - 2);
  return next == ip + 2 && is_syscall_at(ip);
}

const fault_cause *cause_of(int sig, long trap) {
  for (const fault_cause &c : k_fault_causes) {
    if (c.sig == sig && c.trap == trap) return &c;
  }
  return nullptr;
}

}  // namespace

bool read_fault(int sig, const ucontext_t *uc, fault_facts *out) {
  const long trap = uc->uc_mcontext.gregs[REG_TRAPNO];
  const long err = uc->uc_mcontext.gregs[REG_ERR];
  const uintptr_t ip = interrupted_ip(uc);
  const fault_cause *const cause = cause_of(sig, trap);
  if (cause == nullptr) return false;
  const bool page_fault = trap == k_trap_page_fault;
  const bool fetch = page_fault && (err & k_pf_fetch) != 0;
  // An instruction fetch faulted at ip itself: no code there to look at.
  if (!fetch && after_system_call(uc)) return false;
  const char *text = cause->text;
  if (trap == k_trap_divide_error) text = divide_text(uc, ip, cause->text);
  if (text == nullptr) return false;
  if (trap == k_trap_breakpoint) {
    unsigned char before = 0;
    if (ip < 1 || !read_own(ip - 1, &before, 1) || before != 0xcc) return false;  // int3
  }
  *out = fault_facts{text, nullptr, access::none, true, 0, ip};
  if (!page_fault) return true;
  out->unmapped = cause->unmapped;
  out->touched = fetch ? access::fetch : (err & k_pf_write) != 0 ? access::write : access::read;
  out->present = (err & k_pf_present) != 0;
  out->address = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_CR2]);
  return true;
}

// ---------------------------------------------------------------------------
// A call a filter trapped: its result is rax when the handler returns.

namespace {
// si_code of a SIGSYS the kernel raised for a call a filter trapped.
constexpr int k_sys_seccomp = 1;
}  // namespace

bool refuse_trapped_call(const siginfo_t *info, void *context) {
  if (info == nullptr || context == nullptr || info->si_signo != SIGSYS ||
      info->si_code != k_sys_seccomp) {
    return false;
  }
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
  return true;
}

// ---------------------------------------------------------------------------
// System calls and a thread without the C library.

VORN_BARE long bare_call(long number, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "0"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return ret;
}

VORN_BARE long bare_call4(long number, long a, long b, long c, long d) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
}

// clone with the thread flags: the child starts on stack_top with the
// caller's registers, so it calls entry at once and never comes back.
long start_bare_thread(char *stack_top, pid_t *tid, void (*entry)()) {
  constexpr long k_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                           CLONE_SYSVSEM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  long ret;
  register long child_tid __asm__("r10") = reinterpret_cast<long>(tid);
  register long tls __asm__("r8") = 0;
  register void (*start)() __asm__("r9") = entry;
  __asm__ volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "callq *%%r9\n\t"
      "hlt\n"
      "1:"
      : "=a"(ret)
      : "0"(static_cast<long>(SYS_clone)), "D"(k_flags), "S"(stack_top), "d"(tid),
        "r"(child_tid), "r"(tls), "r"(start)
      : "rcx", "r11", "memory");
  return ret;
}

}  // namespace vorn::exception::arch

// ---------------------------------------------------------------------------
// The switch to the run stack.
//
// The frame pointer keeps the old stack pointer; the unwinding information
// says the caller's frame hangs off it, so the unwinder crosses from the new
// stack back into the old one as if no switch had happened. It only moves
// registers, so it is safe anywhere a handler runs.
//
// The caller's saved registers stay on the old stack, and the frame's
// address is kept, so that the way back (vorn_leave_stack_x86_64) can
// return from the switch as fn would have: into the caller on the old
// stack, its registers as they were.
//
// The switch's frame has a personality of the run's own
// (vorn_run_personality, vorn_exception_run.cpp): a throw or a forced
// unwind (pthread_exit, a cancellation) that reaches it would leave the run
// for the host's frames; it ends in a traced abort there instead.
extern "C" void vorn_run_on_stack_x86_64(void *arg, void (*fn)(void *), void *top);
extern "C" [[noreturn]] void vorn_leave_stack_x86_64(void *frame);
extern "C" {
__attribute__((visibility("hidden"))) constinit void *vorn_switch_frame_x86_64 = nullptr;
}
asm(R"(
  .section .data.rel.ro.local,"aw",@progbits
  .p2align 3
.Lvorn_run_personality_ref:
  .quad vorn_run_personality
  .text
  .p2align 4
  .globl vorn_run_on_stack_x86_64
  .hidden vorn_run_on_stack_x86_64
  .type vorn_run_on_stack_x86_64, @function
vorn_run_on_stack_x86_64:
  .cfi_startproc
  .cfi_personality 0x9b, .Lvorn_run_personality_ref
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

namespace vorn::exception::arch {

namespace {
// The process whose switch vorn_switch_frame_x86_64 holds: a child forked
// on the new stack has a copy of its parent's, which is not its own.
constinit pid_t g_switch_pid = 0;
}  // namespace

void run_on_stack(void (*fn)(void *), void *arg, void *top) {
  g_switch_pid = getpid();
  vorn_run_on_stack_x86_64(arg, fn, top);
}

void leave_stack() {
  void *const frame = vorn_switch_frame_x86_64;
  if (frame == nullptr || g_switch_pid != getpid()) return;
  vorn_switch_frame_x86_64 = nullptr;  // the way back is taken once
  vorn_leave_stack_x86_64(frame);
}

// ---------------------------------------------------------------------------
// The ways back to the caller of an interrupted address that has no code,
// or no unwinding information: a call through a bad pointer left the return
// address at the stack pointer; code with a frame pointer (a JIT's) keeps
// it above the saved frame pointer. The loads read the interrupted stack,
// which may be garbage.

namespace {
enum class way_back { call, frame_pointer };
constexpr int k_ways_back = 2;
}  // namespace

bool step_to_caller(int way, mcontext_t *mc, const mcontext_t &saved) {
  if (way < 0 || way >= k_ways_back) return false;
  greg_t *const regs = mc->gregs;
  const greg_t sp = saved.gregs[REG_RSP], bp = saved.gregs[REG_RBP];
  if (static_cast<way_back>(way) == way_back::call) {
    regs[REG_RIP] = *reinterpret_cast<const greg_t *>(sp);
    regs[REG_RSP] = sp + 8;
  } else {
    regs[REG_RIP] = reinterpret_cast<const greg_t *>(bp)[1];
    regs[REG_RSP] = bp + 16;
    regs[REG_RBP] = reinterpret_cast<const greg_t *>(bp)[0];
  }
  return true;
}

}  // namespace vorn::exception::arch
