// vorn-host: a host process for the maintenance layer, driven by its command
// line. It brings the layer up, logs from threads, registers callbacks that
// report when they run, and ends by the fault it is asked for, so the crash
// path can be watched from outside.
//
// Reports go to standard output with write(2), never through the log: a
// callback runs inside the fatal-signal handler, where the log is being
// closed and stdio may be in any state.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "vorn_exception.h"
#include "vorn_frame.h"
#include "vorn_log.h"

namespace {

const char k_usage[] =
    "usage: vorn-host [ACTION...]\n"
    "Calls vorn_frame_main before the first action, unless an action says when.\n"
    "  frame               call vorn_frame_main here; prints \"frame <status>\"\n"
    "  noframe             never call vorn_frame_main\n"
    "  log:N[:LEN]         log N lines from this thread (\"main line <k>\", then LEN x's)\n"
    "  threads:T:N         T threads log N lines each (\"thread <t> line <k>\"); waits for them\n"
    "  spin:T[:US]         T threads log without end (\"spin <t> line <k>\"), a line\n"
    "                      every US microseconds (1000; 0: as fast as they can)\n"
    "  cb:N                register N callbacks that report \"callback <id> logsize <bytes>\"\n"
    "  cbnull              register a null callback\n"
    "  cbdup               register the last callback again, with the same argument\n"
    "  cbfault:SIG         register a callback that reports, then faults with SIG\n"
    "  cbhang              register a callback that reports, then never returns\n"
    "  cbsleep:S           register a callback that sleeps S seconds (\"callback <id> slept\")\n"
    "  cblog               register a callback that logs \"callback <id> logged\" at WARN\n"
    "  cbpipe              register a callback that writes to a pipe nobody reads\n"
    "  cbhook:POINT:SIG    register a callback that arms hook POINT with SIG (see hook)\n"
    "  cbroom              register a callback that lifts the file-size limit (see fsize)\n"
    "  cbstack:KIB         register a callback that uses KIB KiB of stack\n"
    "  hook:POINT:SIG      fault with SIG (0: stop for good) in this thread's next call\n"
    "                      of POINT: fwrite, fclose, fopen, write (to a file), rename\n"
    "                      (before it), renamed (after it), lock or unlock (a mutex)\n"
    "  flush               vorn_log_flush(NULL)\n"
    "  fflush              fflush(NULL): write out every stdio stream\n"
    "  fflushloop          a thread calls fflush(NULL) without end\n"
    "  atexitflush         register an exit handler that calls fflush(NULL)\n"
    "  atexitwait          register an exit handler that never returns\n"
    "  fork                fork; the child logs \"child line 1..3\" and exits\n"
    "  fsize:BYTES         files may not grow past BYTES (a full disk); SIGXFSZ ignored\n"
    "  noaddr              no address space left: RLIMIT_AS at today's size, heap used up\n"
    "  sigwaitalrm         block SIGALRM; a thread of its own takes it with sigwait\n"
    "  alarmloop           handle SIGALRM; a thread sends it to the process every 50 ms\n"
    "  dlopen:PATH         a thread loads PATH, whose constructor is slow; waits until it runs\n"
    "  ignore:SIG          set SIG's action to ignore\n"
    "  disp                print each signal's action and this thread's alternate stack\n"
    "  trace:DEPTH:NUM     recurse DEPTH frames, then vorn_exception_trace(NUM)\n"
    "  crash:SIG:THREAD:STATE[:DEPTH]\n"
    "                      fault with SIG on THREAD (main, other) while STATE:\n"
    "                      idle, write (logging), flush (closing the log),\n"
    "                      register (registering a callback), callback (a callback\n"
    "                      faults in a run started by another signal), overflow\n"
    "                      (real stack overflow), alloc (heap corruption found by\n"
    "                      the allocator), registerlock (the table lock just taken),\n"
    "                      smashfp or smashsp (frame or stack pointer garbage),\n"
    "                      longname (a frame whose name is longer than a log line);\n"
    "                      DEPTH frames of recursion first\n"
    "  crash2:SIG          two threads fault with SIG at once\n"
    "  stuck:STATE         another thread stops for good inside write, flush or\n"
    "                      register, holding the logger's or the table lock\n"
    "  stamp               print \"stamp <ns>\", the monotonic clock now\n"
    "  wait                print \"waiting\", then wait for signals\n"
    "  cbline:LEN          register a callback that logs one INFO line of LEN bytes,\n"
    "                      newline included (\"callback <id> logs <n> bytes\": n, its message's)\n"
    "  workerdeep:N        a thread logs N lines (\"worker line <k>\"), then recurses without end\n"
    "  smallstack:KIB:USED[:log]\n"
    "                      a thread on a KIB KiB stack (that logs a line first, with log)\n"
    "                      uses USED KiB of it, then writes through a null pointer\n"
    "  ownalt:KIB          a thread sets up a KIB KiB alternate stack of its own, logs a line,\n"
    "                      prints \"ownalt kept\" if the stack is still its own, then recurses\n"
    "                      without end\n"
    "  cbaltuse            register a callback that prints \"altstack used <bytes>\": how much\n"
    "                      of ownalt's stack the signal's arrival used\n"
    "  churn:N             N threads one after another each log a line and end; prints\n"
    "                      \"maps <before> <after>\", the mappings of the process around them\n"
    "  nullcall            call through a null function pointer, two frames deep\n"
    "  datacall            call into data (a non-executable buffer), two frames deep\n"
    "  jitcall             call generated code (no unwinding information, a frame pointer)\n"
    "                      that writes through a null pointer, two frames deep\n"
    "  nofd                open /dev/null until no descriptor is left\n"
    "  mvdir:PATH          rename the log's folder to PATH\n"
    "  dlcall:PATH:SYMBOL  load PATH and call its void SYMBOL(int), two frames deep\n"
    "  nosigpending        no signal may be queued with data (RLIMIT_SIGPENDING 0):\n"
    "                      timer_create is refused\n"
    "  hosttimer           handle SIGALRM; a POSIX timer of the host's sends it every 50 ms\n"
    "  cbsteps:N           register a callback of N steps of 0.5 s (\"callback <id> step <k>\",\n"
    "                      then \"callback <id> steps done\")\n"
    "  cbfork              register a callback that forks a child which faults with SEGV;\n"
    "                      reports \"callback <id> child signal <n>\", \"... exit <n>\" or\n"
    "                      \"... stuck\" (killed after 5 s); in a child it only reports\n"
    "  cbspawn             register a callback that starts cat with posix_spawn and\n"
    "                      reports \"callback <id> spawned sigblk <hex>\", the child's mask\n"
    "  sigblk              print \"sigblk <hex>\", this thread's blocked signals\n"
    "  core:DIR            work in DIR and let the process write a core of any size\n"
    "SIG: a name (SEGV or SIGSEGV) or a number.\n";

// ---------------------------------------------------------------------------
// Output without stdio or the allocator: safe inside a signal handler.

void put(const char *text, size_t len) {
  while (len > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void put(const char *text) {
  put(text, strlen(text));
}

void put(long v) {
  char digits[24];
  char *p = digits + sizeof digits;
  const bool negative = v < 0;
  unsigned long mag =
      negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--p = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (negative) *--p = '-';
  put(p, static_cast<size_t>(digits + sizeof digits - p));
}

[[noreturn]] void fail(const char *what, const char *arg) {
  put("vorn-host: ");
  put(what);
  put(": ");
  put(arg);
  put("\n");
  _exit(2);
}

// ---------------------------------------------------------------------------
// Faults, each the real thing where the signal has a natural cause.

// A file mapping past the end of its file: touching it is a bus error.
char *beyond_end_of_file() {
  const int fd = memfd_create("vorn-host-bus", 0);
  void *map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) fail("mmap", "bus mapping");
  return static_cast<char *>(map);
}

extern "C" [[gnu::noinline]] void host_fault(int sig) {
  switch (sig) {
    case SIGSEGV: {
      int *volatile target = nullptr;
      asm volatile("movl $1, (%0)" : : "r"(target) : "memory");  // crash-line: segv
      break;
    }
    case SIGBUS: {
      char *volatile target = beyond_end_of_file();
      char c;
      asm volatile("movb (%1), %0" : "=r"(c) : "r"(target) : "memory");
      break;
    }
    case SIGILL:
      asm volatile("ud2");
      break;
    case SIGTRAP:
      asm volatile("int3");
      break;
    case SIGFPE: {
      int zero = 0;
      int quotient;
      asm volatile("cltd; idivl %1" : "=a"(quotient) : "r"(zero), "a"(1) : "edx");
      break;
    }
    case SIGABRT: {
      // Called through a pointer, so the call is not the function's last
      // instruction and the trace names this function, not its neighbour.
      void (*volatile do_abort)() = abort;
      do_abort();
      break;
    }
    case SIGPIPE: {
      int fds[2];
      if (pipe(fds) != 0) fail("pipe", "broken pipe");
      close(fds[0]);
      const ssize_t n = write(fds[1], "x", 1);  // the kernel raises SIGPIPE on this thread
      (void)n;
      break;
    }
    default:
      raise(sig);  // to this thread
      break;
  }
  put("survived ");
  put(sig);
  put("\n");
}

extern "C" [[gnu::noinline]] void host_overflow(unsigned long n) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  if (n != 0) host_overflow(n + 1);
  pad[1] = pad[0];
}

// Frames of recursion before fn runs, so a trace has a known depth below it.
extern "C" [[gnu::noinline]] void host_recurse(int depth, void (*fn)(int), int arg) {
  if (depth > 0) {
    host_recurse(depth - 1, fn, arg);
  } else {
    fn(arg);
  }
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

// Memory corruption that took the stack with it: a fault in a function whose
// frame pointer, or stack pointer, is garbage. Whatever unwinds this frame
// reads its caller from the garbage and faults in turn. Written by hand, so
// the unwinding information says exactly that the frame hangs off the
// register that is smashed.
extern "C" void host_smash_frame_pointer(int);
extern "C" void host_smash_stack_pointer(int);
asm(R"(
  .text
  .globl host_smash_frame_pointer
  .type host_smash_frame_pointer, @function
host_smash_frame_pointer:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  mov $0x10, %rbp
  movl $1, 0
  .cfi_endproc
  .size host_smash_frame_pointer, .-host_smash_frame_pointer

  .globl host_smash_stack_pointer
  .type host_smash_stack_pointer, @function
host_smash_stack_pointer:
  .cfi_startproc
  mov $0x10, %rsp
  movl $1, 0
  .cfi_endproc
  .size host_smash_stack_pointer, .-host_smash_stack_pointer
)");

}  // namespace

// A C++ frame whose name alone is longer than a log line: the template's
// arguments spell out 250 numbers in its mangled name. Outside the
// anonymous namespace, and kept from being cloned into a local copy, so
// that -rdynamic exports it and the trace names it. clang has no noipa
// and clones no function the program exports: noinline is enough there.
#if __has_attribute(noipa)
#define HOST_KEEP_WHOLE __attribute__((noipa))
#else
#define HOST_KEEP_WHOLE __attribute__((noinline))
#endif
template <int... N>
HOST_KEEP_WHOLE void host_long_name_fault(std::integer_sequence<int, N...>) {
  host_fault(SIGSEGV);
  asm volatile("" ::: "memory");  // keeps this frame in the trace
}

namespace {

void host_long_name(int) {
  host_long_name_fault(std::make_integer_sequence<int, 250>{});
}

// A heap corruption the allocator finds while it holds its arena lock: the
// second free of a chunk too large for the per-thread cache. With a second
// thread alive once, the allocator locks even on this path.
void *idle_thread(void *) {
  return nullptr;
}

extern "C" [[gnu::noinline]] void host_double_free(int) {
  pthread_t t;
  pthread_create(&t, nullptr, idle_thread, nullptr);
  pthread_join(t, nullptr);
  void *volatile chunk = malloc(4096);
  void *volatile guard = malloc(4096);  // keeps the chunk off the top of the heap
  free(chunk);
  free(chunk);
  free(guard);
}

// ---------------------------------------------------------------------------
// Hooks: calls of the libraries into libc, interposed through -rdynamic, that
// fault first when armed on the calling thread (or, for the "after" ones,
// right after the real call). The logger's fwrite and fclose run with the
// logger's lock held; the first pthread_mutex_lock and pthread_mutex_unlock
// in a registration are the table lock's; rename is only ever a rotation's;
// write is the logger's own unless it goes to standard input, output or error.

enum class hook {
  none,
  fwrite_call,   // fwrite, before
  fclose_call,   // fclose, before
  unlock_call,   // pthread_mutex_unlock, before
  lock_call,     // pthread_mutex_lock, after: the lock is held
  write_call,    // write to a file, before
  rename_call,   // rename, before
  renamed_call,  // rename, after: the file has its backup name
  fopen_call,    // fopen, before
};

struct hook_name {
  const char *name;
  hook at;
};

constexpr hook_name k_hook_names[] = {
    {"fwrite", hook::fwrite_call},   {"fclose", hook::fclose_call}, {"unlock", hook::unlock_call},
    {"lock", hook::lock_call},       {"write", hook::write_call},   {"rename", hook::rename_call},
    {"renamed", hook::renamed_call}, {"fopen", hook::fopen_call},
};

thread_local hook t_hook = hook::none;
thread_local int t_hook_signal = 0;

void arm(hook at, int sig) {
  t_hook_signal = sig;
  t_hook = at;
}

// Signal 0 stands for "never return": the thread stays inside the call
// with the lock held, as a thread stopped by a fault of its own would.
constexpr int k_hang = 0;
std::atomic<bool> g_stuck{false};

void fire_if_armed(hook at) {
  if (t_hook != at) return;
  t_hook = hook::none;
  if (t_hook_signal == k_hang) {
    g_stuck.store(true);
    for (;;) pause();
  }
  host_fault(t_hook_signal);
}

// The libc functions behind the hooks, found once at start-up: a lookup
// inside a hooked call could itself end up in a hooked call.
using fwrite_fn = size_t (*)(const void *, size_t, size_t, FILE *);
using fclose_fn = int (*)(FILE *);
using mutex_fn = int (*)(pthread_mutex_t *);
using write_fn = ssize_t (*)(int, const void *, size_t);
using rename_fn = int (*)(const char *, const char *);
using fopen_fn = FILE *(*)(const char *, const char *);
fwrite_fn g_real_fwrite = nullptr;
fclose_fn g_real_fclose = nullptr;
mutex_fn g_real_unlock = nullptr;
mutex_fn g_real_lock = nullptr;
write_fn g_real_write = nullptr;
rename_fn g_real_rename = nullptr;
fopen_fn g_real_fopen = nullptr;

template <typename F>
void find_next(F &slot, const char *name) {
  if (slot != nullptr) return;
  void *sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) fail("dlsym", name);
  slot = reinterpret_cast<F>(sym);
}

void find_hooked_functions() {
  find_next(g_real_fwrite, "fwrite");
  find_next(g_real_fclose, "fclose");
  find_next(g_real_unlock, "pthread_mutex_unlock");
  find_next(g_real_lock, "pthread_mutex_lock");
  find_next(g_real_write, "write");
  find_next(g_real_rename, "rename");
  find_next(g_real_fopen, "fopen");
}

}  // namespace

