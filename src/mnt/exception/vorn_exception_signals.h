// The fatal signals the handler takes, in the order it installs them. The
// handler and the crash tests both read this one table.
#ifndef VORN_EXCEPTION_SIGNALS_H
#define VORN_EXCEPTION_SIGNALS_H

#include <signal.h>

#include <array>

namespace vorn::exception {

struct fatal_signal {
  int number;
  // The kernel raises it on the thread whose instruction failed. Blocked
  // there, such a signal is not left pending: the kernel kills the process.
  bool fault;
};

inline constexpr std::array<fatal_signal, 11> k_fatal_signals = {{
    {SIGHUP, false},
    {SIGINT, false},
    {SIGQUIT, false},
    {SIGILL, true},
    {SIGTRAP, true},
    {SIGABRT, false},
    {SIGBUS, true},
    {SIGFPE, true},
    {SIGSEGV, true},
    {SIGPIPE, false},
    {SIGTERM, false},
}};

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_SIGNALS_H
