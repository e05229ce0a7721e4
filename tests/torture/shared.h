// What the host tells the driver while it runs, in a memory file both map:
// how far each logging thread got, which callbacks ran, which processes it
// made. Written with atomics only, since the host may die at any instruction.
#ifndef VORN_TORTURE_SHARED_H
#define VORN_TORTURE_SHARED_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace torture {

inline constexpr std::size_t max_threads = 9;    // the first thread and up to 8 more
inline constexpr std::size_t max_callbacks = 4;  // the table holds 5, the log's close is one
inline constexpr std::size_t max_children = 512;
inline constexpr std::size_t max_writers = 8;
inline constexpr std::size_t writer_lines = 5;

// What a process of the scenario other than the host is.
enum child_kind : int {
  child_before = 1,     // forked before the signal, logs and exits
  child_during = 2,     // forked by a thread while the run may be going
  child_spawned = 3,    // started with posix_spawn while the run may be going
  child_callback = 4,   // forked by a callback, faults
  child_writer = 5,     // a short writer started with posix_spawn
};

struct child_record {
  std::atomic<int> pid;
  std::atomic<int> kind;
  std::atomic<int> lines;  // lines whose call returned
};

struct shared_state {
  std::atomic<int> host_pid;
  std::atomic<int> ready;         // threads started, filter and limits set
  std::atomic<int> fault_now;     // the crashing thread is about to take its signal
  std::atomic<int> crash_tid;     // that thread, for a signal the host raises
  std::atomic<int> target_tid;    // the thread tgkill aims at
  std::atomic<std::uint64_t> lines[max_threads];         // lines whose call returned
  std::atomic<std::uint64_t> bytes[max_threads];         // their bytes
  std::atomic<std::uint64_t> before_signal[max_threads]; // lines returned before the signal
  std::atomic<int> snapshot_taken;
  std::atomic<int> moved;         // the log's folder was moved away
  std::atomic<int> callback_runs[max_callbacks];
  std::atomic<int> callback_order[max_callbacks];
  std::atomic<int> callback_seq;
  std::atomic<std::int64_t> callback_ns[max_callbacks];  // CLOCK_MONOTONIC when each began
  std::atomic<int> callback_started;  // a slow callback is in its sleep
  std::atomic<int> child_callback_runs;
  std::atomic<int> writers_ready;
  std::atomic<int> writers_go;
  std::atomic<int> child_count;
  child_record children[max_children];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "shared between processes, so no lock may hide inside an atomic");

// The log's documented limit: a line that takes the count past it rotates.
inline constexpr std::uint64_t log_limit = 102400;

}  // namespace torture

#endif  // VORN_TORTURE_SHARED_H