extern "C" size_t fwrite(const void *ptr, size_t size, size_t n, FILE *stream) {
  find_next(g_real_fwrite, "fwrite");
  fire_if_armed(hook::fwrite_call);
  return g_real_fwrite(ptr, size, n, stream);
}

extern "C" int fclose(FILE *stream) {
  find_next(g_real_fclose, "fclose");
  fire_if_armed(hook::fclose_call);
  return g_real_fclose(stream);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) noexcept {
  find_next(g_real_unlock, "pthread_mutex_unlock");
  fire_if_armed(hook::unlock_call);
  return g_real_unlock(mutex);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex) noexcept {
  find_next(g_real_lock, "pthread_mutex_lock");
  const int rc = g_real_lock(mutex);
  fire_if_armed(hook::lock_call);
  return rc;
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  find_next(g_real_write, "write");
  if (fd > STDERR_FILENO) fire_if_armed(hook::write_call);
  return g_real_write(fd, buf, n);
}

extern "C" int rename(const char *from, const char *to) noexcept {
  find_next(g_real_rename, "rename");
  fire_if_armed(hook::rename_call);
  const int rc = g_real_rename(from, to);
  fire_if_armed(hook::renamed_call);
  return rc;
}

extern "C" FILE *fopen(const char *path, const char *mode) {
  find_next(g_real_fopen, "fopen");
  fire_if_armed(hook::fopen_call);
  return g_real_fopen(path, mode);
}

