// The fatal run inside a sandbox: a process under a system-call filter
// (a service manager's SystemCallFilter=, a browser's or a container's
// sandbox) may have any call refused, trapped with SIGSYS, or killed. The
// run keeps to the calls of a service's usual set; what it can do without
// (the watchdog's own thread, reading its own code, asking about a mapping)
// it gives up, and a call the filter traps returns an error instead of
// ending the run. Everything here runs inside the fatal-signal handler: a
// prctl, register arithmetic on the kernel's own signal frame.
#ifndef VORN_EXCEPTION_SANDBOX_H
#define VORN_EXCEPTION_SANDBOX_H

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <ucontext.h>

namespace vorn::exception {

// Whether this thread runs under a filter of system calls, or may: a
// filter can trap or kill clone without a trace, and cannot be read back
// without privileges, so a thread is started only where there is none.
// prctl is in every service set; refused, it says "filtered" too.
inline bool calls_filtered() {
  return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0;
}

// si_code of a SIGSYS the kernel raised for a call a filter trapped.
constexpr int k_sys_seccomp = 1;

// A SIGSYS for a call the filter trapped: the call returns ENOSYS as if the
// kernel had none, which every caller in the run handles as a refusal.
// Returns false, changing nothing, for any other SIGSYS.
inline bool refuse_trapped_call(const siginfo_t *info, void *context) {
#if defined(__x86_64__)
  if (info == nullptr || context == nullptr || info->si_signo != SIGSYS ||
      info->si_code != k_sys_seccomp) {
    return false;
  }
  static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
  return true;
#else
  (void)info;
  (void)context;
  return false;
#endif
}

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_SANDBOX_H
