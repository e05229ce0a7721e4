// vorn_torture: scenarios drawn from seeds, each run as real processes with a
// deadline and checked against the documented promises.
//
//   vorn_torture --seed S[/V]            one scenario, the one S names (V: the
//                                        table's version it was drawn from)
//   vorn_torture --seconds N [--seed S]  scenarios S, S+1, ... for N seconds
//   vorn_torture --count N [--seed S]    N scenarios
//   vorn_torture --fixed                 the seeds that once failed
// Options: --jobs J (scenarios at once), --repeat R (each seed R times),
// --keep (leave a failed scenario's folder), --show (print the choices only),
// --find row=choice,... (print the first --count seeds from --seed that draw
// those choices, to make a fixed case of one combination).
// The last line is "torture: N scenarios, M failed"; the status is 1 when M > 0.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dimensions.h"
#include "driver.h"
#include "host.h"
#include "seeds.h"

namespace torture {

scenario draw(const char *text) {
  char *end = nullptr;
  const std::uint64_t seed = std::strtoull(text, &end, 10);
  const unsigned version = end != nullptr && *end == '/' ? static_cast<unsigned>(std::strtoul(end + 1, nullptr, 10))
                                                          : table_version;
  return draw(seed, version);
}

std::string seed_text(const scenario &s) {
  return std::to_string(s.seed) + (s.version == table_version ? "" : "/" + std::to_string(s.version));
}

std::string describe(const scenario &s) {
  std::string out;
  for (std::size_t d = 0; d < d_count; ++d) {
    if (!out.empty()) out += ' ';
    out += std::string(dimensions[d].name) + "=" + std::string(s.choice(static_cast<dim>(d)));
  }
  return out;
}

namespace {

struct options {
  double seconds = 0;
  long count = -1;
  bool have_seed = false, fixed = false, keep = false, show = false;
  std::string find;
  std::uint64_t seed = 0;
  std::string seed_given;  // as typed: "S" or "S/V"
  int jobs = 1, repeat = 1;
};

std::uint64_t fresh_seed() {
  std::uint64_t s = 0;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = static_cast<std::uint64_t>(time(nullptr));
  if (fd >= 0) close(fd);
  return s % 1000000000000ULL;  // short enough to type
}

void say(const std::string &text) {
  const std::string out = text + "\n";
  if (write(1, out.data(), out.size()) < 0) return;
}

// One seed, as often as asked; its failure report is one write, so the
// reports of parallel jobs never interleave.
bool run_one(const std::string &self, const scenario &s, const options &opt) {
  for (int r = 0; r < opt.repeat; ++r) {
    const verdict v = run_scenario(self, s, opt.keep);
    if (v.broken.empty()) continue;
    std::string report = "torture: seed " + seed_text(s) + " failed" +
                         (opt.repeat > 1 ? " (try " + std::to_string(r + 1) + " of " + std::to_string(opt.repeat) + ")" : "") +
                         ": " + describe(s) + "\n";
    for (const fixed_seed &f : fixed_seeds)
      if (f.seed == s.seed && f.version == s.version) report += "  once found: " + std::string(f.found) + "\n";
    for (const std::string &b : v.broken) report += "  broken: " + b + "\n";
    if (!v.folder.empty()) report += "  kept: " + v.folder + "\n";
    report += "  replay: scripts/torture.sh --seed " + seed_text(s);
    say(report);
    return false;
  }
  return true;
}

// A job: every jobs-th seed of the list or of the range from base, until the
// time or the count is up. Reports "scenarios failed" on `out`.
void job(const std::string &self, const options &opt, const std::vector<scenario> &list, std::uint64_t base,
         int index, int out) {
  const auto start = std::chrono::steady_clock::now();
  long done = 0, failed = 0;
  for (long i = index;; i += opt.jobs) {
    if (!list.empty() && i >= static_cast<long>(list.size())) break;
    if (list.empty() && opt.count >= 0 && i >= opt.count) break;
    if (list.empty() && opt.count < 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= opt.seconds)
      break;
    const scenario s = list.empty() ? draw(base + static_cast<std::uint64_t>(i)) : list[static_cast<std::size_t>(i)];
    ++done;
    if (!run_one(self, s, opt)) ++failed;
  }
  const std::string counts = std::to_string(done) + " " + std::to_string(failed) + "\n";
  if (write(out, counts.data(), counts.size()) < 0) _exit(2);
}

bool parse(int argc, char **argv, options &o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value) o.seconds = std::atof(argv[++i]);
    else if (a == "--count" && has_value) o.count = std::atol(argv[++i]);
    else if (a == "--seed" && has_value) o.have_seed = true, o.seed_given = argv[++i], o.seed = std::strtoull(o.seed_given.c_str(), nullptr, 10);
    else if (a == "--jobs" && has_value) o.jobs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--repeat" && has_value) o.repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--fixed") o.fixed = true;
    else if (a == "--keep") o.keep = true;
    else if (a == "--show") o.show = true;
    else if (a == "--find" && has_value) o.find = argv[++i];
    else return false;
  }
  return true;
}