namespace {

// ---------------------------------------------------------------------------
// Callbacks.

const char *g_log_path = nullptr;

struct report_arg {
  int id;
  int signal;  // for the faulting callback, and the one that arms a hook
  long value;  // seconds to sleep, KiB of stack to use
  hook at;     // for the callback that arms a hook
};

constexpr int k_max_callbacks = 16;
report_arg g_args[k_max_callbacks];
int g_next_id = 1;
vorn_exception_cb *g_last_cb = nullptr;
void *g_last_argv = nullptr;

// Reports its id and the log file's size on disk: the size shows whether the
// log's close has run before this callback.
extern "C" void host_report(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  struct stat st;
  const long size = g_log_path != nullptr && stat(g_log_path, &st) == 0 ? st.st_size : -1;
  put("callback ");
  put(arg->id);
  put(" logsize ");
  put(size);
  put("\n");
}

extern "C" void host_report_fault(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  put("callback ");
  put(arg->id);
  put(" fault\n");
  host_fault(arg->signal);
  asm volatile("" ::: "memory");  // keeps this frame in the trace
}

extern "C" void host_report_hang(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  put("callback ");
  put(arg->id);
  put(" hang\n");
  for (;;) pause();
}

void put_callback(const report_arg *arg, const char *what) {
  put("callback ");
  put(arg->id);
  put(what);
}

// A clean-up that takes its time, then leaves a mark on disk.
extern "C" void host_report_sleep(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  put_callback(arg, " sleeps\n");
  struct timespec t = {arg->value, 0};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  put_callback(arg, " slept\n");
}

// A clean-up that uses the layer's own logger, as a host's would.
extern "C" void host_report_log(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  vorn_log_write(2, "callback %d logged", arg->id);
  put_callback(arg, " logged\n");
}

// A clean-up that writes to a pipe whose reader is gone.
extern "C" void host_report_pipe(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  int fds[2];
  if (pipe(fds) != 0) fail("pipe", "callback");
  close(fds[0]);
  const ssize_t n = write(fds[1], "x", 1);
  put_callback(arg, n < 0 && errno == EPIPE ? " pipe EPIPE\n" : " pipe written\n");
}

// Arms a hook on the thread that runs the callbacks, so that the signal comes
// in a later step of the run (the trace's writes, say).
extern "C" void host_report_hook(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  put_callback(arg, " armed\n");
  arm(arg->at, arg->signal);
}

// Room returns on the disk: the file-size limit is lifted.
extern "C" void host_report_room(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &unlimited);
  put_callback(arg, " room\n");
}

