// What faulted, read from the interrupted context, for the line before a
// trace. Everything here runs on the fatal path, in the handler's frame or
// in the run it starts: it reads memory the kernel wrote for this signal,
// asks the kernel about memory that may not be there (process_vm_readv,
// msync), and does arithmetic, nothing else.
//
// The handler is installed with sa_handler, as hosts that chain to a saved
// handler expect, so the kernel hands it no signal information at all. On
// x86-64 it still builds the interrupted context (ucontext) right above the
// handler's return address, which is where the handler's canonical frame
// address points, and that context holds what the processor reported: the
// trap number, the page fault's error code and address, the instruction
// pointer. The return address is checked to be the C library's restorer
// before anything is read, so a host that calls the handler from a handler
// of its own is never taken for the kernel.
//
// The trap number is the thread's last fault, kept by the kernel until the
// next: a signal sent by kill or raise finds a stale one. Such a signal is
// told apart because its trap does not fit the signal (a thread that never
// faulted has trap 0, a divide error, which only SIGFPE has: then the
// instruction must be a divide), or because the thread was interrupted
// on its way back from a system call (raise, kill and a signal taken while
// waiting all return from one), which the registers the syscall
// instruction leaves prove (after_system_call). The code bytes are read
// with process_vm_readv, which reports a bad address instead of faulting.
// The line says no more than the context proves.
#ifndef VORN_EXCEPTION_FAULT_H
#define VORN_EXCEPTION_FAULT_H

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "vorn_log_line_format.h"
#include "vorn_log_text.h"

