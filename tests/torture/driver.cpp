#include "driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "checker.h"
#include "plan.h"

namespace torture {
namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto ready_within = std::chrono::seconds(20);  // start-up, writers and the lines before the signal
constexpr double bound_s = 5;          // from the first signal to the end of every process
constexpr double stuck_bound_s = 15;   // with a callback that never returns (cut after 10 s)

void write_file(const std::string &path, const std::string &text, int age_s) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const timespec now{std::time(nullptr) - age_s, 0};
  const timespec times[2] = {now, now};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// History already there: lines in the log's own grammar from a process long
// gone, each naming its file and number so the checker can find it again.
std::string prefill(const std::string &name, std::uint64_t bytes) {
  std::string out;
  for (unsigned n = 0;; ++n) {
    char line[256];
    const int len = std::snprintf(line, sizeof line, "2026-12-17 00:00:00 [pid:1][tid:1][INFO]: prefill %s %u %s\n",
                                  name.c_str(), n, std::string(120, 'p').c_str());
    if (out.size() + static_cast<std::size_t>(len) > bytes) return out;
    out.append(line, static_cast<std::size_t>(len));
  }
}

// Mounts made for scenarios stay in the job's own mount namespace; where one
// cannot be had (no CAP_SYS_ADMIN) a full disk scenario runs on the roomy one.
bool private_mounts() {
  static const bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return ok;
}

// A file system of 192 KiB: the history fits, a rotation or two more do not.
bool full_disk(const std::string &folder) {
  return private_mounts() && mount("torture", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=192k,mode=0755") == 0;
}

bool lay_out(const plan &p, const std::string &dir) {
  fs::create_directory(dir + "/log");
  const bool full = p.full_disk && full_disk(dir + "/log");
  const std::string log = dir + "/log/t.log";
  if (p.fifo) {
    mkfifo(log.c_str(), 0600);
    return false;
  }
  if (p.fill > 0) write_file(log, prefill("t.log", p.fill), 10);
  for (unsigned b = 0; b < p.backups; ++b) {
    const unsigned number = p.wrapped ? 197 + b : b;
    const std::string name = "t.log.bak" + std::to_string(number);
    write_file(dir + "/log/" + name, prefill(name, 2048), 400 - static_cast<int>(b) * 100);
  }
  return full;
}

[[noreturn]] void exec_host(const std::string &self, const scenario &s, const std::string &dir, int shm) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  const int out = open((dir + "/host.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  setenv("VORN_LOG", (dir + "/log/t.log").c_str(), 1);
  const std::string seed = seed_text(s), shm_text = std::to_string(shm);
  execl(self.c_str(), self.c_str(), "--host", seed.c_str(), dir.c_str(), shm_text.c_str(), nullptr);
  _exit(127);
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

void spin_us(clock_type::time_point from, unsigned us) {
  while (clock_type::now() - from < std::chrono::microseconds(us)) {
  }
}

struct run {
  const plan &p;
  std::string dir;
  shared_state *sh = nullptr;
  pid_t host = -1;
  int fifo = -1, fifo_copy = -1;
  observation o;

  void drain_fifo() {
    if (fifo < 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fifo, buf, sizeof buf);
      if (n <= 0) return;
      if (write(fifo_copy, buf, static_cast<std::size_t>(n)) != n) return;
    }
  }

  // Reaps whatever has ended; false once nothing of the scenario is left.
  bool reap() {
    drain_fifo();
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
      if (pid == 0) return true;
      if (pid < 0) return errno != ECHILD;
      o.ends[pid].status = status;
    }
  }

  bool host_ended() const { return o.ends.count(host) != 0; }

  // A process has ended once none of its threads runs: a zombie waits only
  // for its parent, and a first thread that has exited leaves the process
  // running as long as another thread does.
  static bool running(pid_t pid) {
    std::error_code ec;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      FILE *f = std::fopen((task.path().string() + "/stat").c_str(), "r");
      if (f == nullptr) continue;
      char state = 'Z';
      const int got = std::fscanf(f, "%*d (%*[^)]) %c", &state);
      std::fclose(f);
      if (got == 1 && state != 'Z' && state != 'X') return true;
    }
    return false;
  }

  void kill_all() {
    // Which are still there, judged before anything is killed.
    std::vector<pid_t> alive;
    if (!host_ended() && running(host)) alive.push_back(host);
    const int count = std::min<int>(sh->child_count.load(), static_cast<int>(max_children));
    for (int i = 0; i < count; ++i) {
      const pid_t pid = sh->children[i].pid.load();
      if (pid > 0 && o.ends.count(pid) == 0 && running(pid)) alive.push_back(pid);
    }
    kill(-host, SIGKILL);
    for (pid_t pid : alive) {
      o.ends[pid].killed = true;
      kill(pid, SIGKILL);
    }
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, __WALL);
      if (pid < 0) break;
      if (o.ends.count(pid) == 0 || !o.ends[pid].killed) o.ends[pid].status = status;
    }
    drain_fifo();
  }

  static std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  void send(int sig) {
    o.sent.push_back({sig, now_ns()});
    if (sig == SIGSTOP) {
      kill(host, SIGSTOP);
      usleep(20000);
      kill(host, SIGCONT);
      return;
    }
    kill(host, sig);
  }

  void send_first() {
    const int sig = p.signal;
    if (p.moved && rename((dir + "/log").c_str(), (dir + "/moved").c_str()) == 0) sh->moved = 1;
    for (std::size_t t = 0; t < max_threads; ++t) sh->before_signal[t] = sh->lines[t].load();
    sh->snapshot_taken = 1;
    sh->fault_now = 1;
    o.sent.push_back({sig, now_ns()});
    if (p.from == source::kill) kill(host, sig);
    if (p.from == source::tgkill) syscall(SYS_tgkill, host, sh->target_tid.load(), sig);
    if (p.from == source::group) kill(-host, sig);
  }

  // Until the host is at its signal: ready, and the first thread's lines
  // logged. False when it ended or hung before that.
  bool wait_for_signal_point(clock_type::time_point start) {
    for (;;) {
      const bool alive = reap() && !host_ended();
      const bool at_point = p.on_a_thread ? sh->fault_now.load() != 0
                                          : sh->ready.load() != 0 && sh->lines[0].load() >= p.fault_after;
      if (at_point) return true;
      if (!alive || clock_type::now() - start > ready_within) return false;
      if (!p.on_a_thread && sh->ready.load() != 0) {
        sched_yield();
      } else {
        usleep(p.on_a_thread ? 0 : 200);
      }
    }
  }
};

}  // namespace