// Every byte of each KiB is written, as a callback that really uses its stack does.
extern "C" [[gnu::noinline]] void host_use_stack(long kib) {
  volatile char pad[1024];
  for (volatile char &c : pad) c = static_cast<char>(kib);
  if (kib > 1) host_use_stack(kib - 1);
  pad[1] = pad[0];
}

// A clean-up with a deep stack of its own.
extern "C" void host_report_stack(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  put_callback(arg, " stack\n");
  host_use_stack(arg->value);
  put_callback(arg, " stack returned\n");
}

// A clean-up that logs one line of a given length, its prefix included: the
// prefix holds the ids of the thread that runs it. Its message is built in
// static storage; the handler allows no allocator.
extern "C" void host_report_line(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  static char message[4096];
  auto digits = [](long v) {
    long n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
  };
  // "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][INFO]: " and the newline.
  const long prefix = 19 + 6 + digits(getpid()) + 6 + digits(gettid()) + 2 + 4 + 3;
  const long len = arg->value - prefix - 1;
  if (len <= 0 || len >= static_cast<long>(sizeof message)) fail("line length", "cbline");
  memset(message, 'm', static_cast<size_t>(len));
  message[len] = '\0';
  put_callback(arg, " logs ");
  put(len);
  put(" bytes\n");
  vorn_log_write(1, "%s", message);
}

report_arg *next_arg(int sig, long value = 0, hook at = hook::none) {
  if (g_next_id > k_max_callbacks) fail("too many callbacks", "16");
  report_arg *arg = &g_args[g_next_id - 1];
  *arg = report_arg{g_next_id++, sig, value, at};
  return arg;
}

void add(vorn_exception_cb *cb, void *argv) {
  g_last_cb = cb;
  g_last_argv = argv;
  vorn_exception_handle_add(cb, argv);
}

// ---------------------------------------------------------------------------
// Logging threads.

struct writer {
  pthread_t thread;
  const char *name;
  int index;
  long lines;  // < 0: without end
  long pause_us;
};

void *write_lines(void *p) {
  const writer *w = static_cast<const writer *>(p);
  for (long k = 1; w->lines < 0 || k <= w->lines; ++k) {
    vorn_log_write(1, "%s %d line %ld", w->name, w->index, k);
    if (w->pause_us > 0) usleep(static_cast<useconds_t>(w->pause_us));
  }
  return nullptr;
}

// Writers live in static storage that exit never tears down: writers that
// run without end still read theirs while the process ends.
constexpr int k_max_writers = 64;
writer g_writers[k_max_writers];
int g_writer_count = 0;

writer *start_writers(const char *name, int count, long lines, long pause_us) {
  if (count < 0 || g_writer_count + count > k_max_writers) fail("too many threads", name);
  writer *first = &g_writers[g_writer_count];
  g_writer_count += count;
  for (int i = 0; i < count; ++i) {
    first[i] = writer{{}, name, i + 1, lines, pause_us};
    pthread_create(&first[i].thread, nullptr, write_lines, &first[i]);
  }
  return first;
}

// ---------------------------------------------------------------------------
// Crashes.

struct crash_plan {
  int signal;
  const char *state;  // points into argv
  int depth;
};

// The signal that starts the run in which a callback then faults.
int outer_signal(int inner) {
  return inner == SIGTERM ? SIGHUP : SIGTERM;
}

