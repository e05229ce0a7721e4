// The program asks for a fault's action and is told what it would be
// without the library: the default, where the layer's handler stands in for
// it. A runtime that installs its handler only over the default (Rust's
// stack overflow message, a collector's) then installs it, and replaces
// ours; a program that prints or saves its actions sees them as they were.
//
// Both calls are async-signal-safe, as the C library's are: they call it
// and compare a pointer. errno is the C library's own.
#include <signal.h>

#include "vorn_preload.h"

extern "C" int __sigaction(int, const struct sigaction *, struct sigaction *);
extern "C" __sighandler_t bsd_signal(int, __sighandler_t);

namespace {

void hide_ours(int signal_number, struct sigaction *old) {
  if (old == nullptr || !vorn::preload::is_fault(signal_number) || !vorn::preload::is_ours(*old))
    return;
  *old = {};
  old->sa_handler = SIG_DFL;
  sigemptyset(&old->sa_mask);
}

}  // namespace

extern "C" {

int sigaction(int signal_number, const struct sigaction *action, struct sigaction *old) {
  const int ret = __sigaction(signal_number, action, old);
  if (ret == 0) hide_ours(signal_number, old);
  return ret;
}

// The C library's signal() is bsd_signal(), which sets the action through
// its own internal sigaction: only what it returns needs the same care.
__sighandler_t signal(int signal_number, __sighandler_t handler) {
  const __sighandler_t old = bsd_signal(signal_number, handler);
  if (!vorn::preload::is_fault(signal_number) || old == SIG_ERR) return old;
  struct sigaction shown = {};
  shown.sa_handler = old;
  return vorn::preload::is_ours(shown) ? SIG_DFL : old;
}

}  // extern "C"
