// The scenario's process: a host of the layer doing what its plan says,
// telling the driver through the shared record how far it got, and then
// taking its signal. Also the short processes it starts (writers, spawned
// children), which are this same program with another first argument.
#include "host.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#if VORN_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include "plan.h"
#include "vorn_exception.h"
#include "vorn_frame.h"
#include "vorn_log.h"

// Runs one scenario's host process. It maps the shared record, rebuilds the plan from the seed and
// starts the layer with vorn_frame_main. It then registers the callbacks and starts writers, the
// fork-before child and the logging and helper threads. Limits and the filter come next, and only
// then is ready set. After that it logs on slot 0 until the crashing thread takes its signal.
// Every returned line is counted in the shared record so the driver can compare the log against
// it. Writers and spawned children are this same program with another role argument, and all three
// roles begin with common_start.
extern char **environ;

namespace torture {
namespace {

// Kept global so the callbacks, the exit handler and the static destructor can reach the plan and
// the shared record, since they get no pointer to it.
struct host_state {
  plan p;
  shared_state *sh = nullptr;
  std::string self, dir, shm_arg;
  pthread_t threads[max_threads]{};
  // Filler for messages: common_start sets the first 1023 bytes to 'x' and leaves the last one
  // zero.
  char pad[1024]{};
};
host_state g;

void sleep_us(long us) {
  // Splits microseconds into seconds and nanoseconds, so 20000 gives {0, 20000000}; on EINTR the
  // loop sleeps again for the time that remained.
  timespec t{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void idle() {
  for (;;) pause();
}

void add_child(child_kind kind, int lines) {
  // The fetch_add claims an index even past max_children, so child_count can exceed 512 while only
  // the first 512 records are filled.
  const int i = g.sh->child_count.fetch_add(1);
  if (i >= static_cast<int>(max_children)) return;
  g.sh->children[i].kind = kind;
  g.sh->children[i].lines = lines;
  g.sh->children[i].pid = getpid();
}

void snapshot() {
  for (std::size_t t = 0; t < max_threads; ++t) g.sh->before_signal[t] = g.sh->lines[t].load();
  // Set after the copies, with sequentially consistent atomics, so a reader that sees it set also
  // sees the copied counts.
  g.sh->snapshot_taken = 1;
}

void log_line(unsigned slot, std::uint64_t n) {
  const unsigned len = message_length(g.p.s, n);
  char head[40];
  // The head counts toward the message length: for len 40 and head "w1 5 " (h = 5), 35 pad bytes
  // follow.
  const int h = std::snprintf(head, sizeof head, "w%u %llu ", slot, static_cast<unsigned long long>(n));
  vorn_log_write(1, "%s%.*s", head, static_cast<int>(len) - h, g.pad);
  // 64 is the upper bound plan.h gives for the layer's prefix. lines is raised only after the
  // write call has returned.
  g.sh->bytes[slot] += len + 64;
  g.sh->lines[slot] = n + 1;
}

// Registered by forked children, so that registration from inside a child is exercised.
void nothing_callback(void *) {}

// A child of a fork during the run: it registers, logs and leaves, as a
// pre-fork server's worker would.
[[noreturn]] void forked_child(child_kind kind) {
  add_child(kind, 0);
  vorn_exception_handle_add(nothing_callback, nullptr);
  vorn_log_write(1, "forked %d", static_cast<int>(getpid()));
  vorn_log_flush(vorn_log_get());
  _exit(0);
}

pid_t spawn_self(const char *role, const std::string &arg) {
  pid_t pid = -1;
  const std::string shm = g.shm_arg;
  // Arguments are self, role, one value and the shared record's descriptor number, matching the
  // argc checks in main. A failed spawn gives -1, which callers ignore.
  char *argv[] = {const_cast<char *>(g.self.c_str()), const_cast<char *>(role), const_cast<char *>(arg.c_str()),
                  const_cast<char *>(shm.c_str()), nullptr};
  if (posix_spawn(&pid, g.self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

void callback(void *arg) {
  const auto i = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
  // A child forked before the signal has the host's callbacks too; its own
  // crash (the signal sent to the group) runs them in the child.
  if (getpid() != g.sh->host_pid.load()) return;
  // The sequence starts order at 1, so an order of 0 means the callback never ran.
  g.sh->callback_runs[i] += 1;
  g.sh->callback_order[i] = g.sh->callback_seq.fetch_add(1) + 1;
  g.sh->callback_ns[i] = monotonic_ns();
  // The last callback gets the drawn kind, and the kinds below exercise faults, forks, thread
  // exits, throws and hangs inside the crash path.
  switch (g.p.kinds[i]) {
    case callback_kind::quick:
      return;
    case callback_kind::logging:
      vorn_log_write(3, "callback %u", i);
      return;
    case callback_kind::slow:
      g.sh->callback_started = 1;
      sleep_us(20000);
      return;
    case callback_kind::faulting:
      *static_cast<volatile int *>(nullptr) = 2;
      return;
    case callback_kind::forking:
      // The forked child registers, logs and faults, while the parent returns and lets the crash
      // go on.
      if (fork() == 0) {
        add_child(child_callback, 0);
        vorn_log_write(1, "callback child %d", static_cast<int>(getpid()));
        *static_cast<volatile int *>(nullptr) = 3;
      }
      return;
    case callback_kind::exiting:
      pthread_exit(nullptr);
    case callback_kind::throwing:
      throw 1;
    case callback_kind::stuck:
      idle();
  }
}

void deep(int depth) {
  // Volatile keeps each 4 KiB block on the stack, and the write after the recursive call keeps
  // every frame alive until the deepest call returns.
  volatile char block[4096];
  block[0] = static_cast<char>(depth);
  if (depth > 0) deep(depth - 1);
  block[1] = block[0];
}

void exit_handler() {
  switch (g.p.at_exit) {
    case exit_kind::none:
      return;
    case exit_kind::logging:
      vorn_log_write(1, "exit handler");
      return;
    case exit_kind::slow:
      sleep_us(30000);
      return;
    case exit_kind::faulting:
      *static_cast<volatile int *>(nullptr) = 4;
      return;
    case exit_kind::deep_stack:
      deep(25);  // about 100 KiB
      return;
    // Blocks every signal in the thread running the exit handlers before it sleeps.
    case exit_kind::signals_blocked: {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      sleep_us(10000);
      return;
    }
  }
}

// A static destructor that logs, run at every exit like any host's.
struct logs_at_exit {
  ~logs_at_exit() {
    // Logs only in a process whose common_start mapped the shared record.
    if (g.sh != nullptr) vorn_log_write(1, "static destructor");
  }
};
logs_at_exit at_exit_object;

void move_folder() {
  if (!g.p.moved) return;
  // moved is set only when the rename succeeded.
  if (rename((g.dir + "/log").c_str(), (g.dir + "/moved").c_str()) == 0) g.sh->moved = 1;
}

// The crashing thread's last act: what the scenario's signal and source say.
void take_signal() {
  const int sig = g.p.signal;
  char *bus = nullptr;
  if (sig == SIGBUS && g.p.from == source::fault) {
    // Maps a page of a memory file and then truncates the file to zero, so a read of the mapping
    // lies past the end of the file and raises SIGBUS. If any step fails, bus stays null and no
    // read happens.
    const int fd = memfd_create("torture-bus", 0);
    if (fd >= 0 && ftruncate(fd, 4096) == 0) {
      void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED && ftruncate(fd, 0) == 0) bus = static_cast<char *>(m);
    }
  }
  int pipe_fds[2] = {-1, -1};
  // The read end is closed so that the write below raises SIGPIPE.
  if (sig == SIGPIPE && pipe(pipe_fds) == 0) close(pipe_fds[0]);
  // write is a cancellation point: a pending cancellation would act before
  // the SIGPIPE, which is another scenario.
  if (g.p.cancel_pending && sig != SIGPIPE) pthread_cancel(pthread_self());
  // The folder move, snapshot and tid come before fault_now, because the forker thread starts once
  // it sees fault_now set.
  move_folder();
  snapshot();
  g.sh->crash_tid = static_cast<int>(syscall(SYS_gettid));
  g.sh->fault_now = 1;
  if (g.p.from == source::raised) {
    // The signal goes to this thread alone. The return lets the loop carry on logging, as a host
    // does after a handled signal.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
    return;
  }
  switch (sig) {
    case SIGSEGV:
      *static_cast<volatile int *>(nullptr) = 1;
      break;
    case SIGBUS:
      if (bus != nullptr) (void)*static_cast<volatile char *>(bus);
      break;
    case SIGILL:
      __builtin_trap();
    case SIGFPE: {
      volatile int zero = 0;
      // Volatile keeps the integer division by zero from being folded away at compile time.
      volatile int x = 1 / zero;
      (void)x;
      break;
    }
    case SIGTRAP:
      __asm__ volatile("int3");
      break;
    case SIGABRT:
      abort();
    case SIGPIPE:
      if (write(pipe_fds[1], "x", 1) < 0) break;
      break;
    default:
      break;
  }
}

void log_loop(unsigned slot) {
  const bool crashes = g.p.on_a_thread && slot == g.p.crash_slot;
  // full means no pause, 10us means 10 µs between lines, and anything else means 1 ms.
  const long pause_us = g.p.s.is(d_rate, "full") ? 0 : g.p.s.is(d_rate, "10us") ? 10 : 1000;
  for (std::uint64_t n = 0; n < g.p.cap[slot]; ++n) {
    if (crashes && n == g.p.fault_after) {
      try {
        take_signal();
      } catch (...) {
        // A throw out of a callback lands in the host's own handler; the
        // host carries on, as a real one would.
        vorn_log_write(3, "caught a throw out of the crash");
      }
    }
    log_line(slot, n);
    if (pause_us > 0) sleep_us(pause_us);
  }
  // A thread that reached its cap waits for the signal to end the process.
  idle();
}

void *thread_main(void *arg) {
  log_loop(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg)));
  return nullptr;
}

// Forks (or spawns) as fast as it can once the signal is near, so that some
// children start while the run goes on.
void *forker_main(void *) {
  while (g.sh->fault_now.load() == 0) sleep_us(50);
  // Makes 100 forks or spawns, 100 µs apart, starting once the crash is imminent.
  for (int i = 0; i < 100; ++i) {
    if (g.p.spawn_during) {
      spawn_self("--child", "0");
    } else {
      const pid_t pid = fork();
      if (pid == 0) forked_child(child_during);
    }
    sleep_us(100);
  }
  return nullptr;
}

void *canceller_main(void *) {
  while (g.sh->callback_started.load() == 0) sleep_us(20);
  // The slow callback sleeps in nanosleep, which is a cancellation point, so the cancellation
  // lands while the crash path is running.
  pthread_cancel(g.threads[g.p.crash_slot]);
  return nullptr;
}

void start_writers() {
  for (unsigned w = 0; w < g.p.writers; ++w) spawn_self("--writer", std::to_string(w));
  // Waits at most about 3 s (3000 × 1 ms) for the writers, then lets them go whether or not all
  // are ready.
  for (int i = 0; i < 3000 && g.sh->writers_ready.load() < static_cast<int>(g.p.writers); ++i) sleep_us(1000);
  g.sh->writers_go = 1;
}

void fork_before() {
  if (!g.p.fork_before) return;
  if (fork() != 0) return;
  add_child(child_before, 0);
  // This child's own record index, since add_child has just taken the last one.
  const int me = g.sh->child_count.load() - 1;
  for (int n = 0; n < 20; ++n) {
    vorn_log_write(1, "child %d %d", static_cast<int>(getpid()), n);
    if (me < static_cast<int>(max_children)) g.sh->children[me].lines = n + 1;
  }
  vorn_log_flush(vorn_log_get());
  _exit(0);
}

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

void set_limit() {
  const scenario &s = g.p.s;
  if (s.is(d_rlimit, "NOFILE")) {
    // The limit leaves room for only three more descriptors than are open now.
    const rlim_t n = static_cast<rlim_t>(open_descriptors() + 3);
    const rlimit r{n, n};
    setrlimit(RLIMIT_NOFILE, &r);
  } else if (s.is(d_rlimit, "SIGPENDING")) {
    const rlimit r{0, 0};
    setrlimit(RLIMIT_SIGPENDING, &r);
  } else if (s.is(d_rlimit, "AS")) {
    unsigned long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // Sets the limit to the current size plus 32 MiB: 5000 pages of 4096 bytes gives 20480000 +
    // 33554432 bytes.
    const rlim_t n = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
    const rlimit r{n, n};
    setrlimit(RLIMIT_AS, &r);
  } else if (s.is(d_rlimit, "NPROC")) {
    const rlimit r{0, 0};
    setrlimit(RLIMIT_NPROC, &r);
  }
}

void set_filter() {
#if VORN_HAVE_SECCOMP
  const scenario &s = g.p.s;
  if (s.is(d_seccomp, "none")) return;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return;
  // TSYNC puts the filter on every thread, which is why set_filter runs after the threads are
  // created.
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  if (s.is(d_seccomp, "timer_create-refused")) {
    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(timer_create), 0);
  } else {
    // SCMP_ACT_TRAP raises SIGSYS on clone and clone3, and make_plan turns off fork-during and
    // spawn-during for this choice.
    seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(clone), 0);
    seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(clone3), 0);
  }
  if (seccomp_load(ctx) != 0) std::fprintf(stderr, "torture: seccomp_load failed\n");
  seccomp_release(ctx);
#endif
}

shared_state *map_shared(const char *fd_text) {
  const int fd = std::atoi(fd_text);
  void *m = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return m == MAP_FAILED ? nullptr : static_cast<shared_state *>(m);
}

bool common_start(const char *self, const char *seed_text, const char *shm_text) {
  // Writers and children pass seed "0", because they use the plan only for its pad and length
  // choices.
  g.sh = map_shared(shm_text);
  if (g.sh == nullptr) return false;
  g.self = self;
  g.shm_arg = shm_text;
  g.p = make_plan(draw(seed_text));
  std::memset(g.pad, 'x', sizeof g.pad - 1);
  return true;
}

}  // namespace

