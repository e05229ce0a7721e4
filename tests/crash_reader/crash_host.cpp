// crash_host: a host of the maintenance layer that crashes at a known source
// line, for the tests of vorn-crash. Every faulting line and every call the
// report must name carries a comment "crash-line: NAME"; the tests read the
// line numbers from this file, so a check cannot drift from the source.
// Apart from vorn-host: its faults are plain C++ at these lines, and clang builds this file alone.
//
// usage: crash_host [log:N] [fill[:SIG]] [marker] [FAULT:THREAD]
//   log:N         log N lines, "line K of N"
//   fill:SIG      log until the trace's opening marker for signal SIG (11)
//                 on this thread is the line that rotates the log
//   marker        log the marker text as ordinary messages
//   FAULT:THREAD  null, abort, divzero, overflow, inline, trap, lambda or map, on main or worker
//   other:N       a thread of its own logs N lines, "other K of N", and ends
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "vorn_frame.h"
#include "vorn_log.h"

// The faults below are the machine's, not the language's: under the
// undefined-behaviour sanitizer they must still reach the processor.
// no_sanitize is in the GNU spelling, the one both g++ and clang read.

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void write_null() {
  volatile int *volatile target = nullptr;
  *target = 1;  // crash-line: null
}

[[gnu::noinline]] void call_abort() {
  abort();  // crash-line: abort
}

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int divide(int n) {
  volatile int zero = 0;
  return n / zero;  // crash-line: divzero
}

[[gnu::noinline]] void overflow(unsigned long depth) {  // crash-line: overflow-first
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth != 0) overflow(depth + 1);  // crash-line: overflow-call
  pad[1] = pad[0];
}  // crash-line: overflow-last

// The fault is the first instruction of its line, and of its function: the
// byte before it belongs to another line or another function, so a report
// that looks up the interrupted instruction as if it were a return address
// names the wrong place. A trap needs no sanitizer to stand aside.
[[gnu::noinline]] void trap_first() {
  __builtin_trap();  // crash-line: trap
}

// A lambda kept out of line, so the report must name it by the function it is in.
[[gnu::noinline]] void run_lambda() {
  const auto poke = [](int *volatile *slot) __attribute__((noinline, no_sanitize("undefined"))) {
    **slot = 1;  // crash-line: lambda
  };
  int *volatile target = nullptr;
  poke(&target);
}

// A function whose name spells out the standard library's default template arguments.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int lookup(
    const std::map<std::string, int> &m, const std::string &key) {
  volatile int *volatile target = nullptr;
  return *target + static_cast<int>(m.size() + key.size());  // crash-line: map
}

namespace {

// Inlined twice over at -O2: the fault sits in poke, inlined into step,
// inlined into run_inline.
[[gnu::always_inline]] __attribute__((no_sanitize("undefined"))) inline void poke(
    int *volatile *slot, int value) {
  **slot = value;  // crash-line: inline
}

[[gnu::always_inline]] __attribute__((no_sanitize("undefined"))) inline void step(
    int *volatile *slot, int value) {
  poke(slot, value + 1);  // crash-line: inline-step
}

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void run_inline(int value) {
  int *volatile target = nullptr;
  step(&target, value);  // crash-line: inline-run
  asm volatile("" ::: "memory");
}

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "crash_host: %s\n", what);
  exit(2);
}

void fault(const std::string &name) {
  if (name == "null") {
    write_null();
  } else if (name == "abort") {
    call_abort();
  } else if (name == "divzero") {
    printf("%d\n", divide(1));
  } else if (name == "overflow") {
    overflow(1);
  } else if (name == "inline") {
    run_inline(41);
  } else if (name == "trap") {
    trap_first();
  } else if (name == "lambda") {
    run_lambda();
  } else if (name == "map") {
    const std::map<std::string, int> m{{"one", 1}};
    printf("%d\n", lookup(m, "one"));
  } else {
    fail("unknown fault");
  }
  fail("the fault did not end the process");
}

// A thread that overflows its stack needs another stack for the handler.
alignas(16) char g_worker_alt_stack[64 * 1024];

