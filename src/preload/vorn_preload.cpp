// Crash traces for a program that was never built against the layer. Loaded
// with LD_PRELOAD, this library brings the layer up from its constructor,
// as a host's call of vorn_frame_main would, when VORN_LOG is set; when it
// is not, the constructor returns before touching anything.
//
// The program must run as it would without the library:
// - a signal that the process was started with ignored (nohup's SIGHUP, a
//   background job's SIGINT, a parent's ignored SIGPIPE) stays ignored;
// - the log is closed again once the start-up lines are out, so the process
//   holds no descriptor of the layer's: nothing leaks into the programs it
//   starts, and a program that closes every descriptor it did not open
//   closes nothing of ours. The crash path opens the file by itself.
// A handler the program installs later replaces the layer's, as a handler
// always replaces the one before it; that signal is then the program's own.
#include <signal.h>
#include <stdlib.h>

#include "vorn_exception_signals.h"
#include "vorn_frame.h"
#include "vorn_log.h"

namespace {

using vorn::exception::fatal_signal;
using vorn::exception::k_fatal_signals;

sigset_t ignored_now() {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (const fatal_signal &s : k_fatal_signals) {
    struct sigaction old = {};
    if (sigaction(s.number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      sigaddset(&ignored, s.number);
    }
  }
  return ignored;
}

void ignore_again(const sigset_t &ignored) {
  for (const fatal_signal &s : k_fatal_signals) {
    if (sigismember(&ignored, s.number) != 1) continue;
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(s.number, &ign, nullptr);
  }
}

// The signals that come from outside wait while the handler is installed
// over an ignored one: one sent in that moment must find it ignored, as
// the program was promised. Faults come from the code and cannot wait.
sigset_t block_outside_signals() {
  sigset_t outside, old;
  sigemptyset(&outside);
  for (const fatal_signal &s : k_fatal_signals) {
    if (s.waits) sigaddset(&outside, s.number);
  }
  sigprocmask(SIG_BLOCK, &outside, &old);
  return old;
}

__attribute__((constructor)) void vorn_preload_start() {
  const char *path = getenv("VORN_LOG");
  if (path == nullptr || *path == '\0') return;
  const sigset_t old_mask = block_outside_signals();
  const sigset_t ignored = ignored_now();
  if (vorn_frame_main() == 0) {
    ignore_again(ignored);
    vorn_log_flush(vorn_log_get());
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

}  // namespace