extern "C" [[gnu::noinline]] void host_crash_now(const crash_plan &plan) {
  const int sig = plan.signal;
  const std::string state = plan.state;
  if (state == "idle") {
    host_recurse(plan.depth, host_fault, sig);
  } else if (state == "write") {
    arm(hook::fwrite_call, sig);
    vorn_log_write(1, "line interrupted by %d", sig);
  } else if (state == "flush") {
    vorn_log_write(1, "line before the close");
    arm(hook::fclose_call, sig);
    vorn_log_flush(nullptr);
  } else if (state == "register") {
    report_arg *arg = next_arg(0);
    arm(hook::unlock_call, sig);
    add(host_report, arg);
  } else if (state == "registerlock") {
    report_arg *arg = next_arg(0);
    arm(hook::lock_call, sig);
    add(host_report, arg);
  } else if (state == "callback") {
    add(host_report_fault, next_arg(sig));
    add(host_report, next_arg(0));
    host_recurse(plan.depth, host_fault, outer_signal(sig));
  } else if (state == "overflow") {
    host_overflow(1);
  } else if (state == "alloc") {
    host_recurse(plan.depth, host_double_free, 0);
  } else if (state == "smashfp") {
    host_recurse(plan.depth, host_smash_frame_pointer, 0);
  } else if (state == "smashsp") {
    host_recurse(plan.depth, host_smash_stack_pointer, 0);
  } else if (state == "longname") {
    host_recurse(plan.depth, host_long_name, 0);
  } else {
    fail("unknown state", state.c_str());
  }
  put("crash returned\n");
}

extern "C" void *host_crash_thread(void *p) {
  host_crash_now(*static_cast<const crash_plan *>(p));
  return nullptr;
}

extern "C" void *host_stuck_thread(void *p) {
  const char *state = static_cast<const char *>(p);
  host_crash_now(crash_plan{k_hang, state, 0});
  return nullptr;
}

// Both threads wait at the barrier, then fault at once.
pthread_barrier_t g_crash_barrier;

void *crash_together(void *p) {
  pthread_barrier_wait(&g_crash_barrier);
  host_fault(*static_cast<const int *>(p));
  return nullptr;
}

// ---------------------------------------------------------------------------
// What a host does around the layer: its own use of stdio, fork, limits,
// signals and libraries.

void start_detached(void *(*fn)(void *), void *arg) {
  pthread_t t;
  if (pthread_create(&t, nullptr, fn, arg) != 0) fail("pthread_create", "helper thread");
  pthread_detach(t);
}

void *flush_forever(void *) {
  for (;;) fflush(nullptr);
}

void flush_at_exit() {
  fflush(nullptr);
}

// An exit handler that never finishes, as one waiting on a lock that the
// interrupted code holds would.
void wait_at_exit() {
  put("exit handler waits\n");
  for (;;) pause();
}

void fork_and_log() {
  const pid_t pid = fork();
  if (pid < 0) fail("fork", "child");
  if (pid == 0) {
    for (int k = 1; k <= 3; ++k) vorn_log_write(1, "child line %d", k);
    exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
}

void limit_file_size(long bytes) {
  signal(SIGXFSZ, SIG_IGN);  // a refused write then fails with EFBIG, as on a full disk
  struct rlimit lim = {static_cast<rlim_t>(bytes), RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) fail("setrlimit", "RLIMIT_FSIZE");
}

// The address space the process has now, in bytes, from /proc/self/status.
long address_space_now() {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) fail("fopen", "/proc/self/status");
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmSize:", 7) == 0) kib = strtol(line + 7, nullptr, 10);
  }
  fclose(f);
  if (kib < 0) fail("VmSize", "/proc/self/status");
  return kib * 1024;
}

void use_up_address_space() {
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(address_space_now());
  if (setrlimit(RLIMIT_AS, &lim) != 0) fail("setrlimit", "RLIMIT_AS");
  // volatile: an allocation whose result goes unused may be left out.
  void *volatile chunk = nullptr;
  for (size_t size = 1 << 20; size >= 16; size /= 2) {
    do {
      chunk = malloc(size);
    } while (chunk != nullptr);
  }
  put("no address space left\n");
}

void *take_alarms(void *) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) put("sigwait took SIGALRM\n");
  }
}

// A common pattern: every thread blocks SIGALRM, one thread takes it.
void take_alarms_with_sigwait() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the threads started later
  start_detached(take_alarms, nullptr);
}

void *alarm_forever(void *) {
  for (;;) {
    kill(getpid(), SIGALRM);
    usleep(50000);
  }
}

void on_host_alarm(int) {}

// A host with a SIGALRM of its own: its handler first, then its alarms.
void send_alarms() {
  signal(SIGALRM, on_host_alarm);
  start_detached(alarm_forever, nullptr);
}

}  // namespace

// Set by the constructor of the slow library (tests/fatal), resolved here.
extern "C" {
std::atomic<int> host_constructor_started{0};
}

namespace {

void *load_library(void *path) {
  if (dlopen(static_cast<const char *>(path), RTLD_NOW) == nullptr) fail("dlopen", dlerror());
  return nullptr;
}

// Another thread loads a library whose constructor takes its time, holding
// the loader's lock meanwhile; this one goes on once the constructor runs.
void load_slowly(const char *path) {
  start_detached(load_library, const_cast<char *>(path));
  while (host_constructor_started.load() == 0) usleep(1000);
}

// ---------------------------------------------------------------------------
// What a fatal run must leave as it found it: the host's own timers and
// signal masks, children made from a callback, time spent stopped.

void *no_thread(void *) {
  return nullptr;
}

// Queued signals carry their data in memory the kernel limits per user:
// with none allowed, timer_create fails with EAGAIN. A thread is started
// and joined first, so the process is a threaded one like any real host.
void refuse_queued_signals() {
  pthread_t t;
  pthread_create(&t, nullptr, no_thread, nullptr);
  pthread_join(t, nullptr);
  struct rlimit none = {0, 0};
  if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) fail("setrlimit", "RLIMIT_SIGPENDING");
  put("sigpending 0\n");
}

