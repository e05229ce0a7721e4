// Fatal-signal handling: up to five clean-up callbacks, a stack trace of the
// receiving thread in the log, and an orderly end of the process with status 0.
#include "vorn_exception.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vorn_exception_frames.h"
#include "vorn_exception_signals.h"
#include "vorn_lock_within.h"
#include "vorn_log.h"
#include "vorn_log_safe.h"
#include "vorn_log_text.h"

namespace {

constexpr uint32_t k_handle_num = 5;
constexpr int k_trace_depth = 100;
// One frame's text, converted on the stack; a longer one is refused by the log anyway.
constexpr size_t k_frame_text_cap = 2048;
constexpr unsigned k_trace_level = 4;  // "EXCEPTION"
// Enough for the handler, the trace and a modest callback; static, because
// the layer takes nothing from the heap and a stack overflow leaves none.
constexpr size_t k_alt_stack_size = 64 * 1024;
// Another thread keeps the table lock only for the store of one slot; a
// longer hold means it is stuck in a handler of its own.
constexpr time_t k_table_lock_wait_s = 2;
// Last resort against a stall nobody foresaw: the run ends the process by then.
constexpr unsigned k_watchdog_s = 5;

typedef struct {
  vorn_exception_cb *cb;
  void *argv;
} vorn_exception_handle_node;

// How far the fatal run on the owning thread has got.
enum class fatal_stage { callbacks, trace, exiting };

typedef struct {
  pthread_mutex_t mutex;
  vorn_exception_handle_node handles[k_handle_num];
  uint32_t handle_cur;
  // Beyond the named fields: what lets the handler never wait on itself.
  std::atomic<pid_t> table_owner;  // kernel id of the thread holding mutex, 0 when free
  std::atomic<pid_t> fatal_owner;  // the thread that runs the fatal run, 0 until one starts
  std::atomic<int> fatal_depth;    // entries of the handler on fatal_owner's thread
  std::atomic<fatal_stage> stage;
  std::atomic<bool> alt_stack_given;
  alignas(16) char alt_stack[k_alt_stack_size];
} ovrn_exception;

// The named fields keep their order; what the handler adds comes after them.
static_assert(offsetof(vorn_exception_handle_node, cb) == 0 &&
              offsetof(vorn_exception_handle_node, cb) <
                  offsetof(vorn_exception_handle_node, argv));
static_assert(offsetof(ovrn_exception, mutex) == 0 &&
              offsetof(ovrn_exception, mutex) < offsetof(ovrn_exception, handles) &&
              offsetof(ovrn_exception, handles) < offsetof(ovrn_exception, handle_cur) &&
              offsetof(ovrn_exception, handle_cur) < offsetof(ovrn_exception, table_owner));

constinit ovrn_exception g_exception = {
    PTHREAD_MUTEX_INITIALIZER,  // mutex
    {},                         // handles: five empty slots
    0,                          // handle_cur
    {0},                        // table_owner
    {0},                        // fatal_owner
    {0},                        // fatal_depth
    {fatal_stage::callbacks},   // stage
    {false},                    // alt_stack_given
    {},                         // alt_stack
};

pid_t self_tid() {
  return gettid();
}  // a system call: async-signal-safe

// ---------------------------------------------------------------------------
// Installation.

// The first backtrace loads the unwinder, which opens a library and
// allocates; done here, a handler that interrupted the allocator never has to.
void load_unwinder() {
  void *frame[1];
  backtrace(frame, 1);
}

// The stack a handler runs on when the thread's own stack is exhausted. One
// static stack serves one thread: the first that brings the layer up.
void give_alt_stack() {
  stack_t cur;
  if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE) == 0) return;
  if (g_exception.alt_stack_given.exchange(true)) return;
  stack_t ss = {};
  ss.ss_sp = g_exception.alt_stack;
  ss.ss_size = sizeof g_exception.alt_stack;
  if (sigaltstack(&ss, nullptr) != 0) g_exception.alt_stack_given.store(false);
}

// Stays installed after delivery, blocks only the signal being handled,
// restarts interrupted calls, and runs on the alternate stack where there is one.
void install(int signal_number) {
  struct sigaction sa = {};
  sa.sa_handler = vorn_exception_proc;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(signal_number, &sa, nullptr);  // a failed installation is not reported
}

