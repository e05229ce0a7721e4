// The program asks for a fault's action and is told what it would be
// without the library: the default, where the layer's handler stands in for
// it. A runtime that installs its handler only over the default (Rust's
// stack overflow message, a collector's) then installs it, and replaces
// ours; a program that prints or saves its actions sees them as they were.
// Every call that returns an action is covered: sigaction, and the C
// library's signal() in each of its names and semantics (BSD's, System V's,
// sigset's with its SIG_HOLD).
//
// All are async-signal-safe, as the C library's are: they call it through a
// pointer looked up before the program's main, and compare a pointer.
// errno is the C library's own.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>

#include "vorn_preload.h"

extern "C" int __sigaction(int, const struct sigaction *, struct sigaction *);

namespace {

using handler_call = __sighandler_t (*)(int, __sighandler_t);

// The C library's calls that set an action by its handler alone and return
// the old one; signal, bsd_signal and ssignal are one function under three
// names, sysv_signal and __sysv_signal another.
enum handler_call_id { k_signal, k_bsd_signal, k_ssignal, k_sysv_signal, k_sysv_signal_alias,
                       k_sigset, k_call_count };
constexpr const char *k_call_names[] = {"signal",      "bsd_signal",    "ssignal",
                                        "sysv_signal", "__sysv_signal", "sigset"};
static_assert(sizeof k_call_names / sizeof k_call_names[0] == k_call_count);

constinit std::atomic<handler_call> g_real[k_call_count] = {};

handler_call real(handler_call_id id) {
  handler_call fn = g_real[id].load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  // Before the constructor looked them up: another library's constructor,
  // not a signal handler.
  fn = reinterpret_cast<handler_call>(dlsym(RTLD_NEXT, k_call_names[id]));
  g_real[id].store(fn, std::memory_order_release);
  return fn;
}

void hide_ours(int signal_number, struct sigaction *old) {
  if (old == nullptr || !vorn::preload::is_fault(signal_number) || !vorn::preload::is_ours(*old))
    return;
  *old = {};
  old->sa_handler = SIG_DFL;
  sigemptyset(&old->sa_mask);
}

__sighandler_t call_hiding_ours(handler_call_id id, int signal_number, __sighandler_t handler) {
  const handler_call fn = real(id);
  if (fn == nullptr) return SIG_ERR;
  const __sighandler_t old = fn(signal_number, handler);
  if (!vorn::preload::is_fault(signal_number) || old == SIG_ERR) return old;
  struct sigaction shown = {};
  shown.sa_handler = old;
  return vorn::preload::is_ours(shown) ? SIG_DFL : old;
}

}  // namespace

namespace vorn::preload {

void look_up_signal_calls() {
  for (int id = 0; id < k_call_count; ++id) real(static_cast<handler_call_id>(id));
}

}  // namespace vorn::preload

extern "C" {

int sigaction(int signal_number, const struct sigaction *action, struct sigaction *old) {
  const int ret = __sigaction(signal_number, action, old);
  if (ret == 0) hide_ours(signal_number, old);
  return ret;
}

// Each name of the C library's calls, passing on to its own.
#define VORN_HIDING_CALL(name, id)                                  \
  __sighandler_t name(int signal_number, __sighandler_t handler) { \
    return call_hiding_ours(id, signal_number, handler);           \
  }
VORN_HIDING_CALL(signal, k_signal)
VORN_HIDING_CALL(bsd_signal, k_bsd_signal)
VORN_HIDING_CALL(ssignal, k_ssignal)
VORN_HIDING_CALL(sysv_signal, k_sysv_signal)
VORN_HIDING_CALL(__sysv_signal, k_sysv_signal_alias)
VORN_HIDING_CALL(sigset, k_sigset)
#undef VORN_HIDING_CALL

}  // extern "C"
