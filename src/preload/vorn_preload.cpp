// Crash traces for a program that was never built against the layer. Loaded
// with LD_PRELOAD while VORN_LOG is set, the constructor takes the faults
// the program has left at their default action and nothing else; with
// VORN_LOG unset or empty it returns before touching anything.
//
// The program must run as it would without the library, until it crashes:
// - only the faults are taken (vorn_preload.h), and only where the action
//   is still the default: a handler a library's constructor installed first
//   (a JIT's, a collector's) stays, and one the program installs later
//   replaces ours (vorn_preload_signals.cpp hides ours from its queries);
// - nothing is opened and nothing written: no start-up line, no descriptor
//   at a number the program would be given, no atfork or atexit handler.
//   The log is opened by the crash path alone, and a process that cannot
//   open it loses its trace rather than writing it on standard error. The
//   unwinder is linked in (vorn_preload_unwind.cpp), not loaded at start.
#include "vorn_preload.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "vorn_exception.h"
#include "vorn_log_record.h"

extern "C" int __sigaction(int, const struct sigaction *, struct sigaction *);

namespace vorn::preload {

namespace {

using vorn::log::g_log;

// Set once, by the constructor, before any thread of the program's own.
constinit std::atomic<bool> g_watching{false};

// Where the trace goes when the log cannot be opened: nowhere. Anything
// but standard error, which is the program's.
constexpr char k_nowhere[] = "/dev/null";
static_assert(sizeof k_nowhere <= vorn::log::k_path_cap);

// The logger's record as the layer's start-up sets it, without the file's
// size (a stat), the fork and exit handlers and the spare descriptor: the
// only lines this process will write are its trace's. False when VORN_LOG
// does not name a log the layer takes.
bool set_log_path(const char *path) {
  const size_t len = strnlen(path, vorn::log::k_path_cap);
  if (len == 0 || len >= vorn::log::k_path_cap) return false;
  memcpy(g_log.file_path, path, len);
  g_log.max_file_size = vorn::log::k_max_file_size;
  g_log.max_bak_num = vorn::log::k_max_bak_num;
  g_log.io_cap = vorn::log::k_io_cap;
  return true;
}

// The crash path's first callback: when this process cannot open the log
// (another user's folder, a folder gone), the trace is sent to k_nowhere,
// as the crash path falls back to a copy of standard error otherwise.
// Runs in the fatal run: open and close are async-signal-safe, the path is
// written by this thread alone (nothing else logs in a preloaded process),
// and errno is the run's to restore.
void keep_off_stderr(void *) {
  const int fd = open(g_log.file_path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) {
    close(fd);
    return;
  }
  // A FIFO without a reader opens later; a full table leaves no copy of
  // standard error to make either.
  if (errno == ENXIO || errno == EMFILE || errno == ENFILE) return;
  memcpy(g_log.file_path, k_nowhere, sizeof k_nowhere);
}

void take_default_faults() {
  struct sigaction ours = {};
  ours.sa_handler = vorn_exception_proc;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART | SA_ONSTACK;
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (s.waits) continue;
    struct sigaction now = {};
    if (__sigaction(s.number, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    if ((now.sa_flags & SA_SIGINFO) != 0) continue;  // a handler that is null, not the default
    __sigaction(s.number, &ours, nullptr);
  }
}

// A program run by valgrind reports its own faults: the tool's preloads
// stand in the list the loader was given, and a handler of ours would run
// under it as the program's own code and hide the tool's report.
constexpr char k_valgrind_preload[] = "/vgpreload_";

bool under_valgrind() {
  const char *list = getenv("LD_PRELOAD");
  return list != nullptr && strstr(list, k_valgrind_preload) != nullptr;
}

__attribute__((constructor)) void vorn_preload_start() {
  look_up_signal_calls();
  const char *path = getenv("VORN_LOG");
  if (path == nullptr || under_valgrind() || !set_log_path(path)) return;
  // Also gives this thread its alternate signal stack, as for a thread that logs.
  vorn_exception_handle_add(keep_off_stderr, nullptr);
  take_default_faults();
  g_watching.store(true, std::memory_order_release);
}

}  // namespace

bool watching() {
  return g_watching.load(std::memory_order_acquire);
}

bool is_ours(const struct sigaction &action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == vorn_exception_proc;
}

}  // namespace vorn::preload