void *worker(void *name) {
  stack_t ss = {};
  ss.ss_sp = g_worker_alt_stack;
  ss.ss_size = sizeof g_worker_alt_stack;
  if (sigaltstack(&ss, nullptr) != 0) fail("sigaltstack");
  fault(*static_cast<const std::string *>(name));
  return nullptr;
}

// The log's prefix for this thread at a level; the date has a fixed width.
size_t prefix_length(const char *level) {
  return static_cast<size_t>(snprintf(
      nullptr, 0, "2000-01-01 00:00:00 [pid:%ld][tid:%ld][%s]: ", static_cast<long>(getpid()),
      static_cast<long>(gettid()), level));
}

// Logs until the file is within one marker line of the rotation limit: the
// trace's opening marker is then the line that passes it, where a rotation
// would cut a trace that is not written as one block.
void fill(int signal) {
  constexpr size_t k_limit = 102400;
  constexpr size_t k_longest = 1000;
  const char *path = getenv("VORN_LOG");
  if (path == nullptr) fail("fill needs VORN_LOG");
  const std::string marker =
      "################# trace_info_" + std::to_string(signal) + " ##################";
  const size_t marker_line = prefix_length("EXCEPTION") + marker.size() + 1;
  const size_t info = prefix_length("INFO");
  for (;;) {
    vorn_log_flush(nullptr);  // what the log counted is on disk
    struct stat st;
    if (stat(path, &st) != 0 || static_cast<size_t>(st.st_size) > k_limit) fail("fill: log size");
    const size_t room = k_limit - static_cast<size_t>(st.st_size);
    if (room < marker_line) return;
    const size_t line = std::min(k_longest, std::max(info + 2, room - marker_line + 1));
    vorn_log_write(1, "%s", std::string(line - info - 1, 'f').c_str());
  }
}

void *log_other(void *count) {
  const long n = *static_cast<const long *>(count);
  for (long k = 1; k <= n; ++k) vorn_log_write(1, "other %ld of %ld", k, n);
  return nullptr;
}

// Another thread's lines, all logged before this one goes on.
void log_on_other_thread(long n) {
  pthread_t t;
  if (pthread_create(&t, nullptr, log_other, &n) != 0) fail("pthread_create");
  pthread_join(t, nullptr);
}

void log_marker_text() {
  const char *marker = "################# trace_info_11 ##################";
  vorn_log_write(1, "%s", marker);
  vorn_log_write(3, "%s", marker);
  vorn_log_write(4, "quoted: %s", marker);
}

}  // namespace

int main(int argc, char **argv) {
  if (vorn_frame_main() != 0) fail("vorn_frame_main: is VORN_LOG set?");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t colon = arg.find(':');
    const std::string verb = arg.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : arg.substr(colon + 1);
    if (verb == "log") {
      const long n = atol(value.c_str());
      for (long k = 1; k <= n; ++k) vorn_log_write(1, "line %ld of %ld", k, n);
    } else if (verb == "other") {
      log_on_other_thread(atol(value.c_str()));
    } else if (verb == "fill") {
      fill(value.empty() ? SIGSEGV : atoi(value.c_str()));
    } else if (verb == "marker") {
      log_marker_text();
    } else if (verb == "stop") {
      // A stop as a service manager or a terminal asks for it: the signal
      // comes from outside the code, here by its number.
      vorn_log_write(1, "crash_host: asked to stop by signal %s", value.c_str());
      kill(getpid(), atoi(value.c_str()));
      fail("the stop did not end the process");
    } else if (value == "main") {
      vorn_log_write(1, "crash_host: %s on the first thread", verb.c_str());
      fault(verb);
    } else if (value == "worker") {
      vorn_log_write(1, "crash_host: %s on a worker", verb.c_str());
      static std::string name;
      name = verb;
      pthread_t t;
      if (pthread_create(&t, nullptr, worker, &name) != 0) fail("pthread_create");
      pthread_join(t, nullptr);
    } else {
      fail("unknown action");
    }
  }
  return 0;
}
