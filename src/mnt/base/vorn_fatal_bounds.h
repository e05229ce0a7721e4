// Every bound of a fatal run, with the reason for its value. A run may have
// interrupted any code and may meet a thread stopped for good, a pipe nobody
// drains or a callback that never returns: each wait it makes ends, and the
// ends are all here, where they can be weighed against each other.
#ifndef VORN_FATAL_BOUNDS_H
#define VORN_FATAL_BOUNDS_H

#include <stddef.h>
#include <time.h>

#include <array>

namespace vorn::fatal {

enum class bound : unsigned char {
  table_lock_wait,
  log_lock_wait,
  write_wait,
  writer_stop_wait,
  holder_stop_wait,
  writer_stop_poll,
  callback_window,
  unwind_window,
  naming_window,
  writing_window,
  exit_window,
  clock_tick,
  clock_step_cap,
  alarm_grace,
  reentries,
};

enum class unit : unsigned char { ms, entries };

struct bound_entry {
  bound id;
  long value;
  unit in;
  const char *reason;
};

inline constexpr std::array<bound_entry, 15> k_bounds = {{
    {bound::table_lock_wait, 2000, unit::ms,
     "another thread keeps the callback table's lock only to store one slot: longer, it is stuck "
     "in a handler of its own, and the run goes on without the lock"},
    {bound::log_lock_wait, 1000, unit::ms,
     "another thread keeps the logger's lock only to copy a line or write the buffer out: longer, "
     "it is stopped or blocked on a pipe, and the run writes with its own descriptor"},
    {bound::write_wait, 1000, unit::ms,
     "all writes of one run together wait this long for a pipe that does not take bytes: nobody "
     "may be reading it"},
    {bound::writer_stop_wait, 1000, unit::ms,
     "a thread writing the buffer out while the run goes on without the lock gets this long to "
     "finish the write it is in and stop; past it, it keeps its lines (none is written twice)"},
    {bound::holder_stop_wait, 50, unit::ms,
     "a lock holder that is not writing reaches a stop within one line's copy: one that has not "
     "stopped by then is stuck where it is"},
    {bound::writer_stop_poll, 10, unit::ms,
     "how often the run looks whether the holder has stopped: short against the waits above"},
    {bound::callback_window, 10000, unit::ms,
     "a host's clean-up callback may flush or send something: generous, then it is abandoned and "
     "the ones after it are skipped"},
    {bound::unwind_window, 2000, unit::ms,
     "capturing the frames reads only memory; only a damaged stack makes it take long"},
    {bound::naming_window, 1000, unit::ms,
     "naming one frame may wait for the loader's lock, which a slow library constructor holds: "
     "that frame and the ones after it are written as bare addresses"},
    {bound::writing_window, 4000, unit::ms,
     "the trace's writes wait for a pipe a bounded time already (write_wait, writer_stop_wait), "
     "with room for both and for the lock wait before them"},
    {bound::exit_window, 10000, unit::ms,
     "after a requested stop, exit runs the host's exit handlers and static destructors, which "
     "may flush a service's state: as long as a callback gets; past it the exit is cut, and says "
     "so (it may also stall on a C-library lock the interrupted code held)"},
    {bound::clock_tick, 50, unit::ms,
     "the watchdog's clock looks at the time this often: a window ends at most this late"},
    {bound::clock_step_cap, 250, unit::ms,
     "a look that comes much later than asked was mostly time the process spent stopped (or a "
     "machine too loaded to run the clock): it counts for this much at most, so stopping the "
     "process does not use a window up"},
    {bound::alarm_grace, 2000, unit::ms,
     "the watchdog's alarm not answered this long after a window ran out: the running code has "
     "blocked it (an exit handler or a callback that blocks every signal), and the clock ends the "
     "process itself"},
    {bound::reentries, 4, unit::entries,
     "entries of the handler on the running thread before it stops trying and ends at once: a "
     "callback's fault gets a trace, a fault in that trace ends the run"},
}};

constexpr bool bounds_in_order() {
  for (size_t i = 0; i < k_bounds.size(); ++i) {
    if (static_cast<size_t>(k_bounds[i].id) != i || k_bounds[i].value <= 0) return false;
  }
  return true;
}
static_assert(bounds_in_order(), "each bound sits at its own index and is positive");

// Read at compile time only: the table, reasons and all, never reaches the library.
consteval long value_of(bound b) {
  return k_bounds[static_cast<size_t>(b)].value;
}

// A bound in milliseconds; -1 for one that counts entries.
consteval long ms_of(bound b) {
  return k_bounds[static_cast<size_t>(b)].in == unit::ms ? value_of(b) : -1;
}

// A span of milliseconds as the system calls take it. Not consteval: a
// window armed again at run time is converted then; the table stays out.
constexpr struct timespec timespec_of_ms(long ms) {
  struct timespec span = {};
  span.tv_sec = ms / 1000;
  span.tv_nsec = (ms % 1000) * 1000000L;
  return span;
}

static_assert(ms_of(bound::writing_window) >=
                  ms_of(bound::log_lock_wait) + ms_of(bound::write_wait) +
                      ms_of(bound::writer_stop_wait),
              "writing a trace has room for every wait it may make");
static_assert(ms_of(bound::exit_window) >= ms_of(bound::callback_window),
              "a graceful stop's exit handlers get as long as a clean-up callback");
static_assert(ms_of(bound::alarm_grace) > ms_of(bound::clock_step_cap),
              "an alarm is sent again at several looks before it counts as unanswered");
static_assert(ms_of(bound::clock_tick) < ms_of(bound::clock_step_cap) &&
                  ms_of(bound::clock_step_cap) < ms_of(bound::naming_window),
              "a stopped process's late look never uses the shortest window up alone");

}  // namespace vorn::fatal

#endif  // VORN_FATAL_BOUNDS_H
