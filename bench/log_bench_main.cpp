// Runs the whole log benchmark one or more times back to back: every logger at
// 1, 2 and 8 threads, each child run in a fresh process and a fresh folder,
// checks what each run wrote, prints each pass's table with the ratios to the
// anchors, then a summary that judges the targets on the median of the passes.
//
//   vorn_log_bench [--smoke] [--runs N] [--lines N] [--latency-lines N] [--reps N] [--svg FILE]
//   vorn_log_bench --run SUBJECT THREADS LINES LATENCY_LINES DIR   (one child run)
#include "log_bench.h"
#include "log_judge.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
  unsigned reps = 5;               // child runs behind each row of a run
  unsigned runs = 0;               // whole runs back to back; 0: 3, or 1 for a smoke run
  std::string svg;                 // where the chart goes; none when empty
};

struct row {
  const subject *s;
  unsigned threads;
  std::vector<run_result> runs;  // one per child run that passed its check
};

// One whole run of the benchmark: every row, and the machine's load around it.
struct bench_run {
  std::vector<row> rows;
  std::string started;                // UTC
  std::string load_start, load_end;  // 1-minute load average
  int failures = 0;                   // child runs that failed or failed their check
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
  return r ? lines_per_s(o, median_run(r->runs).elapsed_ns) : 0;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

double over(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

std::uint64_t p999(const row *r) { return r ? median_run(r->runs).p999_ns : 0; }

// The 1-minute load average, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  return in >> first ? first : "?";
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &t);
  return buf;
}

constexpr int name_width = 30;  // the longest logger's name

void print_rows(const options &o, const std::vector<row> &rows) {
  std::printf("%-7s %-*s %9s %8s %17s %7s %7s %7s %10s %9s\n", "threads", name_width, "logger",
              "lines/s", "ns/line", "(min - max)", "p50", "p99", "p99.9", "x spdlog", "x ceiling");
  for (const row &r : rows) {
    if (r.runs.empty()) continue;
    run_result m = median_run(r.runs);
    auto [lo, hi] = std::minmax_element(
        r.runs.begin(), r.runs.end(),
        [](const run_result &a, const run_result &b) { return a.elapsed_ns < b.elapsed_ns; });
    double mine = lines_per_s(o, m.elapsed_ns);
    double basic = throughput(o, find_row(rows, spdlog_anchor_name, r.threads));
    double ceiling = throughput(o, find_row(rows, ceiling_name, r.threads));
    char range[40];
    std::snprintf(range, sizeof range, "(%.0f - %.0f)", ns_per_line(o, lo->elapsed_ns),
                  ns_per_line(o, hi->elapsed_ns));
    std::printf("%-7u %-*s %8.2fM %8.0f %17s %7llu %7llu %7llu %10s %9s\n", r.threads, name_width,
                r.s->name, mine / 1e6, ns_per_line(o, m.elapsed_ns), range,
                static_cast<unsigned long long>(m.p50_ns),
                static_cast<unsigned long long>(m.p99_ns),
                static_cast<unsigned long long>(m.p999_ns), ratio_text(over(mine, basic)).c_str(),
                ratio_text(over(mine, ceiling)).c_str());
  }
}

// A goal on a ratio of vorn_log_write's figure to the ceiling's in the same run.
struct target {
  const char *what;
  bound b;
  double goal;
  double (*value)(const options &, const std::vector<row> &);  // 0 when a row is missing
};

const target targets[] = {
    {"1 thread:  throughput at least 0.85x the ceiling's", bound::at_least, 0.85,
     [](const options &o, const std::vector<row> &rows) {
       return over(throughput(o, find_row(rows, vorn_name, 1)),
                   throughput(o, find_row(rows, ceiling_name, 1)));
     }},
    {"8 threads: aggregate throughput at least 0.75x the ceiling's", bound::at_least, 0.75,
     [](const options &o, const std::vector<row> &rows) {
       return over(throughput(o, find_row(rows, vorn_name, 8)),
                   throughput(o, find_row(rows, ceiling_name, 8)));
     }},
    {"8 threads: p99.9 latency of a call at most 1.5x the ceiling's", bound::at_most, 1.5,
     [](const options &, const std::vector<row> &rows) {
       return over(static_cast<double>(p999(find_row(rows, vorn_name, 8))),
                   static_cast<double>(p999(find_row(rows, ceiling_name, 8))));
     }},
};

