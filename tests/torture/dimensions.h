// The torture's dimensions: one row per way a run of the crash path or the
// log can differ, each with its choices. A scenario is one choice per row,
// drawn from a seed; the seed alone replays it.
#ifndef VORN_TORTURE_DIMENSIONS_H
#define VORN_TORTURE_DIMENSIONS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torture {

enum dim : std::size_t {
  d_threads,       // logging threads besides the first
  d_rate,          // how fast each of them logs
  d_length,        // how long their lines are
  d_fill,          // the log's size at start-up
  d_backups,       // backups already there
  d_writers,       // short processes started together, each writing 5 lines
  d_fork,          // a fork or a spawn, before or during the run
  d_cancel,        // a cancellation of the crashing thread
  d_callbacks,     // how many clean-up callbacks the host registers
  d_callback_mix,  // what the last of them does
  d_signal,        // the first signal
  d_source,        // where it comes from
  d_followers,     // signals sent right after it
  d_follower,      // which signal they are
  d_gap,           // the gap before each of them
  d_exit_handler,  // what the host's exit handler does
  d_seccomp,       // a system-call filter set once the threads run
  d_rlimit,        // a limit set once the threads run
  d_target,        // what the log is
  d_fault_after,   // lines the crashing thread logs before the signal
  d_disk,          // the log's file system: room enough, or small and full
  d_count
};

inline constexpr std::size_t max_choices = 13;

struct dimension {
  std::string_view name;
  std::size_t count;
  std::array<std::string_view, max_choices> choices;
  unsigned since = 0;  // the table's version that added the row
};

// The table's version. A seed draws from the rows of a version: a recorded
// seed names its version ("S/V"), and a row added since takes its first
// choice there, so it replays what it found. The choices of a row never
// change (their number is part of each draw): a new way is a new row, at the
// end, with its first choice the one that changes nothing.
inline constexpr unsigned table_version = 1;
inline constexpr std::array<dimension, d_count> dimensions{{
    {"threads", 5, {"0", "1", "2", "3", "8"}},
    {"rate", 3, {"full", "10us", "1ms"}},
    {"length", 4, {"short", "medium", "long", "mixed"}},
    {"fill", 3, {"empty", "half", "near-limit"}},
    {"backups", 3, {"none", "three", "wrapped"}},
    {"writers", 3, {"0", "2", "8"}},
    {"fork", 4, {"none", "before", "during", "spawn-during"}},
    {"cancel", 3, {"none", "pending", "in-flight"}},
    {"callbacks", 4, {"0", "1", "2", "4"}},
    {"callback-mix", 8, {"quick", "logging", "slow", "faulting", "forking", "exiting", "throwing", "stuck"}},
    {"signal", 13, {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGTRAP", "SIGABRT", "SIGHUP", "SIGINT", "SIGQUIT",
                    "SIGPIPE", "SIGTERM", "SIGALRM", "SIGSYS"}},
    {"source", 5, {"fault-worker", "fault-main", "kill", "tgkill", "group"}},
    {"followers", 3, {"0", "1", "2"}},
    {"follower", 6, {"SIGTERM", "SIGHUP", "SIGINT", "SIGQUIT", "SIGPIPE", "SIGSTOP"}},
    {"gap", 6, {"0", "30", "60", "120", "250", "500"}},
    {"exit-handler", 6, {"none", "logging", "slow", "faulting", "deep-stack", "signals-blocked"}},
    {"seccomp", 3, {"none", "timer_create-refused", "clone-trapped"}},
    {"rlimit", 5, {"none", "NOFILE", "SIGPENDING", "AS", "NPROC"}},
    {"target", 3, {"file", "moved-folder", "fifo"}},
    {"fault-after", 3, {"10", "300", "2000"}},
    {"disk", 2, {"roomy", "full-small"}, 1},
}};

static_assert([] {
  for (const dimension &d : dimensions) {
    if (d.count == 0 || d.count > max_choices || d.since > table_version) return false;
    for (std::size_t i = 0; i < d.count; ++i)
      if (d.choices[i].empty()) return false;
  }
  return true;
}(), "every row has its choices named");

// The choices of one scenario, indexes into the rows above.
struct scenario {
  std::uint64_t seed = 0;
  unsigned version = table_version;
  std::array<std::uint8_t, d_count> pick{};

  std::string_view choice(dim d) const { return dimensions[d].choices[pick[d]]; }
  bool is(dim d, std::string_view name) const { return choice(d) == name; }
  // The choice read as a number, for the rows whose choices are numbers.
  unsigned number(dim d) const {
    unsigned n = 0;
    for (char c : choice(d)) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
  }
};

// splitmix64: every row gets its own draw, so a row added at the end leaves
// the earlier rows of every seed as they were.
constexpr std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr scenario draw(std::uint64_t seed, unsigned version = table_version) {
  scenario s;
  s.seed = seed;
  s.version = version;
  for (std::size_t d = 0; d < d_count; ++d)
    s.pick[d] = dimensions[d].since > version
                    ? 0
                    : static_cast<std::uint8_t>(mix(seed * 0x100 + d) % dimensions[d].count);
  return s;
}

// "S" or "S/V" as the replay command prints it.
scenario draw(const char *text);
std::string seed_text(const scenario &s);

// One line naming every choice: "threads=2 rate=full ...".
std::string describe(const scenario &s);

}  // namespace torture

#endif  // VORN_TORTURE_DIMENSIONS_H
