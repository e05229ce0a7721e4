// What the preload library costs a program that never crashes: the wall
// time of a process start (fork, exec, the loader, the constructor, exit)
// with and without it, side by side, and the time a thread's start and end
// take with and without the alternate stack it gives every thread. Run by
// scripts/bench_preload.sh, never by the tests.
//
//   preload_start_bench LIBRARY [STARTS [PROGRAM [FLOOR]]]   start-up, then threads
// FLOOR, a library that does nothing, is timed in the same rounds: what it
// adds is the loader's part of any preload.
//   preload_start_bench --run VORN_RUN [STARTS [PROGRAM]]   vorn-run's own start-up
//   preload_start_bench --threads N                  (itself, as the child)
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int k_default_starts = 1000;
constexpr int k_thread_rounds = 2000;
// Each row's goal: extra median start-up wall time per process.
constexpr double k_start_goal_ms = 0.3;
// vorn-run's goal: what it adds to a program that does not crash.
constexpr double k_run_goal_ms = 2.0;

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1))];
}

// The CPU times the kernel reports are in clock ticks' steps for a process
// this short: their mean over many starts is what says something.
double mean(const std::vector<double> &v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// The environment with the library and a log set, or without either.
std::vector<std::string> environment(const std::string &library, const std::string &log) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "VORN_LOG=", 9) != 0) env.push_back(*e);
  }
  if (!library.empty()) {
    env.push_back("LD_PRELOAD=" + library);
    env.push_back("VORN_LOG=" + log);
  }
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (std::string &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

double cpu_ms(const rusage &r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// One start to its end: the wall time, and the child's CPU time (user and
// system), which a loaded machine disturbs far less. Its output and its
// standard error (vorn-run names its log there) go nowhere.
struct start_cost {
  double wall_ms;
  double cpu_ms;
};

start_cost one_start(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char *> a = pointers(argv), e = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const double start = now_ms();
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) {
    fprintf(stderr, "cannot start %s\n", a[0]);
    exit(1);
  }
  int status = 0;
  rusage usage = {};
  wait4(pid, &status, 0, &usage);
  const double took = now_ms() - start;
  posix_spawn_file_actions_destroy(&actions);
  return {took, cpu_ms(usage)};
}

// One side of a paired measurement: its starts' wall and CPU times.
struct timed_side {
  const char *name;
  const std::vector<double> &wall;
  const std::vector<double> &cpu;
};

// Both sides' figures, and what the second adds to the first against the goal.
void print_pair(const timed_side &base, const timed_side &other, double goal_ms) {
  for (const timed_side *side : {&base, &other}) {
    printf("  %-10s wall median %.3f  p90 %.3f  cpu mean %.3f\n", side->name, median(side->wall),
           quantile(side->wall, 0.9), mean(side->cpu));
  }
  const double extra = median(other.wall) - median(base.wall);
  printf("  extra wall median per start %.3f ms (goal at most %.1f ms): %s; extra cpu %.3f ms\n",
         extra, goal_ms, extra <= goal_ms ? "met" : "missed", mean(other.cpu) - mean(base.cpu));
}

void start_up(const std::string &library, int starts, const std::string &program,
              const std::string &floor) {
  char folder[] = "/tmp/vorn-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) exit(1);
  const std::string log = std::string(folder) + "/vorn.log";
  std::vector<double> plain, preloaded, plain_cpu, preloaded_cpu, floor_wall, floor_cpu;
  // Side by side: each round runs all, in turn, so a change in the
  // machine's load falls on all alike.
  for (int i = 0; i < starts; ++i) {
    const start_cost a = one_start({program}, environment("", ""));
    const start_cost b = one_start({program}, environment(library, log));
    plain.push_back(a.wall_ms);
    plain_cpu.push_back(a.cpu_ms);
    preloaded.push_back(b.wall_ms);
    preloaded_cpu.push_back(b.cpu_ms);
    if (floor.empty()) continue;
    const start_cost c = one_start({program}, environment(floor, log));
    floor_wall.push_back(c.wall_ms);
    floor_cpu.push_back(c.cpu_ms);
  }
  printf("start-up of %s, %d starts each, ms:\n", program.c_str(), starts);
  print_pair({"plain", plain, plain_cpu}, {"preloaded", preloaded, preloaded_cpu}, k_start_goal_ms);
  if (!floor.empty()) {
    printf("  a library that does nothing: wall median %.3f (extra %.3f)  cpu mean %.3f (extra "
           "%.3f)\n",
           median(floor_wall), median(floor_wall) - median(plain), mean(floor_cpu),
           mean(floor_cpu) - mean(plain_cpu));
  }
  printf("  log written by the starts: %s\n", access(log.c_str(), F_OK) == 0 ? "yes" : "none");
  rmdir(folder);
}

// vorn-run around the program against the program alone, in turn; without
// --log, as a user runs it (its fresh folders made in one of the bench's,
// which must be empty after: a run without a crash leaves none).
void run_start_up(const std::string &vorn_run, int starts, const std::string &program) {
  char folder[] = "/tmp/vorn-bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) exit(1);
  std::vector<std::string> env = environment("", "");
  env.push_back(std::string("TMPDIR=") + folder);
  std::vector<double> plain, wrapped, plain_cpu, wrapped_cpu;
  for (int i = 0; i < starts; ++i) {
    const start_cost a = one_start({program}, env);
    const start_cost b = one_start({vorn_run, program}, env);
    plain.push_back(a.wall_ms);
    plain_cpu.push_back(a.cpu_ms);
    wrapped.push_back(b.wall_ms);
    wrapped_cpu.push_back(b.cpu_ms);
  }
  printf("vorn-run %s, %d starts each, ms:\n", program.c_str(), starts);
  print_pair({"plain", plain, plain_cpu}, {"vorn-run", wrapped, wrapped_cpu}, k_run_goal_ms);
  printf("  folders left behind: %s\n", rmdir(folder) == 0 ? "none" : "some");
}

void *nothing(void *) {
  return nullptr;
}

// In the child: starts and joins threads one at a time, prints the median
// microseconds of one start-to-join.
// (wall), and the mean CPU microseconds of the process per thread.
int threads_child(int rounds) {
  std::vector<double> took;
  rusage before = {}, after = {};
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < rounds; ++i) {
    const double start = now_ms();
    pthread_t t;
    if (pthread_create(&t, nullptr, nothing, nullptr) != 0) return 1;
    pthread_join(t, nullptr);
    took.push_back((now_ms() - start) * 1e3);
  }
  getrusage(RUSAGE_SELF, &after);
  printf("%.2f %.2f\n", median(took), (cpu_ms(after) - cpu_ms(before)) * 1e3 / rounds);
  return 0;
}

