// The fault line (vorn_exception_fault.h). What the processor reported
// comes from the machine's own file (vorn_exception_arch.h); this writes it
// in the line's words, and asks whether a page is mapped where that changes
// them.
#include "vorn_exception_fault.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vorn_exception_arch.h"
#include "vorn_log_line_format.h"
#include "vorn_log_text.h"

namespace vorn::exception {

namespace {

struct fault_signal {
  int sig;
  const char *name;
  bool has_address;  // a page fault's data address is shown
};

constexpr fault_signal k_fault_signals[] = {
    {SIGSEGV, "SIGSEGV", true}, {SIGBUS, "SIGBUS", true},   {SIGFPE, "SIGFPE", false},
    {SIGILL, "SIGILL", false},  {SIGTRAP, "SIGTRAP", false},
};

// A page fault on an absent page where no call could say whether it is
// mapped: neither "protected" nor "not mapped" is known.
constexpr const char *k_mapping_unknown = "mapping unknown";

// Whether any mapping holds the address: a page that is absent may still be
// mapped without access (a guard page), which is a protection fault.
enum class mapping { held, none, unknown };

// msync of one page without flushing anything (MS_ASYNC does nothing on
// Linux) fails with ENOMEM exactly where nothing is mapped. It is in the
// usual service sets of system calls, where mincore is not; any other
// failure (a filter refused it) leaves the answer unknown.
mapping mapping_at(uintptr_t address) {
  const uintptr_t page = address & ~static_cast<uintptr_t>(4095);
  const int saved_errno = errno;
  const long ret = syscall(SYS_msync, page, 1, MS_ASYNC);
  const int error = errno;
  errno = saved_errno;
  if (ret == 0) return mapping::held;
  return error == ENOMEM ? mapping::none : mapping::unknown;
}

const fault_signal *fault_signal_of(int sig) {
  for (const fault_signal &f : k_fault_signals) {
    if (f.sig == sig) return &f;
  }
  return nullptr;
}

constexpr const char *k_access_text[] = {"", " reading", " writing", " executing"};
static_assert(static_cast<int>(arch::access::read) == 1 &&
              static_cast<int>(arch::access::write) == 2 &&
              static_cast<int>(arch::access::fetch) == 3);

// The cause of a page fault: asked only where the answer changes the text.
const char *page_fault_cause(const arch::fault_facts &f) {
  if (f.present || f.unmapped == nullptr || strcmp(f.unmapped, f.cause) == 0) return f.cause;
  const mapping m = mapping_at(f.address);
  if (m == mapping::none) return f.unmapped;
  if (m == mapping::unknown) return k_mapping_unknown;
  return f.cause;
}

}  // namespace

size_t format_fault(char *out, int sig, const ucontext_t *uc) {
  if (uc == nullptr) return 0;
  const fault_signal *const fs = fault_signal_of(sig);
  if (fs == nullptr) return 0;
  arch::fault_facts f;
  if (!arch::read_fault(sig, uc, &f)) return 0;
  const char *text = f.cause;
  char *p = text::put_text(out, line_format::k_fault_head);
  p = text::put_text(p, fs->name);
  if (fs->has_address && f.touched != arch::access::none) {
    text = page_fault_cause(f);
    p = text::put_text(p, k_access_text[static_cast<int>(f.touched)]);
    p = text::put_text(p, " address ");
    p = text::put_hex(p, f.address);
  }
  p = text::put_text(p, " (");
  p = text::put_text(p, text);
  p = text::put_text(p, ") at instruction ");
  p = text::put_hex(p, f.ip);
  return static_cast<size_t>(p - out);
}

}  // namespace vorn::exception
