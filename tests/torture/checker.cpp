/*
 * Judges one torture run from its observation and returns every broken rule as a sentence; an
 * empty result means none broke. It reads the log files the run left in its scratch folder and
 * parses each line against the stamped-line grammar. check runs the checker's passes in a fixed
 * order: collect fills `seen` and markers fills `pairs`, which present, end_of_host,
 * nothing_follows and callback_children then read. The shared record o.sh holds the children, the
 * callback counts, orders and times, and the lines logged before the signal.
 */
#include "checker.h"

#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>

namespace torture {
namespace {

namespace fs = std::filesystem;

// The views point into log_file::text. Lines are parsed only after every file is in the vector, so
// the vector's growth cannot move text under them. whole requires the stamp, pid, tid, a known
// level and a non-empty message.
struct line {
  bool whole = false;
  long pid = 0, tid = 0;
  std::string_view level, message;
  std::string_view text;
};

struct log_file {
  std::string name;  // relative to the scratch folder
  bool live = false;
  // Only the host.out file can be marked as standard error.
  bool standard_error = false;  // the host's: a trace lands there once the log is closed and its folder gone
  std::string text;
  std::vector<line> lines;
};

// Returns false when the run passes the end, so a short line fails instead of reading out of
// range.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "<YYYY-MM-DD HH:MM:SS> [pid:N][tid:N][LEVEL]: message", the grammar of a
// line in docs/log.md.
bool read_number(std::string_view s, std::size_t &at, std::string_view tag, long &out) {
  // Reads the tag, then decimal digits, then ']', and moves `at` past them. Example: "[pid:42]..."
  // from 0 gives 42 and leaves at at 8. On false, `at` is left partway, and the caller gives up on
  // the line.
  if (s.substr(at, tag.size()) != tag) return false;
  at += tag.size();
  const std::size_t from = at;
  out = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') out = out * 10 + (s[at++] - '0');
  if (at == from || at >= s.size() || s[at] != ']') return false;
  ++at;
  return true;
}

line parse(std::string_view s) {
  line l;
  l.text = s;
  // Each digits check guarantees its positions exist before the next substr, so a short line
  // returns not whole instead of throwing out_of_range.
  if (!digits(s, 0, 4) || s.substr(4, 1) != "-" || !digits(s, 5, 2) || s.substr(7, 1) != "-" || !digits(s, 8, 2) ||
      s.substr(10, 1) != " " || !digits(s, 11, 2) || s.substr(13, 1) != ":" || !digits(s, 14, 2) ||
      s.substr(16, 1) != ":" || !digits(s, 17, 2) || s.substr(19, 1) != " ")
    return l;
  std::size_t at = 20;
  if (!read_number(s, at, "[pid:", l.pid) || !read_number(s, at, "[tid:", l.tid)) return l;
  if (s.substr(at, 1) != "[") return l;
  // The level runs from '[' to the first "]: ". Example: "...[tid:7][WARN]: disk low" gives level
  // WARN and message "disk low".
  const std::size_t close = s.find("]: ", at);
  if (close == std::string_view::npos) return l;
  l.level = s.substr(at + 1, close - at - 1);
  static constexpr std::string_view levels[] = {"DEBUG", "INFO", "WARN", "ERROR", "EXCEPTION", "UNKNOWN"};
  if (std::find(std::begin(levels), std::end(levels), l.level) == std::end(levels)) return l;
  l.message = s.substr(close + 3);
  l.whole = !l.message.empty();
  return l;
}

// host.out is read first. A fifo run has one live file, fifo.out. Otherwise t.log (live) and its
// t.log.bak* come from `log` and `moved`, in whatever order the directory lists them. A missing
// folder, through the error_code, adds nothing.
std::vector<log_file> read_logs(const std::string &dir, bool fifo) {
  std::vector<log_file> files;
  auto add = [&](const std::string &rel, bool live) {
    std::ifstream in(dir + "/" + rel, std::ios::binary);
    if (!in) return;
    log_file f;
    f.name = rel;
    f.live = live;
    f.text.assign(std::istreambuf_iterator<char>(in), {});
    files.push_back(std::move(f));
  };
  add("host.out", false);
  // Set only if host.out could be opened, since `add` skips a file it cannot open.
  if (!files.empty() && files.back().name == "host.out") files.back().standard_error = true;
  if (fifo) {
    add("fifo.out", true);
  } else {
    for (const char *folder : {"log", "moved"}) {
      std::error_code ec;
      for (const auto &e : fs::directory_iterator(dir + "/" + folder, ec)) {
        const std::string n = e.path().filename().string();
        if (n == "t.log" || n.rfind("t.log.bak", 0) == 0) add(std::string(folder) + "/" + n, n == "t.log");
      }
    }
  }
  for (log_file &f : files) {
    std::string_view t = f.text;
    // Splits on '\n'. A trailing newline adds no empty line, while "a\n\n" gives "a" and an empty
    // last line. A last fragment without a newline becomes a line that `whole` checks.
    while (!t.empty()) {
      const std::size_t nl = t.find('\n');
      f.lines.push_back(parse(t.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
  }
  return files;
}

// Shortens text for a failure message: the first 100 characters, plus "..." when there were more.
std::string cut(std::string_view s) {
  return std::string(s.substr(0, 100)) + (s.size() > 100 ? "..." : "");
}

std::string ending(const process_end &e) {
  if (e.killed) return "still running at the deadline";
  // sigabbrev_np gives the name without its "SIG" prefix.
  if (WIFSIGNALED(e.status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(e.status));
  if (WIFEXITED(e.status)) return "exit status " + std::to_string(WEXITSTATUS(e.status));
  return "status " + std::to_string(e.status);
}

// Also counts an exit with 128 + sig, the status a shell reports for a child a signal killed.
// Example: SIGSEGV (11) matches exit status 139.
bool ended_by(const process_end &e, int sig) {
  return !e.killed && ((WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig) ||
                       (WIFEXITED(e.status) && WEXITSTATUS(e.status) == 128 + sig));
}
bool exited(const process_end &e, int code) {
  return !e.killed && WIFEXITED(e.status) && WEXITSTATUS(e.status) == code;
}

std::string signame(int sig) { return std::string("SIG") + sigabbrev_np(sig); }

// A marker line: "################# trace_info_N ##################".
int marker_signal(const line &l) {
  // Only a whole EXCEPTION line starting with '#' and holding " trace_info_" counts. at + 12 skips
  // those 12 characters to reach the digits. A line with no digits there also gives 0, which means
  // not a marker.
  if (!l.whole || l.level != "EXCEPTION") return 0;
  const std::size_t at = l.message.find(" trace_info_");
  if (at == std::string_view::npos || l.message.substr(0, 1) != "#") return 0;
  int n = 0;
  for (std::size_t i = at + 12; i < l.message.size() && l.message[i] >= '0' && l.message[i] <= '9'; ++i)
    n = n * 10 + (l.message[i] - '0');
  return n;
}

struct pair_seen {
  // The signal and tid come from the closing marker's line.
  int signal;
  long tid;
  std::size_t file, closing;  // where the closing marker stands
};

// check builds it by aggregate initialization in member order (o, p, files, broken, host, seen,
// pairs), so adding or reordering fields must follow that braced list.
struct checker {
  const observation &o;
  const plan &p;
  std::vector<log_file> files;
  std::vector<std::string> broken;
  long host = 0;

  void fail(std::string what) { broken.push_back(std::move(what)); }

  std::string kind_name(int kind) const {
    switch (kind) {
      case child_before: return "child forked before the signal";
      case child_during: return "child forked during the run";
      case child_spawned: return "program spawned during the run";
      case child_callback: return "child forked by a callback";
      case child_writer: return "short writer";
      default: return "process";
    }
  }

  // The process ends within the bound, every process of the scenario.
  // A callback that never returns under a filter that refuses timer_create
  // has no bound: crash-path.md names it as not covered.
  bool unbounded() const {
    // Only under the filter that refuses timer_create. The callbacks are walked in order: a stuck
    // one makes the run unbounded, unless an earlier callback already ended the run.
    if (!p.s.is(d_seccomp, "timer_create-refused")) return false;
    for (unsigned i = 0; i < p.callbacks; ++i) {
      if (p.kinds[i] == callback_kind::stuck) return true;
      if (ends_the_run(p.kinds[i])) return false;
    }
    return false;
  }

  // Every killed process is a failure, except the host when the run is unbounded. The child
  // records are searched for the pid; the count is capped at max_children, which the records hold
  // at most.
  void ends() {
    for (const auto &[pid, e] : o.ends) {
      if (!e.killed || (pid == host && unbounded())) continue;
      std::string who = pid == host ? "the host" : "a process";
      for (int i = 0; i < std::min<int>(o.sh->child_count.load(), static_cast<int>(max_children)); ++i)
        if (o.sh->children[i].pid.load() == pid) who = "a " + kind_name(o.sh->children[i].kind.load());
      fail(who + " (pid " + std::to_string(pid) + ") did not end within " + std::to_string(int(o.bound_s)) +
           " s of the first signal");
    }
  }

  // Every line whole, every file ending in a newline.
  void whole() {
    // host.out is raw standard error, not log lines, so it is skipped. On a full disk a file may
    // also lack its final newline.
    for (const log_file &f : files) {
      if (f.standard_error) continue;
      if (!f.text.empty() && f.text.back() != '\n' && !o.full_disk) fail(f.name + " does not end in a newline");
      for (std::size_t i = 0; i < f.lines.size(); ++i) {
        const line &l = f.lines[i];
        const bool last = i + 1 == f.lines.size();
        // A full disk may cut the last line; never one that others follow.
        if (!l.whole && last && (l.text.empty() || o.full_disk)) continue;
        if (!l.whole) {
          fail(f.name + ":" + std::to_string(i + 1) + " is not a whole line: " + cut(l.text));
          break;
        }
      }
    }
  }

  // Lines the scenario logged, keyed by who logged them and their number.
  using key = std::tuple<long, std::string, unsigned long>;
  // How many times each line was seen across all files; more than one means a duplicate.
  std::map<key, int> seen;

  void collect() {
    for (const log_file &f : files)
      for (const line &l : f.lines) {
        if (!l.whole) continue;
        const std::string head(l.message.substr(0, 80));
        char who[40];
        unsigned long n = 0;
        long pid = 0;
        // Three forms, read from the first 80 characters: "prefill NAME N" keyed to pid 0; "child
        // PID N" keyed to the pid in the message; and a word starting with 'w' ("w0", "writer"),
        // keyed to the line's pid. %39s fits `who`.
        if (std::sscanf(head.c_str(), "prefill %39s %lu", who, &n) == 2) {
          ++seen[{0, std::string(who), n}];
        } else if (std::sscanf(head.c_str(), "child %ld %lu", &pid, &n) == 2) {
          ++seen[{pid, "child", n}];
        } else if (std::sscanf(head.c_str(), "%39s %lu", who, &n) == 2 && who[0] == 'w') {
          ++seen[{l.pid, std::string(who), n}];
        }
      }
    // Only the first duplicate in key order is reported.
    for (const auto &[k, count] : seen)
      if (count > 1) {
        fail("a line appears " + std::to_string(count) + " times: pid " + std::to_string(std::get<0>(k)) + " \"" +
             std::get<1>(k) + " " + std::to_string(std::get<2>(k)) + "\"");
        return;
      }
  }

  void expect_present(long pid, const std::string &who, unsigned long count, const std::string &what) {
    // Numbers 0 to count-1 are expected; only the first missing one is reported.
    for (unsigned long n = 0; n < count; ++n)
      if (seen.count({pid, who, n}) == 0) {
        fail(what + ": \"" + who + " " + std::to_string(n) + "\" of pid " + std::to_string(pid) +
             " is in no file of the log (" + std::to_string(count) + " were logged)");
        return;
      }
  }

  // Every line logged before the signal present; no backup lost lines
  // another process wrote.
  void present(bool handled) {
    const auto e = o.ends.find(host);
    const bool killed = e != o.ends.end() && e->second.killed;  // reported as such, its buffer gone with it
    // The host's lines count only when the signal was handled, the host was not killed, and the
    // snapshot was taken. There are p.threads + 1 counters, hence <=.
    if (handled && !killed && o.sh->snapshot_taken.load() != 0)
      for (unsigned t = 0; t <= p.threads; ++t)
        expect_present(host, "w" + std::to_string(t), o.sh->before_signal[t].load(), "a line logged before the signal is lost");
    const int count = std::min<int>(o.sh->child_count.load(), static_cast<int>(max_children));
    for (int i = 0; i < count; ++i) {
      const child_record &c = o.sh->children[i];
      const auto e = o.ends.find(c.pid.load());
      // Only a child that exited with status 0 is expected to have logged all its lines.
      if (e == o.ends.end() || !exited(e->second, 0)) continue;
      if (c.kind.load() == child_writer)
        expect_present(c.pid.load(), "writer", static_cast<unsigned long>(c.lines.load()),
                       "a line another process wrote is lost");
      if (c.kind.load() == child_before)
        expect_present(c.pid.load(), "child", static_cast<unsigned long>(c.lines.load()),
                       "a line the child forked before the signal wrote is lost");
    }
    if (p.fifo) return;
    if (p.fill > 0) expect_present(0, "t.log", prefill_lines("t.log", p.fill), "history already in the log is lost");
    for (unsigned b = 0; b < p.backups; ++b) {
      const std::string name = "t.log.bak" + std::to_string(p.wrapped ? 197 + b : b);
      expect_present(0, name, prefill_lines(name, 2048), "a backup already there is lost");
    }
  }

  static unsigned long prefill_lines(const std::string &name, std::uint64_t bytes) {
    // as the driver writes them: 120 bytes of padding after the name and number
    unsigned long n = 0;
    std::uint64_t used = 0;
    for (;; ++n) {
      const std::uint64_t len =
          std::snprintf(nullptr, 0, "2026-12-17 00:00:00 [pid:1][tid:1][INFO]: prefill %s %lu ", name.c_str(), n) + 121;
      if (used + len > bytes) return n;
      used += len;
    }
  }

  // Marker pairs per process, in the order they stand.
  std::map<long, std::vector<pair_seen>> pairs;

  // Per pid, the first marker opens a pair and the next closes it, scanning files, then lines, in
  // order. A mismatched signal or file is reported, but the pair is still recorded with the
  // closing signal.
  void markers() {
    std::map<long, std::pair<int, std::size_t>> open;  // pid: signal, file
    for (std::size_t fi = 0; fi < files.size(); ++fi) {
      const log_file &f = files[fi];
      for (std::size_t i = 0; i < f.lines.size(); ++i) {
        const int n = marker_signal(f.lines[i]);
        if (n == 0) continue;
        const long pid = f.lines[i].pid;
        auto it = open.find(pid);
        if (it == open.end()) {
          open[pid] = {n, fi};
          continue;
        }
        if (it->second.first != n || it->second.second != fi)
          fail("pid " + std::to_string(pid) + ": the opening marker trace_info_" + std::to_string(it->second.first) +
               " is closed by trace_info_" + std::to_string(n) + (it->second.second != fi ? " in another file" : ""));
        pairs[pid].push_back({n, f.lines[i].tid, fi, i});
        open.erase(it);
      }
    }
    // A full disk may take a trace's closing marker with the rest of it.
    if (o.full_disk) return;
    for (const auto &[pid, o2] : open)
      fail("pid " + std::to_string(pid) + ": an opening marker trace_info_" + std::to_string(o2.first) +
           " has no closing one");
  }

  // Whether a callback ends the run before the later ones: the callbacks
  // after it need not run.
  static bool ends_the_run(callback_kind k) {
    // A callback that faults, exits, throws or never returns ends the run, so the callbacks after
    // it need not run.
    return k == callback_kind::faulting || k == callback_kind::exiting || k == callback_kind::throwing ||
           k == callback_kind::stuck;
  }

  void callbacks(bool handled) {
    // A second run of any callback is a failure even when the signal was not handled.
    for (unsigned i = 0; i < max_callbacks; ++i)
      if (o.sh->callback_runs[i].load() > 1)
        fail("callback " + std::to_string(i) + " ran " + std::to_string(o.sh->callback_runs[i].load()) + " times");
    if (!handled) return;
    int last_order = 0;
    // Each planned callback must have run, and in non-decreasing order values (equal is allowed),
    // up to the first one that ends the run. The first one that did not run stops the pass.
    for (unsigned i = 0; i < p.callbacks; ++i) {
      if (o.sh->callback_runs[i].load() == 0) {
        fail("callback " + std::to_string(i) + " of " + std::to_string(p.callbacks) + " did not run");
        return;
      }
      const int order = o.sh->callback_order[i].load();
      if (order < last_order) fail("callback " + std::to_string(i) + " ran before an earlier one");
      last_order = order;
      if (ends_the_run(p.kinds[i])) return;
    }
  }

  // Nothing of the host's other threads follows its trace.
  void nothing_follows() {
    // Uses the host's first pair. Under a non-fault signal, exit handlers other than none or
    // logging may still let other threads log, so the check is skipped.
    const auto it = pairs.find(host);
    if (it == pairs.end() || it->second.empty()) return;
    const pair_seen &t = it->second.front();
    // After a stop the host's exit handlers registered after the layer run
    // before the log's own: other threads may still log meanwhile.
    if (!is_fault_signal(t.signal) && p.at_exit != exit_kind::none && p.at_exit != exit_kind::logging) return;
    const log_file &f = files[t.file];
    for (std::size_t i = t.closing + 1; i < f.lines.size(); ++i) {
      const line &l = f.lines[i];
      if (l.whole && l.pid == host && l.tid != t.tid) {
        fail(f.name + ":" + std::to_string(i + 1) + ": a line of thread " + std::to_string(l.tid) +
             " follows the trace of thread " + std::to_string(t.tid) + ": " + cut(l.message));
        return;
      }
    }
    // A trace in a live file or in host.out has no later file to check. A trace in a backup means
    // every live file was written after it, so any line there from another thread of the host
    // fails.
    if (f.live || f.standard_error) return;
    for (const log_file &g : files)
      if (g.live)
        for (const line &l : g.lines)
          if (l.whole && l.pid == host && l.tid != t.tid) {
            fail("the trace is in " + f.name + ", and " + g.name + " written after it holds a line of thread " +
                 std::to_string(l.tid) + ": " + cut(l.message));
            return;
          }
  }

  // The first signal the host took, and how the process ends after it.
  void end_of_host() {
    // A killed host was already reported by ends.
    const auto e = o.ends.find(host);
    if (e == o.ends.end() || e->second.killed) return;  // reported by ends()
    // A signal sent after the run had begun (its first callback ran) cannot
    // be the one that started it; one sent before may have come first.
    std::int64_t run_began = INT64_MAX;
    for (unsigned i = 0; i < p.callbacks; ++i)
      if (o.sh->callback_runs[i].load() > 0) run_began = std::min<std::int64_t>(run_began, o.sh->callback_ns[i].load());
    // Example: SIGTERM planned, SIGINT sent at 5 ns, the first callback at 9 ns, SIGUSR1 at 12 ns:
    // SIGTERM and SIGINT are candidates, SIGUSR1 is not. With no callback run, every sent signal
    // counts.
    std::set<int> candidates{p.signal};
    for (const observation::sent_signal &s : o.sent)
      if (s.signal != SIGSTOP && s.ns < run_began) candidates.insert(s.signal);
    const std::vector<pair_seen> none;
    const auto it = pairs.find(host);
    const std::vector<pair_seen> &mine = it == pairs.end() ? none : it->second;
    const bool any_handled = std::any_of(candidates.begin(), candidates.end(), is_handled);
    if (mine.empty() && o.full_disk) return;  // the trace had no room
    // With no pair, an end by any unhandled candidate is accepted; otherwise the failure names
    // what was expected.
    if (mine.empty()) {
      for (int s : candidates)
        if (!is_handled(s) && ended_by(e->second, s)) return;
      if (any_handled)
        fail("no trace_info marker pair of the host; it ended: " + ending(e->second));
      else
        fail("the host was to end by " + signame(p.signal) + "; it ended: " + ending(e->second));
      return;
    }
    int crash = mine.front().signal;
    // A callback that faults makes the crash that fault's.
    bool abort_allowed = false;
    // These additions come after any_handled was computed, so they only widen the check of the
    // trace's signal.
    for (unsigned i = 0; i < p.callbacks; ++i) {
      if (p.kinds[i] == callback_kind::faulting) candidates.insert(SIGSEGV);
      if (p.kinds[i] == callback_kind::exiting || p.kinds[i] == callback_kind::throwing) abort_allowed = true;
      if (ends_the_run(p.kinds[i])) break;
    }
    if (abort_allowed) candidates.insert(SIGABRT);
    if (candidates.count(crash) == 0) {
      std::string list;
      for (int s : candidates) list += (list.empty() ? "" : " or ") + std::to_string(s);
      fail("the host's trace is trace_info_" + std::to_string(crash) + ", for a signal it did not get (" + list + ")");
      return;
    }
    std::size_t expected_pairs = 1;
    bool ok = false;
    // A fault signal must kill the host. Otherwise a faulting exit handler must end it by SIGSEGV
    // with a second pair; any other case must exit with status 0.
    if (is_fault_signal(crash)) {
      ok = ended_by(e->second, crash);
    } else if (p.at_exit == exit_kind::faulting) {
      expected_pairs = 2;
      ok = ended_by(e->second, SIGSEGV);
    } else {
      ok = exited(e->second, 0);
    }
    if (!ok)
      fail("after trace_info_" + std::to_string(crash) + " the host ended: " + ending(e->second) + ", not as " +
           (is_fault_signal(crash) ? "killed by " + signame(crash)
            : expected_pairs == 2 ? std::string("killed by SIGSEGV (its exit handler faults)")
                                  : std::string("exit status 0")));
    // The pair count is checked only when the end matched, so a wrong end is reported once.
    if (mine.size() != expected_pairs && ok)
      fail("the host wrote " + std::to_string(mine.size()) + " marker pairs, not " + std::to_string(expected_pairs));
    if (expected_pairs == 2 && mine.size() == 2 && mine[1].signal != SIGSEGV)
      fail("the exit handler's fault is traced as trace_info_" + std::to_string(mine[1].signal));
  }

  // A child a callback forks crashes on its own: one pair, its own signal.
  void callback_children() {
    // Any recorded child that was not killed may write at most one pair. A child forked by a
    // callback must end by SIGSEGV and hold exactly one SIGSEGV pair; front() is reached only when
    // n is 1.
    const int count = std::min<int>(o.sh->child_count.load(), static_cast<int>(max_children));
    for (int i = 0; i < count; ++i) {
      const child_record &c = o.sh->children[i];
      const auto e = o.ends.find(c.pid.load());
      if (e == o.ends.end() || e->second.killed) continue;
      const auto it = pairs.find(c.pid.load());
      const std::size_t n = it == pairs.end() ? 0 : it->second.size();
      if (n > 1) fail("the " + kind_name(c.kind.load()) + " " + std::to_string(c.pid.load()) + " wrote " +
                      std::to_string(n) + " marker pairs");
      if (c.kind.load() != child_callback) continue;
      if (!ended_by(e->second, SIGSEGV))
        fail("the child forked by a callback faults, yet ended: " + ending(e->second));
      else if (n != 1 || it->second.front().signal != SIGSEGV)
        fail("the child forked by a callback faults, yet has no trace_info_11 pair of its own");
    }
  }
};

}  // namespace

std::vector<std::string> check(const observation &o) {
  checker c{o, *o.p, read_logs(o.dir, o.p->fifo), {}, o.sh->host_pid.load(), {}, {}};
  // A host pid of 0 means the host never recorded itself, so nothing else can be judged.
  if (c.host == 0) {
    c.fail("the host never started");
    return c.broken;
  }
  // Reported, but the passes that need no signal still run below; present then runs with handled
  // false.
  if (!o.signal_given) {
    const auto e = o.ends.find(c.host);
    c.fail("the host never reached its signal: " + (e == o.ends.end() ? std::string("?") : ending(e->second)));
  }
  c.ends();
  c.whole();
  c.collect();
  c.markers();
  bool handled = false;
  if (o.signal_given) {
    // A follower may have been taken before an unhandled first signal.
    handled = is_handled(o.p->signal) || c.pairs.count(c.host) != 0;
    c.end_of_host();
    c.callbacks(handled);
    c.nothing_follows();
    c.callback_children();
  }
  // Skipped on a full disk, where lines may be lost.
  if (!o.full_disk) c.present(handled);  // a full disk loses lines, as docs/log.md says
  return c.broken;
}

}  // namespace torture