// ---------------------------------------------------------------------------
// The table lock, owner recorded so a handler can tell it holds it already.

bool lock_table_for_run(pid_t self) {
  // The signal interrupted a registration on this thread: the slot it was
  // storing is whole or empty, and the lock will never be released.
  if (g_exception.table_owner.load(std::memory_order_relaxed) == self) return false;
  // On time-out the run goes on without the lock.
  if (!vorn::lock_within(g_exception.mutex, k_table_lock_wait_s)) return false;
  g_exception.table_owner.store(self, std::memory_order_relaxed);
  return true;
}

void unlock_table(bool taken) {
  if (!taken) return;
  g_exception.table_owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_exception.mutex);
}

// ---------------------------------------------------------------------------
// The fatal run. Everything from here to the exit may run in a handler that
// interrupted any code, the allocator and the logger included.

void watchdog_fire(int) {
  _exit(0);
}

// Arms the watchdog and lets this thread take what the run itself may raise.
void prepare_run() {
  struct sigaction sa = {};
  sa.sa_handler = watchdog_fire;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGALRM, &sa, nullptr);  // a system call
  // A fault while its signal is blocked would have the kernel kill the
  // process; unblocked, it re-enters the handler, which ends the run cleanly.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    if (s.fault) sigaddset(&set, s.number);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // sigprocmask for this thread
  alarm(k_watchdog_s);                          // async-signal-safe
}

// The registered callbacks in order; the first empty slot ends the run.
void run_callbacks() {
  for (const vorn_exception_handle_node &slot : g_exception.handles) {
    vorn_exception_cb *cb = slot.cb;
    if (cb == nullptr) return;
    // fclose would free the stream, and the allocator may be what failed:
    // the log's close runs as its handler-safe twin.
    if (cb == vorn_log_flush) {
      vorn::log_safe::flush();
    } else {
      cb(slot.argv);
    }
  }
}

// Another thread owns the run and ends the process; this one waits for that.
[[noreturn]] void park() {
  for (;;) pause();
}

// The owning thread entered again: a callback faulted, or another handled
// signal arrived. Nothing it waits for could ever come, so it waits for
// nothing: the trace, then the end; a further entry ends at once.
[[noreturn]] void reenter(int signal_type) {
  const int depth = g_exception.fatal_depth.fetch_add(1) + 1;
  if (depth > 2 || g_exception.stage.load() == fatal_stage::exiting) _exit(0);
  g_exception.stage.store(fatal_stage::trace);
  vorn_exception_trace(signal_type);
  g_exception.stage.store(fatal_stage::exiting);
  exit(0);
}

// ---------------------------------------------------------------------------
// The trace.

bool on_fatal_path() {
  return g_exception.fatal_owner.load() == self_tid();
}

// One line at the trace's level: on the fatal path through the log's
// handler-safe twin, otherwise through the normal write.
void put_line(bool fatal, const char *text, size_t len) {
  if (fatal) {
    vorn::log_safe::write(k_trace_level, text, len);
  } else {
    vorn_log_write(k_trace_level, "%s", text);
  }
}

// "################# trace_info_%d ##################", built without printf.
void put_marker(bool fatal, int signal_type) {
  char marker[64];
  char *p = vorn::text::put_text(marker, "################# trace_info_");
  p = vorn::text::put_int(p, signal_type, 1);
  p = vorn::text::put_text(p, " ##################");
  *p = '\0';
  put_line(fatal, marker, static_cast<size_t>(p - marker));
}

void close_log(bool fatal) {
  if (fatal) {
    vorn::log_safe::flush();
  } else {
    vorn_log_flush(nullptr);
  }
}

struct frame_text {
  bool ok;
  char *text;  // one line per frame, each ending in '\n'; mapped memory
  size_t len;
};

// The frame strings without the allocator: backtrace_symbols_fd writes the
// very lines backtrace_symbols would give into a memory file, which is mapped
// back whole, so a line of any length reaches the log as it is.
frame_text render_frames(void *const *buffer, int trace_id) {
  const int fd = memfd_create("vorn_trace", MFD_CLOEXEC);
  if (fd < 0) return {false, nullptr, 0};
  backtrace_symbols_fd(buffer, trace_id, fd);  // writes with write(2), no allocation
  const off_t size = lseek(fd, 0, SEEK_END);
  frame_text frames = {size == 0, nullptr, 0};
  if (size > 0) {
    void *map =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) frames = {true, static_cast<char *>(map), static_cast<size_t>(size)};
  }
  close(fd);
  return frames;
}

