// Runs every logger at 1, 2 and 8 threads, each run in a fresh process and a
// fresh folder, checks what each run wrote, and prints one table with the
// ratios to the two anchors and the targets.
//
//   vorn_log_bench [--smoke] [--lines N] [--latency-lines N] [--reps N] [--svg FILE]
//   vorn_log_bench --run SUBJECT THREADS LINES LATENCY_LINES DIR   (one run)
#include "log_bench.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char **environ;

namespace {

using namespace bench;

constexpr std::array<unsigned, 3> thread_counts = {1, 2, 8};

struct options {
  bool smoke = false;
  unsigned lines = 120000;         // timed as a whole, split over the threads
  unsigned latency_lines = 40000;  // each call timed
  unsigned reps = 5;
  std::string svg;  // where the chart goes; none when empty
};

struct row {
  const subject *s;
  unsigned threads;
  std::vector<run_result> runs;
};

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string make_run_dir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-log-bench-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "";
}

std::string read_fd(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Spawns this program with --run and returns what it printed; fills pid.
std::string spawn_run(const std::vector<std::string> &args, pid_t &pid, int &status) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out = rc == 0 ? read_fd(fds[0]) : "";
  close(fds[0]);
  status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  return out;
}

// One run of one logger in a fresh process and folder; an empty string when
// it ran and its files passed the check.
std::string one_run(const subject &s, unsigned threads, const options &o, run_result &result) {
  std::string dir = make_run_dir();
  if (dir.empty()) return "cannot make a temporary folder";
  std::vector<std::string> args = {self_path(),
                                   "--run",
                                   s.name,
                                   std::to_string(threads),
                                   std::to_string(o.lines),
                                   std::to_string(o.latency_lines),
                                   dir};
  pid_t pid = 0;
  int status = 0;
  std::time_t earliest = std::time(nullptr);
  std::string out = spawn_run(args, pid, status);
  // time() reads the kernel's coarse clock, which lags the precise one a
  // logger may stamp with (spdlog does) by up to a tick: a line stamped in
  // the next second is still inside the run.
  std::time_t latest = std::time(nullptr) + 1;
  std::string error;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    error = "the run did not finish cleanly";
  else if (!parse_result(out, result))
    error = "the run printed no result";
  else
    error = check_output(
        s, dir, {pid, threads, o.lines / threads + o.latency_lines / threads, earliest, latest});
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return error;
}