// A host with a SIGALRM of its own from a POSIX timer: the signal arrives
// as a timer's, with the host's own value.
void start_host_timer() {
  signal(SIGALRM, on_host_alarm);
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGALRM;
  ev.sigev_value.sival_int = 7;
  timer_t id;
  if (timer_create(CLOCK_MONOTONIC, &ev, &id) != 0) fail("timer_create", strerror(errno));
  struct itimerspec every = {{0, 50000000}, {0, 50000000}};
  if (timer_settime(id, 0, &every, nullptr) != 0) fail("timer_settime", "host timer");
}

void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A clean-up of many short steps, each reported once done.
extern "C" void host_report_steps(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  for (long k = 1; k <= arg->value; ++k) {
    sleep_ms(500);
    put_callback(arg, " step ");
    put(k);
    put("\n");
  }
  put_callback(arg, " steps done\n");
}

pid_t g_host_pid = 0;

// A clean-up that forks a helper, which faults at once. The wait for it is
// bounded, so a child that never ends cannot outlive the test.
extern "C" void host_report_fork(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  if (getpid() != g_host_pid) {
    put_callback(arg, " in child\n");
    return;
  }
  const pid_t pid = fork();
  if (pid < 0) fail("fork", "callback");
  if (pid == 0) {
    host_fault(SIGSEGV);
    _exit(3);
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 500 && (got = waitpid(pid, &status, WNOHANG)) == 0; ++i) sleep_ms(10);
  if (got != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    put_callback(arg, " child stuck\n");
    return;
  }
  put_callback(arg, WIFSIGNALED(status) ? " child signal " : " child exit ");
  put(static_cast<long>(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)));
  put("\n");
}

// The "SigBlk:" field of a status text from /proc, or "?".
std::string blocked_field(const std::string &status) {
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return "?";
  size_t from = at + 7;
  while (from < status.size() && (status[from] == ' ' || status[from] == '\t')) ++from;
  return status.substr(from, status.find('\n', from) - from);
}

void show_blocked() {
  FILE *f = fopen("/proc/thread-self/status", "r");
  if (f == nullptr) fail("fopen", "/proc/thread-self/status");
  char buf[8192];
  const size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  put("sigblk ");
  put(blocked_field(std::string(buf, n)).c_str());
  put("\n");
}

// A clean-up that starts a helper program, as system() and popen() do, and
// reports the signal mask the helper started with.
extern "C" void host_report_spawn(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  int fds[2];
  if (pipe(fds) != 0) fail("pipe", "spawn");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char cat[] = "cat";
  char path[] = "/proc/self/status";
  char *args[] = {cat, path, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "cat", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string status;
  char buf[4096];
  for (;;) {
    const ssize_t n = rc == 0 ? read(fds[0], buf, sizeof buf) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    status.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  put_callback(arg, " spawned sigblk ");
  put(rc == 0 ? blocked_field(status).c_str() : "none");
  put("\n");
}

// Where the system names cores without a directory, they go to DIR; the
// process may write one of any size.
void allow_core(const char *dir) {
  if (chdir(dir) != 0) fail("chdir", dir);
  struct rlimit lim;
  getrlimit(RLIMIT_CORE, &lim);
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_CORE, &lim) != 0) fail("setrlimit", "RLIMIT_CORE");
}

hook hook_by_name(const std::string &name) {
  for (const hook_name &h : k_hook_names) {
    if (name == h.name) return h.at;
  }
  fail("unknown hook", name.c_str());
}

// ---------------------------------------------------------------------------
// Threads whose stacks are small, overflow, or are set up by the host, and
// calls that go nowhere.

void join_thread(void *(*fn)(void *), void *arg, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) {
    fail("pthread_attr_setstacksize", "small stack");
  }
  pthread_t t;
  if (pthread_create(&t, &attr, fn, arg) != 0) fail("pthread_create", "stack thread");
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}

void *log_then_overflow(void *p) {
  const long lines = *static_cast<const long *>(p);
  for (long k = 1; k <= lines; ++k) vorn_log_write(1, "worker line %ld", k);
  host_overflow(1);
  return nullptr;
}

struct stack_use {
  long used_kib;
  bool log_first;
};

// A null write with kib KiB of this thread's stack in use.
extern "C" [[gnu::noinline]] void host_fault_deep(long kib) {
  volatile char pad[1024];
  for (volatile char &c : pad) c = static_cast<char>(kib);
  if (kib > 1) {
    host_fault_deep(kib - 1);
  } else {
    host_fault(SIGSEGV);
  }
  pad[1] = pad[0];
}

void *use_stack_then_fault(void *p) {
  const stack_use *use = static_cast<const stack_use *>(p);
  if (use->log_first) vorn_log_write(1, "small stack line");
  host_fault_deep(use->used_kib);
  return nullptr;
}

// The host's own alternate stack, filled with a pattern, so that a callback
// can tell how much of it the signal's arrival used.
constexpr unsigned char k_unused_stack = 0xa5;
unsigned char *g_own_alt = nullptr;
size_t g_own_alt_size = 0;

extern "C" void host_report_alt_use(void *argv) {
  const report_arg *arg = static_cast<const report_arg *>(argv);
  size_t untouched = 0;
  while (untouched < g_own_alt_size && g_own_alt[untouched] == k_unused_stack) ++untouched;
  put_callback(arg, " altstack used ");
  put(static_cast<long>(g_own_alt_size - untouched));
  put("\n");
}