std::string goal_text(const target &t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %.2fx", t.b == bound::at_least ? "at least" : "at most",
                t.goal);
  return buf;
}

// One run's table: its rows, then its values of the targets, which the
// summary judges over all the runs.
void print_run(const options &o, const bench_run &run, unsigned index, unsigned count) {
  std::printf("=== run %u of %u: started %s, load average %s at the start, %s at the end\n",
              index + 1, count, run.started.c_str(), run.load_start.c_str(),
              run.load_end.c_str());
  std::printf("latency in ns per call, clock reads included (%llu ns on their own)\n\n",
              static_cast<unsigned long long>(median_run(run.rows.front().runs).clock_ns));
  print_rows(o, run.rows);
  std::printf("\ntargets in this run (vorn_log_write's figure over the ceiling's; judged in the "
              "summary)\n");
  for (const target &t : targets)
    std::printf("  %-62s %8s  (goal %s)\n", t.what, ratio_text(t.value(o, run.rows)).c_str(),
                goal_text(t).c_str());
  if (run.failures)
    std::printf("\n%d child runs FAILED their output check (see the errors above)\n",
                run.failures);
  std::printf("\n");
  std::fflush(stdout);
}

std::string range_text(const std::vector<double> &v, const char *format) {
  char buf[64];
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::snprintf(buf, sizeof buf, format, *lo, *hi);
  return buf;
}

// Every run's values of each target, their range and median, the median
// judged; then each row's spread over the runs.
void print_summary(const options &o, const std::vector<bench_run> &runs) {
  std::printf("=== summary of %zu runs (each run's row the median of its %u child runs)\n",
              runs.size(), o.reps);
  std::printf("load average (1 min) at the start and end of each run:");
  for (const bench_run &run : runs)
    std::printf("  %s - %s", run.load_start.c_str(), run.load_end.c_str());
  std::printf("\n\ntargets, judged on the median of the runs (vorn_log_write over the ceiling "
              "in the same run)\n");
  for (const target &t : targets) {
    std::vector<double> values;
    std::string each;
    for (const bench_run &run : runs) {
      values.push_back(t.value(o, run.rows));
      each += ' ';
      each += ratio_text(values.back());
    }
    const judgement j = judge(values, t.b, t.goal, o.smoke);
    std::printf("  %s\n      runs:%s  range %s  median %s  (goal %s)  %s\n", t.what,
                each.c_str(), j.complete ? range_text(values, "%.2fx - %.2fx").c_str() : "n/a",
                median_text(j.median, t.goal).c_str(), goal_text(t).c_str(), j.verdict.c_str());
  }
  std::printf("\nper logger over the runs: each run's median ns/line and lines/s, their range "
              "and median; the median of the runs' ratios to the anchors\n");
  std::printf("%-7s %-*s %21s %8s %21s %8s %10s %9s\n", "threads", name_width, "logger",
              "ns/line (min - max)", "median", "lines/s (min - max)", "median", "x spdlog",
              "x ceiling");
  for (std::size_t i = 0; i < runs.front().rows.size(); ++i) {
    std::vector<double> ns, rate, x_spdlog, x_ceiling;
    for (const bench_run &run : runs) {
      const row &r = run.rows[i];
      if (r.runs.empty()) continue;
      const double mine = throughput(o, &r);
      ns.push_back(ns_per_line(o, median_run(r.runs).elapsed_ns));
      rate.push_back(mine / 1e6);
      for (auto [anchor, ratios] : {std::pair{spdlog_anchor_name, &x_spdlog},
                                    std::pair{ceiling_name, &x_ceiling}}) {
        const double x = over(mine, throughput(o, find_row(run.rows, anchor, r.threads)));
        if (x > 0) ratios->push_back(x);
      }
    }
    if (ns.empty()) continue;
    const row &r = runs.front().rows[i];
    std::printf("%-7u %-*s %21s %8.0f %21s %7.2fM %10s %9s%s\n", r.threads, name_width,
                r.s->name, range_text(ns, "(%.0f - %.0f)").c_str(), median_of(ns),
                range_text(rate, "(%.2fM - %.2fM)").c_str(), median_of(rate),
                ratio_text(median_of(x_spdlog)).c_str(), ratio_text(median_of(x_ceiling)).c_str(),
                ns.size() < runs.size() ? "  (not every run)" : "");
  }
}