run_result median(std::vector<run_result> runs) {
  auto middle = [&](std::uint64_t run_result::*field) {
    std::vector<std::uint64_t> v;
    for (const run_result &r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {middle(&run_result::elapsed_ns), middle(&run_result::p50_ns), middle(&run_result::p99_ns),
          middle(&run_result::p999_ns), middle(&run_result::clock_ns)};
}

double lines_per_s(const options &o, std::uint64_t ns) {
  return static_cast<double>(o.lines) * 1e9 / static_cast<double>(ns);
}

double ns_per_line(const options &o, std::uint64_t ns) {
  return static_cast<double>(ns) / static_cast<double>(o.lines);
}

const row *find_row(const std::vector<row> &rows, const char *name, unsigned threads) {
  for (const row &r : rows)
    if (r.threads == threads && std::strcmp(r.s->name, name) == 0 && !r.runs.empty()) return &r;
  return nullptr;
}

double throughput(const options &o, const row *r) {
  return r ? lines_per_s(o, median(r->runs).elapsed_ns) : 0;
}

std::string ratio_text(double x) {
  if (x <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", x);
  return buf;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

void print_rows(const options &o, const std::vector<row> &rows) {
  std::printf("%-7s %-16s %9s %8s %17s %7s %7s %7s %10s %9s\n", "threads", "logger", "lines/s",
              "ns/line", "(min - max)", "p50", "p99", "p99.9", "x spdlog", "x ceiling");
  for (const row &r : rows) {
    if (r.runs.empty()) continue;
    run_result m = median(r.runs);
    auto [lo, hi] = std::minmax_element(
        r.runs.begin(), r.runs.end(),
        [](const run_result &a, const run_result &b) { return a.elapsed_ns < b.elapsed_ns; });
    double mine = lines_per_s(o, m.elapsed_ns);
    double basic = throughput(o, find_row(rows, "spdlog basic", r.threads));
    double ceiling = throughput(o, find_row(rows, "ceiling", r.threads));
    char range[40];
    std::snprintf(range, sizeof range, "(%.0f - %.0f)", ns_per_line(o, lo->elapsed_ns),
                  ns_per_line(o, hi->elapsed_ns));
    std::printf(
        "%-7u %-16s %8.2fM %8.0f %17s %7llu %7llu %7llu %10s %9s\n", r.threads, r.s->name,
        mine / 1e6, ns_per_line(o, m.elapsed_ns), range, static_cast<unsigned long long>(m.p50_ns),
        static_cast<unsigned long long>(m.p99_ns), static_cast<unsigned long long>(m.p999_ns),
        ratio_text(basic > 0 ? mine / basic : 0).c_str(),
        ratio_text(ceiling > 0 ? mine / ceiling : 0).c_str());
  }
}

// A goal on a ratio of vorn_log_write's figure to an anchor's: at least the
// goal for throughput, at most the goal for latency.
enum class bound { at_least, at_most };

void print_target(const char *what, double value, bound b, double goal, bool judged) {
  const bool met = b == bound::at_least ? value >= goal : value <= goal;
  const char *verdict = value <= 0 ? "n/a" : !judged ? "not judged" : met ? "met" : "MISSED";
  std::printf("  %-58s %8s  (goal %s %.2fx)  %s\n", what, ratio_text(value).c_str(),
              b == bound::at_least ? "at least" : "at most", goal, verdict);
}

std::uint64_t p999(const row *r) {
  return r ? median(r->runs).p999_ns : 0;
}

void print_targets(const options &o, const std::vector<row> &rows) {
  const row *vorn1 = find_row(rows, "vorn_log_write", 1);
  const row *vorn8 = find_row(rows, "vorn_log_write", 8);
  const row *ceiling8 = find_row(rows, "ceiling", 8);
  double v1 = throughput(o, vorn1);
  double v8 = throughput(o, vorn8);
  double b1 = throughput(o, find_row(rows, "spdlog basic", 1));
  double b8 = throughput(o, find_row(rows, "spdlog basic", 8));
  double c1 = throughput(o, find_row(rows, "ceiling", 1));
  double c8 = throughput(o, ceiling8);
  auto over = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0; };
  const bool judged = !o.smoke;
  std::printf("\ntargets (vorn_log_write's figure as a multiple of the anchor's)\n");
  print_target("1 thread:  throughput at least 3x spdlog basic", over(v1, b1), bound::at_least, 3.0,
               judged);
  print_target("1 thread:  throughput at least 0.75x the ceiling", over(v1, c1), bound::at_least,
               0.75, judged);
  print_target("8 threads: throughput at least 2x spdlog basic", over(v8, b8), bound::at_least, 2.0,
               judged);
  // Eight threads sharing one lock can never scale as one thread does; the
  // ceiling, a bare copy under a mutex, shows how far they can.
  print_target("8 threads: scales at least 0.75x as well as the ceiling",
               over(over(v8, v1), over(c8, c1)), bound::at_least, 0.75, judged);
  print_target("8 threads: aggregate at least 0.65x the ceiling's", over(v8, c8), bound::at_least,
               0.65, judged);
  print_target("8 threads: p99.9 latency at most 2x the ceiling's",
               over(static_cast<double>(p999(vorn8)), static_cast<double>(p999(ceiling8))),
               bound::at_most, 2.0, judged);
}

// The chart of the rows, in lines/s, written to path.
bool write_chart(const options &o, const std::vector<row> &rows, const std::string &path) {
  std::vector<chart_series> series;
  for (const subject &s : subjects()) {
    chart_series line{s.name, std::strcmp(s.name, "ceiling") == 0, {}};
    for (unsigned threads : thread_counts) {
      const row *r = find_row(rows, s.name, threads);
      if (!r) continue;
      auto [lo, hi] = std::minmax_element(
          r->runs.begin(), r->runs.end(),
          [](const run_result &a, const run_result &b) { return a.elapsed_ns < b.elapsed_ns; });
      line.points.push_back({threads, throughput(o, r), lines_per_s(o, hi->elapsed_ns),
                             lines_per_s(o, lo->elapsed_ns)});
    }
    if (!line.points.empty()) series.push_back(line);
  }
  char note[256];
  std::snprintf(note, sizeof note,
                "%u lines per run, median of %u runs; bars from the slowest run to the fastest%s\n"
                "%ld CPUs, %s",
                o.lines, o.reps, o.smoke ? " (a smoke run: its figures mean nothing)" : "",
                sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
  std::ofstream out(path);
  out << chart_svg(series, "Log lines per second by thread count", note);
  return static_cast<bool>(out.flush());
}

bool parse_count(const char *text, unsigned &out) {
  char *end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (!text[0] || *end || v == 0 || v > 100000000) return false;
  out = static_cast<unsigned>(v);
  return true;
}

bool parse_options(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--smoke") {
      o.smoke = true;
      o.lines = 4000;
      o.latency_lines = 1000;
      o.reps = 1;
    } else if (a == "--lines" && has_value) {
      if (!parse_count(argv[++i], o.lines)) return false;
    } else if (a == "--latency-lines" && has_value) {
      if (!parse_count(argv[++i], o.latency_lines)) return false;
    } else if (a == "--reps" && has_value) {
      if (!parse_count(argv[++i], o.reps)) return false;
    } else if (a == "--svg" && has_value) {
      o.svg = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

int child_main(int argc, char **argv) {
  unsigned threads = 0, lines = 0, latency = 0;
  const subject *s = argc == 7 ? find_subject(argv[2]) : nullptr;
  if (!s || !parse_count(argv[3], threads) || !parse_count(argv[4], lines) ||
      !parse_count(argv[5], latency)) {
    std::fprintf(stderr, "vorn_log_bench: bad --run arguments\n");
    return 2;
  }
  return run_child(*s, threads, lines, latency, argv[6]);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--run") == 0) return child_main(argc, argv);
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: vorn_log_bench [--smoke] [--lines N] [--latency-lines N] "
                 "[--reps N] [--svg FILE]\n");
    return 2;
  }
  std::vector<row> rows;
  for (unsigned threads : thread_counts)
    for (const subject &s : subjects()) rows.push_back({&s, threads, {}});
  int failures = 0;
  // Repetitions outermost, so that drift of the machine spreads over all rows.
  for (unsigned rep = 0; rep < o.reps; ++rep) {
    for (row &r : rows) {
      run_result result;
      std::string error = one_run(*r.s, r.threads, o, result);
      if (error.empty()) {
        r.runs.push_back(result);
        continue;
      }
      ++failures;
      std::fprintf(stderr, "FAILED %s, %u threads: %s\n", r.s->name, r.threads, error.c_str());
    }
  }
  std::printf(
      "log benchmark: %u lines timed as a whole + %u calls timed one by "
      "one per run; median of %u runs, each in a fresh process and folder\n",
      o.lines, o.latency_lines, o.reps);
  std::printf("machine: %ld CPUs, %s\n", sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
  if (!have_spdlog()) std::printf("spdlog rows skipped: built without spdlog\n");
  if (o.smoke) std::printf("smoke run: too short for its figures to mean anything\n");
  std::printf("latency in ns per call, clock reads included (%llu ns on their own)\n\n",
              static_cast<unsigned long long>(
                  rows.front().runs.empty() ? 0 : median(rows.front().runs).clock_ns));
  print_rows(o, rows);
  print_targets(o, rows);
  const bool chart_written = o.svg.empty() || write_chart(o, rows, o.svg);
  if (!chart_written)
    std::fprintf(stderr, "vorn_log_bench: cannot write the chart to %s\n", o.svg.c_str());
  if (failures) std::printf("\n%d runs FAILED their output check (see above)\n", failures);
  return failures || !chart_written ? 1 : 0;
}