// Whether the scenario draws every "row=choice" of the comma-separated list.
bool matches(const scenario &s, const std::string &wanted) {
  std::size_t at = 0;
  while (at < wanted.size()) {
    std::size_t end = wanted.find(',', at);
    if (end == std::string::npos) end = wanted.size();
    const std::string item = wanted.substr(at, end - at);
    const std::size_t eq = item.find('=');
    bool found = false;
    for (std::size_t d = 0; d < d_count && eq != std::string::npos; ++d)
      if (dimensions[d].name == item.substr(0, eq)) found = s.choice(static_cast<dim>(d)) == item.substr(eq + 1);
    if (!found) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace
}  // namespace torture

int main(int argc, char **argv) {
  using namespace torture;
  if (argc == 5 && std::strcmp(argv[1], "--host") == 0) return host_main(argv[0], argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "--writer") == 0) return writer_main(argv[0], argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child_main(argv[0], argv[3]);
  options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr, "usage: %s [--seconds N | --count N | --fixed] [--seed S] [--jobs J] [--repeat R] [--keep] [--show]\n",
                 argv[0]);
    return 2;
  }
  if (!opt.find.empty()) {
    long shown = 0;
    for (std::uint64_t seed = opt.seed; shown < (opt.count < 0 ? 5 : opt.count) && seed < opt.seed + 100000000; ++seed)
      if (matches(draw(seed), opt.find)) {
        std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), describe(draw(seed)).c_str());
        ++shown;
      }
    return shown > 0 ? 0 : 1;
  }
  if (opt.show) {
    const scenario s = draw(opt.seed_given.empty() ? "0" : opt.seed_given.c_str());
    std::printf("seed %s: %s\n", seed_text(s).c_str(), describe(s).c_str());
    return 0;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';

  std::vector<scenario> list;
  if (opt.fixed) {
    for (const fixed_seed &f : fixed_seeds) list.push_back(draw(f.seed, f.version));
  } else if (opt.have_seed && opt.seconds <= 0 && opt.count < 0) {
    list.push_back(draw(opt.seed_given.c_str()));
  } else if (opt.seconds <= 0 && opt.count < 0) {
    opt.count = 1;
  }
  const std::uint64_t base = opt.have_seed ? opt.seed : fresh_seed();
  if (list.empty()) say("torture: seeds from " + std::to_string(base) + ", " + std::to_string(opt.jobs) + " at a time");

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 2;
  std::vector<pid_t> jobs;
  for (int j = 0; j < opt.jobs; ++j) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(pipe_fds[0]);
      job(self, opt, list, base, j, pipe_fds[1]);
      _exit(0);
    }
    jobs.push_back(pid);
  }
  close(pipe_fds[1]);
  std::string counts;
  char buf[256];
  for (ssize_t r; (r = read(pipe_fds[0], buf, sizeof buf)) > 0;) counts.append(buf, static_cast<std::size_t>(r));
  for (pid_t pid : jobs) waitpid(pid, nullptr, 0);
  long done = 0, failed = 0, a = 0, b = 0;
  int used = 0;
  for (const char *p = counts.c_str(); std::sscanf(p, "%ld %ld\n%n", &a, &b, &used) == 2; p += used) done += a, failed += b;
  if (list.empty() && done > 0)
    say("torture: seeds " + std::to_string(base) + " to " + std::to_string(base + static_cast<std::uint64_t>(done) - 1));
  say("torture: " + std::to_string(done) + " scenarios, " + std::to_string(failed) + " failed");
  return failed > 0 ? 1 : 0;
}