struct thread_cost {
  double wall_us;
  double cpu_us;
};

thread_cost thread_cost_us(const std::string &self, const std::string &library) {
  std::vector<std::string> argv = {self, "--threads", std::to_string(k_thread_rounds)};
  std::vector<std::string> env = environment(library, "/tmp/vorn-bench-unused.log");
  std::vector<char *> a = pointers(argv), e = pointers(env);
  int fds[2];
  if (pipe(fds) != 0) exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) exit(1);
  close(fds[1]);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  thread_cost cost = {-1, -1};
  if (n > 0) sscanf(buf, "%lf %lf", &cost.wall_us, &cost.cpu_us);
  return cost;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "--threads") == 0) return threads_child(atoi(argv[2]));
  if (argc >= 3 && strcmp(argv[1], "--run") == 0) {
    run_start_up(argv[2], argc > 3 ? atoi(argv[3]) : k_default_starts,
                 argc > 4 ? argv[4] : "/bin/true");
    return 0;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY [STARTS [PROGRAM [FLOOR]]]\n", argv[0]);
    return 2;
  }
  const std::string library = argv[1];
  const int starts = argc > 2 ? atoi(argv[2]) : k_default_starts;
  const std::string program = argc > 3 ? argv[3] : "/bin/true";
  start_up(library, starts, program, argc > 4 ? argv[4] : "");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const thread_cost plain = thread_cost_us(self, "");
  const thread_cost preloaded = thread_cost_us(self, library);
  printf("a thread's start and join, %d threads, us: wall median plain %.2f, preloaded %.2f, "
         "extra %.2f; cpu per thread plain %.2f, preloaded %.2f, extra %.2f\n",
         k_thread_rounds, plain.wall_us, preloaded.wall_us, preloaded.wall_us - plain.wall_us,
         plain.cpu_us, preloaded.cpu_us, preloaded.cpu_us - plain.cpu_us);
  return 0;
}