void put_frame_text(bool fatal, int signal_type, const frame_text &frames) {
  put_marker(fatal, signal_type);
  const char *line = frames.text;
  const char *const end = frames.text + frames.len;
  while (line < end) {
    const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (nl == nullptr) break;  // backtrace_symbols_fd ends every line; a torn tail is not a frame
    const size_t len = static_cast<size_t>(nl - line);
    char text[k_frame_text_cap];
    if (len + vorn::exception::k_frame_growth < sizeof text) {
      const size_t n = vorn::exception::frame_as_symbols(line, len, text);
      text[n] = '\0';
      put_line(fatal, text, n);
    } else {
      // Far past what one log line holds: refused as it stands, with the log's diagnostic.
      char *raw = const_cast<char *>(line);
      raw[len] = '\0';  // the mapping is private: the terminator stays in this process
      put_line(fatal, raw, len);
    }
    line = nl + 1;
  }
  put_marker(fatal, signal_type);
}

void put_frame_list(bool fatal, int signal_type, char *const *info, int trace_id) {
  put_marker(fatal, signal_type);
  for (int i = 0; i < trace_id; ++i) put_line(fatal, info[i], strlen(info[i]));
  put_marker(fatal, signal_type);
}

}  // namespace

extern "C" {

int vorn_exception_init(void) {
  load_unwinder();
  give_alt_stack();
  for (const vorn::exception::fatal_signal &s : vorn::exception::k_fatal_signals) {
    install(s.number);
  }
  vorn_log_write(1, "exception init success.");
  return 0;
}

void vorn_exception_handle_add(vorn_exception_cb *cb, void *argv) {
  const pid_t self = self_tid();
  // Only a callback inside a run on this thread finds itself the owner;
  // waiting for the lock would wait for ever, so the registration is dropped.
  if (g_exception.table_owner.load(std::memory_order_relaxed) == self) return;
  pthread_mutex_lock(&g_exception.mutex);
  g_exception.table_owner.store(self, std::memory_order_relaxed);
  if (g_exception.handle_cur < k_handle_num) {
    vorn_exception_handle_node &slot = g_exception.handles[g_exception.handle_cur];
    // argv before cb: a handler on this thread sees a whole slot or an empty one.
    slot.argv = argv;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.cb = cb;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++g_exception.handle_cur;
  }
  pthread_mutex_unlock(&g_exception.mutex);
  // Cleared after the unlock, and only if no other thread took over: a
  // signal inside the unlock still finds this thread named as the holder.
  pid_t expected = self;
  g_exception.table_owner.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

void vorn_exception_proc(int signal_type) {
  // exit runs the host's exit handlers next; they see the interrupted code's errno.
  const int saved_errno = errno;
  const pid_t self = self_tid();
  pid_t owner = 0;
  if (!g_exception.fatal_owner.compare_exchange_strong(owner, self)) {
    if (owner != self) park();
    reenter(signal_type);
  }
  g_exception.fatal_depth.fetch_add(1);
  prepare_run();
  const bool taken = lock_table_for_run(self);
  run_callbacks();
  g_exception.stage.store(fatal_stage::trace);
  vorn_exception_trace(signal_type);
  g_exception.stage.store(fatal_stage::exiting);
  unlock_table(taken);
  errno = saved_errno;
  exit(0);
}

// Not inlined, so that the first frame of every trace is this function's own.
__attribute__((noinline)) void vorn_exception_trace(int signal_type) {
  void *buffer[k_trace_depth];
  const int trace_id = backtrace(buffer, k_trace_depth);
  const bool fatal = on_fatal_path();
  const frame_text frames = render_frames(buffer, trace_id);
  if (frames.ok) {
    put_frame_text(fatal, signal_type, frames);
    if (frames.text != nullptr) munmap(frames.text, frames.len);
  } else {
    char **info = backtrace_symbols(buffer, trace_id);
    if (info == nullptr) return;  // no strings: nothing is written and the log stays open
    put_frame_list(fatal, signal_type, info, trace_id);
    if (!fatal) free(info);  // the fatal path leaves it: the allocator may be what broke
  }
  close_log(fatal);
}

}  // extern "C"
