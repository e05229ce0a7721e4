// The fatal signals the handler takes, in the order it installs them.
#ifndef VORN_EXCEPTION_SIGNALS_H
#define VORN_EXCEPTION_SIGNALS_H

#include <signal.h>

#include <array>

namespace vorn::exception {

struct fatal_signal {
  int number;
  // It comes from outside the failing code (another process, or a write to
  // a closed pipe): a request to stop, no crash. During a fatal run it waits
  // until the process ends, which then ends with status 0. The others come
  // from the running code itself (a faulting instruction, abort): during a
  // run they enter the handler again, which ends the run cleanly, and the
  // process ends by the signal.
  bool waits;
};

inline constexpr std::array<fatal_signal, 11> k_fatal_signals = {{
    {SIGHUP, true},
    {SIGINT, true},
    {SIGQUIT, true},
    {SIGILL, false},
    {SIGTRAP, false},
    {SIGABRT, false},
    {SIGBUS, false},
    {SIGFPE, false},
    {SIGSEGV, false},
    {SIGPIPE, true},
    {SIGTERM, true},
}};

}  // namespace vorn::exception

#endif  // VORN_EXCEPTION_SIGNALS_H