void *own_stack_then_overflow(void *p) {
  const size_t size = static_cast<size_t>(*static_cast<const long *>(p)) * 1024;
  void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) fail("mmap", "own alternate stack");
  memset(mem, k_unused_stack, size);
  g_own_alt = static_cast<unsigned char *>(mem);
  g_own_alt_size = size;
  stack_t ss = {};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) fail("sigaltstack", "own alternate stack");
  vorn_log_write(1, "ownalt line 1");
  stack_t now;
  if (sigaltstack(nullptr, &now) == 0 && now.ss_sp == mem && now.ss_size == size) {
    put("ownalt kept\n");
  }
  host_overflow(1);
  return nullptr;
}

void *log_one_line(void *) {
  vorn_log_write(1, "churn line");
  return nullptr;
}

long mapping_count() {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == nullptr) fail("fopen", "/proc/self/maps");
  long n = 0;
  for (int c; (c = fgetc(f)) != EOF;) n += c == '\n';
  fclose(f);
  return n;
}

extern "C" [[gnu::noinline]] void host_null_call(int) {
  void (*volatile fn)() = nullptr;
  fn();
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

// Code bytes in a writable, non-executable buffer: ret, were it run.
unsigned char g_data_code[16] = {0xc3};

extern "C" [[gnu::noinline]] void host_data_call(int) {
  void (*volatile fn)() = reinterpret_cast<void (*)()>(g_data_code);
  fn();
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

// Generated code, as a JIT's: a frame pointer and no unwinding information.
// push %rbp; mov %rsp,%rbp; xor %eax,%eax; movl $1,(%rax); pop %rbp; ret
constexpr unsigned char k_jit_code[] = {0x55, 0x48, 0x89, 0xe5, 0x31, 0xc0, 0xc7, 0x00,
                                        0x01, 0x00, 0x00, 0x00, 0x5d, 0xc3};

extern "C" [[gnu::noinline]] void host_jit_call(int) {
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) fail("mmap", "generated code");
  memcpy(page, k_jit_code, sizeof k_jit_code);
  if (mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) fail("mprotect", "generated code");
  void (*volatile fn)() = reinterpret_cast<void (*)()>(page);
  fn();
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
}

void use_up_descriptors() {
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  if (errno != EMFILE && errno != ENFILE) fail("open", "/dev/null");
  put("no descriptor left\n");
}

void move_log_folder(const std::string &to) {
  if (g_log_path == nullptr) fail("mvdir", "VORN_LOG is not set");
  const std::string path = g_log_path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) fail("mvdir", "the log has no folder of its own");
  if (rename(path.substr(0, slash).c_str(), to.c_str()) != 0) fail("rename", to.c_str());
}

// ---------------------------------------------------------------------------
// Command line.

std::vector<std::string> split(const std::string &action) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = action.find(':', start);
    parts.push_back(action.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

long number(const std::string &text) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) fail("not a number", text.c_str());
  return v;
}

int signal_number(const std::string &text) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') return static_cast<int>(number(text));
  const std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  for (int sig = 1; sig < NSIG; ++sig) {
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev != nullptr && name == abbrev) return sig;
  }
  fail("unknown signal", text.c_str());
}

void show_dispositions() {
  for (int sig = 1; sig < 32; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    int masked = 0;
    for (int other = 1; other < NSIG; ++other) masked += sigismember(&sa.sa_mask, other) == 1;
    put("signal ");
    put(sig);
    put(sa.sa_handler == SIG_DFL ? " default" : sa.sa_handler == SIG_IGN ? " ignore" : " handler");
    put(" flags ");
    put(static_cast<long>(sa.sa_flags));
    put(" masked ");
    put(masked);
    put("\n");
  }
  stack_t ss;
  const bool on = sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
  put(on ? "altstack on\n" : "altstack off\n");
}

void bring_up() {
  put("frame ");
  put(static_cast<long>(vorn_frame_main()));
  put("\n");
}