namespace vorn::exception {

// The interrupted context, if the kernel entered the handler; else null.
// cfa and ret are the handler's __builtin_dwarf_cfa() and return address.
inline ucontext_t *kernel_context(void *cfa, const void *ret) {
#if defined(__x86_64__)
  constexpr auto &k_restorer = line_format::k_restorer_code;
  if (ret == nullptr || memcmp(ret, k_restorer, sizeof k_restorer) != 0) return nullptr;
  return static_cast<ucontext_t *>(cfa);
#else
  (void)cfa;
  (void)ret;
  return nullptr;
#endif
}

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

#if defined(__x86_64__)
inline uintptr_t interrupted_ip(const ucontext_t *uc) {
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
}
#endif

// What each processor trap means for the signal the kernel made of it.
struct fault_cause {
  int sig;
  long trap;
  const char *text;  // the cause; for a page fault, of a present page
  const char *unmapped;  // for a page fault, of a page not mapped
};

inline constexpr fault_cause k_fault_causes[] = {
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

struct fault_signal {
  int sig;
  const char *name;
  bool has_address;  // a page fault's data address is shown
};

inline constexpr fault_signal k_fault_signals[] = {
    {SIGSEGV, "SIGSEGV", true}, {SIGBUS, "SIGBUS", true},   {SIGFPE, "SIGFPE", false},
    {SIGILL, "SIGILL", false},  {SIGTRAP, "SIGTRAP", false},
};

// A page fault on an absent page where no call could say whether it is
// mapped: neither "protected" nor "not mapped" is known.
constexpr const char *k_mapping_unknown = "mapping unknown";

// The longest fault line's text.
constexpr size_t k_fault_text_cap = 160;

inline char *put_hex(char *p, uintptr_t v) {
  return text::put_hex_digits(text::put_text(p, "0x", 2), v);
}

#if defined(__x86_64__)
// Reads len bytes of this process at address; false instead of a fault.
inline bool read_own(uintptr_t address, void *out, size_t len) {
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

inline divide_insn decode_divide(uintptr_t address) {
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
inline constexpr int k_greg_of[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                      REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                      REG_R12, REG_R13, REG_R14, REG_R15};

// What the divide error at ip was, as far as the context proves it; null
// when the instruction there is no divide (the trap number is stale). A
// register divisor was 0 or not; one in memory is not read again.
inline const char *divide_text(const ucontext_t *uc, uintptr_t ip, const char *unproven) {
  const divide_insn d = decode_divide(ip);
  if (!d.is_divide) return nullptr;
  if (!d.in_register) return unproven;
  uint64_t divisor = static_cast<uint64_t>(uc->uc_mcontext.gregs[k_greg_of[d.reg]]);
  if (d.high_byte) divisor >>= 8;
  if (d.bits < 64) divisor &= (uint64_t{1} << d.bits) - 1;
  return divisor == 0 ? "integer divide by zero" : "integer divide overflow";
}

// Whether any mapping holds the address: a page that is absent may still be
// mapped without access (a guard page), which is a protection fault.
enum class mapping { held, none, unknown };

// msync of one page without flushing anything (MS_ASYNC does nothing on
// Linux) fails with ENOMEM exactly where nothing is mapped. It is in the
// usual service sets of system calls, where mincore is not; any other
// failure (a filter refused it) leaves the answer unknown.
inline mapping mapping_at(uintptr_t address) {
  const uintptr_t page = address & ~static_cast<uintptr_t>(4095);
  const int saved_errno = errno;
  const long ret = syscall(SYS_msync, page, 1, MS_ASYNC);
  const int error = errno;
  errno = saved_errno;
  if (ret == 0) return mapping::held;
  return error == ENOMEM ? mapping::none : mapping::unknown;
}

// The signal came in on the way back from a system call (raise, kill, a
// wait): sent, not raised by a fault. The bytes 0f 05 alone prove nothing,
// an instruction may end in them; the context does: the syscall
// instruction left the address after it in rcx and the flags in r11, and
// the kernel hands both back. The interrupted address is right after the
// syscall, or on it when the call is to be restarted.
constexpr greg_t k_flags_kernel_may_change = 0x10100;  // the resume and trap flags

inline bool is_syscall_at(uintptr_t at) {
  unsigned char code[2];
  return read_own(at, code, 2) && code[0] == 0x0f && code[1] == 0x05;
}

inline bool after_system_call(const ucontext_t *uc) {
  const greg_t *const g = uc->uc_mcontext.gregs;
  const uintptr_t ip = interrupted_ip(uc);
  const uintptr_t next = static_cast<uintptr_t>(g[REG_RCX]);
  if (((g[REG_R11] ^ g[REG_EFL]) & ~k_flags_kernel_may_change) != 0) return false;
  if (next == ip) return ip >= 2 && is_syscall_at(ip - 2);
  return next == ip + 2 && is_syscall_at(ip);
}
#endif

// "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x55..."
// into out (k_fault_text_cap bytes); returns its length, or 0 when the
// signal is not a fault the processor raised for the interrupted
// instruction (sent by kill, raise, abort or another process), or when no
// context is known.
inline size_t format_fault(char *out, int sig, const ucontext_t *uc) {
#if defined(__x86_64__)
  if (uc == nullptr) return 0;
  const fault_signal *fs = nullptr;
  for (const fault_signal &f : k_fault_signals) {
    if (f.sig == sig) fs = &f;
  }
  if (fs == nullptr) return 0;
  const long trap = uc->uc_mcontext.gregs[REG_TRAPNO];
  const long err = uc->uc_mcontext.gregs[REG_ERR];
  const uintptr_t ip = interrupted_ip(uc);
  const fault_cause *cause = nullptr;
  for (const fault_cause &c : k_fault_causes) {
    if (c.sig == sig && c.trap == trap) cause = &c;
  }
  if (cause == nullptr) return 0;
  const bool fetch = trap == k_trap_page_fault && (err & k_pf_fetch) != 0;
  // An instruction fetch faulted at ip itself: no code there to look at.
  if (!fetch && after_system_call(uc)) return 0;
  const char *text = cause->text;
  if (trap == k_trap_divide_error) text = divide_text(uc, ip, cause->text);
  if (text == nullptr) return 0;
  if (trap == k_trap_breakpoint) {
    unsigned char before = 0;
    if (ip < 1 || !read_own(ip - 1, &before, 1) || before != 0xcc) return 0;  // int3
  }
  char *p = text::put_text(out, line_format::k_fault_head);
  p = text::put_text(p, fs->name);
  if (fs->has_address && trap == k_trap_page_fault) {
    const char *access = fetch                     ? " executing"
                         : (err & k_pf_write) != 0 ? " writing"
                                                   : " reading";
    const uintptr_t address = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_CR2]);
    // Asked only where the answer changes the text.
    if ((err & k_pf_present) == 0 && cause->unmapped != nullptr &&
        strcmp(cause->unmapped, cause->text) != 0) {
      const mapping m = mapping_at(address);
      if (m == mapping::none) text = cause->unmapped;
      if (m == mapping::unknown) text = k_mapping_unknown;
    }
    p = text::put_text(p, access);
    p = text::put_text(p, " address ");
    p = put_hex(p, address);
  }
  p = text::put_text(p, " (");
  p = text::put_text(p, text);
  p = text::put_text(p, ") at instruction ");
  p = put_hex(p, ip);
  return static_cast<size_t>(p - out);
#else
  (void)out;
  (void)sig;
  (void)uc;
  return 0;
#endif
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_FAULT_H
