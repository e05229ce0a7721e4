// The line that says what faulted, right before a trace's opening marker:
// "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x55...".
// Built on the fatal path from the interrupted context: it reads memory the
// kernel wrote for this signal, asks the kernel about memory that may not
// be there (process_vm_readv, msync), and does arithmetic, nothing else.
// The line says no more than the context proves.
#ifndef VORN_EXCEPTION_FAULT_H
#define VORN_EXCEPTION_FAULT_H

#include <stddef.h>
#include <ucontext.h>

namespace vorn::exception {

// The longest fault line's text.
constexpr size_t k_fault_text_cap = 160;

// The line into out (k_fault_text_cap bytes); returns its length, or 0 when
// the signal is not a fault the processor raised for the interrupted
// instruction (sent by kill, raise, abort or another process), or when no
// context is known.
size_t format_fault(char *out, int sig, const ucontext_t *uc);

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_FAULT_H