// The chart over all the runs: each point the median of the runs' medians,
// its bar from the slowest child run of any run to the fastest.
bool write_chart(const options &o, const std::vector<bench_run> &runs, const std::string &path) {
  std::vector<chart_series> series;
  for (const subject &s : subjects()) {
    chart_series line{s.name, std::strcmp(s.name, ceiling_name) == 0, {}};
    for (unsigned threads : thread_counts) {
      std::vector<double> medians;
      std::uint64_t fastest = UINT64_MAX, slowest = 0;
      for (const bench_run &run : runs) {
        const row *r = find_row(run.rows, s.name, threads);
        if (!r) continue;
        medians.push_back(throughput(o, r));
        for (const run_result &c : r->runs) {
          fastest = std::min(fastest, c.elapsed_ns);
          slowest = std::max(slowest, c.elapsed_ns);
        }
      }
      if (medians.empty()) continue;
      line.points.push_back(
          {threads, median_of(medians), lines_per_s(o, slowest), lines_per_s(o, fastest)});
    }
    if (!line.points.empty()) series.push_back(line);
  }
  char note[320];
  std::snprintf(note, sizeof note,
                "%u lines per child run; each point the median of %zu runs' medians of %u child "
                "runs,\nbars from the slowest child run to the fastest%s; %ld CPUs, %s",
                o.lines, runs.size(), o.reps,
                o.smoke ? " (a smoke run: its figures mean nothing)" : "",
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
    } else if (a == "--runs" && has_value) {
      if (!parse_count(argv[++i], o.runs)) return false;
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
  if (o.runs == 0) o.runs = o.smoke ? 1 : 3;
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

bench_run run_benchmark(const options &o) {
  bench_run run;
  run.started = utc_now();
  run.load_start = load_average();
  for (unsigned threads : thread_counts)
    for (const subject &s : subjects()) run.rows.push_back({&s, threads, {}});
  // Repetitions outermost, so that drift of the machine spreads over all rows.
  for (unsigned rep = 0; rep < o.reps; ++rep) {
    for (row &r : run.rows) {
      run_result result;
      std::string error = one_run(*r.s, r.threads, o, result);
      if (error.empty()) {
        r.runs.push_back(result);
        continue;
      }
      ++run.failures;
      std::fprintf(stderr, "FAILED %s, %u threads: %s\n", r.s->name, r.threads, error.c_str());
    }
  }
  run.load_end = load_average();
  return run;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--run") == 0) return child_main(argc, argv);
  options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: vorn_log_bench [--smoke] [--runs N] [--lines N] [--latency-lines N] "
                 "[--reps N] [--svg FILE]\n");
    return 2;
  }
  std::printf(
      "log benchmark: %u runs back to back; in each, every row the median of %u child runs "
      "of %u lines timed as a whole + %u calls timed one by one, each in a fresh process and "
      "folder\n",
      o.runs, o.reps, o.lines, o.latency_lines);
  std::printf("machine: %ld CPUs, %s\n", sysconf(_SC_NPROCESSORS_ONLN), cpu_model().c_str());
  std::printf("\"x spdlog\": throughput over %s's at the same thread count; \"x ceiling\": "
              "over the ceiling's\n",
              spdlog_anchor_name);
  if (!have_spdlog()) std::printf("spdlog rows skipped: built without spdlog\n");
  if (o.smoke) std::printf("smoke run: too short for its figures to mean anything\n");
  std::printf("\n");
  std::fflush(stdout);
  std::vector<bench_run> runs;
  int failures = 0;
  for (unsigned i = 0; i < o.runs; ++i) {
    runs.push_back(run_benchmark(o));
    failures += runs.back().failures;
    print_run(o, runs.back(), i, o.runs);
  }
  print_summary(o, runs);
  const bool chart_written = o.svg.empty() || write_chart(o, runs, o.svg);
  if (!chart_written)
    std::fprintf(stderr, "vorn_log_bench: cannot write the chart to %s\n", o.svg.c_str());
  if (failures)
    std::printf("\n%d child runs FAILED their output check over the %u runs (see above)\n",
                failures, o.runs);
  return failures || !chart_written ? 1 : 0;
}