int host_main(const char *self, const char *seed, const char *dir, const char *shm) {
  // Return code 90 means the shared record could not be mapped, and 91 means the layer's start-up
  // failed.
  if (!common_start(self, seed, shm)) return 90;
  g.dir = dir;
  g.sh->host_pid = getpid();
  // atexit runs handlers in reverse order of registration. The logging handler is registered
  // before the layer starts and the others after it, so it runs after any handler the start-up
  // registers, and the others run before them.
  if (g.p.at_exit == exit_kind::logging) atexit(exit_handler);
  if (vorn_frame_main() != 0) {
    std::fprintf(stderr, "torture: vorn_frame_main failed\n");
    return 91;
  }
  if (g.p.at_exit != exit_kind::logging && g.p.at_exit != exit_kind::none) atexit(exit_handler);
  for (unsigned i = 0; i < g.p.callbacks; ++i)
    vorn_exception_handle_add(callback, reinterpret_cast<void *>(static_cast<std::uintptr_t>(i)));
  start_writers();
  fork_before();
  // The first thread is slot 0 and the thread that tgkill aims at.
  g.threads[0] = pthread_self();
  g.sh->target_tid = static_cast<int>(syscall(SYS_gettid));
  for (unsigned t = 1; t <= g.p.threads; ++t)
    pthread_create(&g.threads[t], nullptr, thread_main, reinterpret_cast<void *>(static_cast<std::uintptr_t>(t)));
  pthread_t helper;
  if (g.p.fork_during || g.p.spawn_during) pthread_create(&helper, nullptr, forker_main, nullptr);
  if (g.p.cancel_in_flight) pthread_create(&helper, nullptr, canceller_main, nullptr);
  set_limit();
  set_filter();
  // Set last, so the driver sends no signal before the limits and the filter are in place.
  g.sh->ready = 1;
  log_loop(0);
  return 0;
}

int writer_main(const char *self, const char *slot_text, const char *shm) {
  if (!common_start(self, "0", shm)) return 90;
  if (vorn_frame_main() != 0) return 91;
  add_child(child_writer, 0);
  const int me = g.sh->child_count.load() - 1;
  g.sh->writers_ready += 1;
  // Waits at most about 5 s for the host's go, then writes its lines regardless.
  for (int i = 0; i < 5000 && g.sh->writers_go.load() == 0; ++i) sleep_us(1000);
  for (std::size_t n = 0; n < writer_lines; ++n) {
    vorn_log_write(1, "writer %zu %s %.*s", n, slot_text, 200, g.pad);
    // Counts only returned calls, and only when this writer's index fits in the records.
    if (me < static_cast<int>(max_children)) g.sh->children[me].lines = static_cast<int>(n + 1);
  }
  return 0;
}

int child_main(const char *self, const char *shm) {
  if (!common_start(self, "0", shm)) return 90;
  if (vorn_frame_main() != 0) return 91;
  forked_child(child_spawned);
}

}  // namespace torture