verdict run_scenario(const std::string &self, const scenario &s, bool keep) {
  static const bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)reaper;
  const plan p = make_plan(s);
  char templ[] = "/tmp/vorn-torture-XXXXXX";
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-torture-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr && mkdtemp(templ) == nullptr) return {{"cannot make a scratch folder"}, {}};
  run r{p, name.data(), nullptr, -1, -1, -1, {}};
  r.o.full_disk = lay_out(p, r.dir);

  const int shm = memfd_create("torture-shared", 0);
  if (shm < 0 || ftruncate(shm, sizeof(shared_state)) != 0) return {{"cannot make the shared record"}, {}};
  void *m = mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, shm, 0);
  if (m == MAP_FAILED) return {{"cannot map the shared record"}, {}};
  r.sh = static_cast<shared_state *>(m);
  if (p.fifo) {
    r.fifo = open((r.dir + "/log/t.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    r.fifo_copy = open((r.dir + "/fifo.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }

  const auto start = clock_type::now();
  r.host = fork();
  if (r.host == 0) exec_host(self, s, r.dir, shm);
  setpgid(r.host, r.host);
  close(shm);

  r.o.p = &p;
  r.o.sh = r.sh;
  r.o.dir = r.dir;
  bool stuck = false;
  for (unsigned i = 0; i < p.callbacks; ++i) stuck = stuck || p.kinds[i] == callback_kind::stuck;
  r.o.bound_s = stuck ? stuck_bound_s : bound_s;

  r.o.signal_given = r.wait_for_signal_point(start);
  auto first = clock_type::now();
  if (r.o.signal_given) {
    if (!p.on_a_thread) r.send_first();
    first = clock_type::now();
    auto last = first;
    for (unsigned f = 0; f < p.followers; ++f) {
      spin_us(last, p.gap_us);
      last = clock_type::now();
      r.send(p.follower);
    }
    while (r.reap() && seconds_since(first) < r.o.bound_s) usleep(500);
  }
  r.kill_all();
  if (r.fifo >= 0) close(r.fifo);
  if (r.fifo_copy >= 0) close(r.fifo_copy);

  verdict v;
  v.broken = check(r.o);
  munmap(m, sizeof(shared_state));
  if (r.o.full_disk) {
    // The mount is seen only in this job's namespace: a kept folder gets a copy.
    std::error_code ec;
    if (keep && !v.broken.empty()) fs::copy(r.dir + "/log", r.dir + "/log-full-disk", fs::copy_options::recursive, ec);
    umount2((r.dir + "/log").c_str(), MNT_DETACH);
  }
  if (keep && !v.broken.empty()) {
    v.folder = r.dir;
  } else {
    std::error_code ec;
    fs::remove_all(r.dir, ec);
  }
  return v;
}

}  // namespace torture