void run(const std::vector<std::string> &a) {
  const std::string &verb = a[0];
  auto arg = [&](size_t i) -> const std::string & {
    if (i >= a.size()) fail("missing argument to", verb.c_str());
    return a[i];
  };
  if (verb == "frame") {
    bring_up();
  } else if (verb == "log") {
    const std::string pad(a.size() > 2 ? static_cast<size_t>(number(a[2])) : 0, 'x');
    for (long k = 1, n = number(arg(1)); k <= n; ++k) {
      if (pad.empty()) {
        vorn_log_write(1, "main line %ld", k);
      } else {
        vorn_log_write(1, "main line %ld %s", k, pad.c_str());
      }
    }
  } else if (verb == "threads" || verb == "spin") {
    const int count = static_cast<int>(number(arg(1)));
    if (verb == "spin") {
      writer *w = start_writers("spin", count, -1, a.size() > 2 ? number(a[2]) : 1000);
      for (int i = 0; i < count; ++i) pthread_detach(w[i].thread);
    } else {
      writer *w = start_writers("thread", count, number(arg(2)), 0);
      for (int i = 0; i < count; ++i) pthread_join(w[i].thread, nullptr);
    }
  } else if (verb == "cb") {
    for (long k = 0, n = number(arg(1)); k < n; ++k) add(host_report, next_arg(0));
  } else if (verb == "cbnull") {
    add(nullptr, nullptr);
  } else if (verb == "cbdup") {
    vorn_exception_handle_add(g_last_cb, g_last_argv);
  } else if (verb == "cbfault") {
    add(host_report_fault, next_arg(signal_number(arg(1))));
  } else if (verb == "cbhang") {
    add(host_report_hang, next_arg(0));
  } else if (verb == "cbsleep") {
    add(host_report_sleep, next_arg(0, number(arg(1))));
  } else if (verb == "cblog") {
    add(host_report_log, next_arg(0));
  } else if (verb == "cbpipe") {
    add(host_report_pipe, next_arg(0));
  } else if (verb == "cbhook") {
    add(host_report_hook, next_arg(signal_number(arg(2)), 0, hook_by_name(arg(1))));
  } else if (verb == "cbroom") {
    add(host_report_room, next_arg(0));
  } else if (verb == "cbstack") {
    add(host_report_stack, next_arg(0, number(arg(1))));
  } else if (verb == "hook") {
    arm(hook_by_name(arg(1)), signal_number(arg(2)));
  } else if (verb == "flush") {
    vorn_log_flush(nullptr);
  } else if (verb == "fflush") {
    fflush(nullptr);
  } else if (verb == "fflushloop") {
    start_detached(flush_forever, nullptr);
  } else if (verb == "atexitflush") {
    atexit(flush_at_exit);
  } else if (verb == "fork") {
    fork_and_log();
  } else if (verb == "fsize") {
    limit_file_size(number(arg(1)));
  } else if (verb == "noaddr") {
    use_up_address_space();
  } else if (verb == "sigwaitalrm") {
    take_alarms_with_sigwait();
  } else if (verb == "alarmloop") {
    send_alarms();
  } else if (verb == "atexitwait") {
    atexit(wait_at_exit);
  } else if (verb == "dlopen") {
    load_slowly(arg(1).c_str());
  } else if (verb == "ignore") {
    signal(signal_number(arg(1)), SIG_IGN);
  } else if (verb == "disp") {
    show_dispositions();
  } else if (verb == "trace") {
    host_recurse(static_cast<int>(number(arg(1))), vorn_exception_trace,
                 static_cast<int>(number(arg(2))));
    put("traced\n");
  } else if (verb == "crash") {
    static crash_plan plan;
    plan = crash_plan{signal_number(arg(1)), arg(3).c_str(),
                      a.size() > 4 ? static_cast<int>(number(a[4])) : 0};
    if (arg(2) == "main") {
      host_crash_now(plan);
    } else if (arg(2) == "other") {
      pthread_t t;
      pthread_create(&t, nullptr, host_crash_thread, &plan);
      pthread_join(t, nullptr);
    } else {
      fail("unknown thread", a[2].c_str());
    }
  } else if (verb == "crash2") {
    static int sig;
    sig = signal_number(arg(1));
    pthread_barrier_init(&g_crash_barrier, nullptr, 2);
    pthread_t t[2];
    for (pthread_t &one : t) pthread_create(&one, nullptr, crash_together, &sig);
    for (pthread_t &one : t) pthread_join(one, nullptr);
  } else if (verb == "stuck") {
    pthread_t t;
    pthread_create(&t, nullptr, host_stuck_thread, const_cast<char *>(arg(1).c_str()));
    while (!g_stuck.load()) usleep(1000);
  } else if (verb == "stamp") {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    put("stamp ");
    put(static_cast<long>(now.tv_sec) * 1000000000L + now.tv_nsec);
    put("\n");
  } else if (verb == "wait") {
    put("waiting\n");
    for (;;) pause();
  } else if (verb == "cbline") {
    add(host_report_line, next_arg(0, number(arg(1))));
  } else if (verb == "workerdeep") {
    static long lines;
    lines = number(arg(1));
    join_thread(log_then_overflow, &lines, 0);
  } else if (verb == "smallstack") {
    static stack_use use;
    use = stack_use{number(arg(2)), a.size() > 3 && a[3] == "log"};
    join_thread(use_stack_then_fault, &use, static_cast<size_t>(number(arg(1))) * 1024);
  } else if (verb == "ownalt") {
    static long kib;
    kib = number(arg(1));
    join_thread(own_stack_then_overflow, &kib, 0);
  } else if (verb == "churn") {
    const long before = mapping_count();
    for (long k = 0, n = number(arg(1)); k < n; ++k) join_thread(log_one_line, nullptr, 0);
    const long after = mapping_count();
    put("maps ");
    put(before);
    put(" ");
    put(after);
    put("\n");
  } else if (verb == "nullcall") {
    host_recurse(1, host_null_call, 0);
  } else if (verb == "datacall") {
    host_recurse(1, host_data_call, 0);
  } else if (verb == "cbaltuse") {
    add(host_report_alt_use, next_arg(0));
  } else if (verb == "jitcall") {
    host_recurse(1, host_jit_call, 0);
  } else if (verb == "nofd") {
    use_up_descriptors();
  } else if (verb == "mvdir") {
    move_log_folder(arg(1));
  } else if (verb == "dlcall") {
    void *lib = dlopen(arg(1).c_str(), RTLD_NOW);
    if (lib == nullptr) fail("dlopen", dlerror());
    void *sym = dlsym(lib, arg(2).c_str());
    if (sym == nullptr) fail("dlsym", arg(2).c_str());
    host_recurse(1, reinterpret_cast<void (*)(int)>(sym), 0);
  } else if (verb == "nosigpending") {
    refuse_queued_signals();
  } else if (verb == "hosttimer") {
    start_host_timer();
  } else if (verb == "cbsteps") {
    add(host_report_steps, next_arg(0, number(arg(1))));
  } else if (verb == "cbfork") {
    add(host_report_fork, next_arg(0));
  } else if (verb == "cbspawn") {
    add(host_report_spawn, next_arg(0));
  } else if (verb == "sigblk") {
    show_blocked();
  } else if (verb == "core") {
    allow_core(arg(1).c_str());
  } else {
    fail("unknown action", verb.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    put(k_usage);
    return 0;
  }
  find_hooked_functions();
  g_log_path = getenv("VORN_LOG");
  g_host_pid = getpid();
  std::vector<std::vector<std::string>> actions;
  bool says_when = false;
  for (int i = 1; i < argc; ++i) {
    actions.push_back(split(argv[i]));
    says_when = says_when || actions.back()[0] == "frame" || actions.back()[0] == "noframe";
  }
  if (!says_when) bring_up();
  for (const std::vector<std::string> &a : actions) {
    if (a[0] != "noframe") run(a);
  }
  put("done\n");
  return 0;
}
