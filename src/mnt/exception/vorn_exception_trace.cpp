// The stack trace of the calling thread as one block of the log: the fault
// line, the opening marker, one line per frame, the closing marker and a
// line per module with its build-id. On the fatal path each part that may
// wait or fault (the unwinding, the naming of each frame) is a bounded step
// of its own (vorn_exception_stage.h); what a step given up leaves is
// written as far as it got. Everything here is async-signal-safe on the
// fatal path, as noted where it is not plain.
#include <execinfo.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "vorn_exception.h"
#include "vorn_exception_arch.h"
#include "vorn_exception_clock.h"
#include "vorn_exception_fault.h"
#include "vorn_exception_frame_text.h"
#include "vorn_exception_modules.h"
#include "vorn_exception_record.h"
#include "vorn_exception_stage.h"
#include "vorn_fatal_bounds.h"
#include "vorn_log_block.h"
#include "vorn_log_line_format.h"
#include "vorn_log_text.h"

namespace vorn::exception {

namespace {

constexpr int k_trace_depth = 100;
static_assert(k_trace_depth <= static_cast<int>(k_frame_cap), "the namer holds every frame");
constexpr unsigned k_trace_level = 4;  // "EXCEPTION"
// A frame's text is at most what one log line holds.
constexpr size_t k_frame_text_cap = 1024;
static_assert(k_unnamed_cap <= k_frame_text_cap);

// "################# trace_info_%d ##################", built without printf.
size_t format_marker(char *out, int signal_type) {
  char *p = text::put_text(out, line_format::k_marker_head);
  p = text::put_int(p, signal_type, 1);
  p = text::put_text(p, line_format::k_marker_tail);
  return static_cast<size_t>(p - out);
}

// The naming of a trace shares the writing window: its steps each have a
// naming window of their own, inside what is left of the writing window,
// which is armed again with what is left after each step rather than
// afresh. A step starts only while what is left holds a whole naming
// window and the waits of the writes still to come (the closing marker and
// the module lines): past that the frames are written bare.
constexpr long k_closing_room_ms =
    fatal::ms_of(fatal::bound::write_wait) + fatal::ms_of(fatal::bound::writer_stop_wait);
static_assert(fatal::ms_of(fatal::bound::writing_window) >=
                  fatal::ms_of(fatal::bound::log_lock_wait) +
                      fatal::ms_of(fatal::bound::naming_window) + k_closing_room_ms,
              "the writing window has room for one naming step at least after its lock wait");

long ms_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// What the naming steps share: the namer, and when the writing window began.
struct naming_run {
  frame_namer *namer;
  struct timespec window_start;
  size_t index;  // the frame or module of the current step
};

long writing_ms_left(const naming_run &r) {
  return fatal::ms_of(fatal::bound::writing_window) - ms_since(r.window_start);
}

void locate_step(void *arg) {
  naming_run &r = *static_cast<naming_run *>(arg);
  r.namer->locate(r.index);
}

void table_step(void *arg) {
  naming_run &r = *static_cast<naming_run *>(arg);
  r.namer->read_table(r.index);
}

// Runs one naming step of the fatal path; false when it was given up or
// there is no room left for it.
bool naming_step(naming_run &r, void (*step)(void *), size_t index) {
  if (writing_ms_left(r) < fatal::ms_of(fatal::bound::naming_window) + k_closing_room_ms) {
    return false;
  }
  r.index = index;
  const bool finished = run_step(fatal_stage::naming, step, &r);
  const long left = writing_ms_left(r);
  clock::arm(left > 0 ? left : 1);
  return finished;
}

// Names the frames: each located by the loader, then each module's table
// read once for the frames the loader left unnamed. On the fatal path each
// is a step of its own: locating may wait for the loader's lock, cut off
// or faulting, that frame and the ones after it stay bare; a table given
// up leaves its module's frames in the loader's form.
void name_frames(frame_namer &namer, module_table &modules, bool fatal, naming_run &r) {
  size_t located = 0;
  for (; located < namer.count(); ++located) {
    if (!fatal) {
      namer.locate(located);
    } else if (!naming_step(r, locate_step, located)) {
      break;
    }
  }
  for (size_t m = 0; m < modules.count(); ++m) {
    if (!fatal) {
      namer.read_table(m);
    } else {
      naming_step(r, table_step, m);
    }
  }
}

// One line per frame, named where naming got that far, each cut to fit a
// line; a frame with no name is shown as backtrace_symbols shows it. The
// interrupted address the unwinder could not get past (bare) is named only
// where it is code: a call into nothing stays bare. The interrupted frame
// after the restorer, and the restorer's, are no return addresses.
void put_frames(void *const *buffer, int trace_id, int bare, int interrupted, bool fatal,
                log::policy log, module_table *modules, const char *program,
                const struct timespec &window_start) {
  frame_namer namer(modules, program);
  for (int i = 0; i < trace_id; ++i) {
    const bool exact = interrupted >= 0 && (i == interrupted || i == interrupted - 1);
    namer.add(buffer[i], exact, i == bare);
  }
  naming_run r = {&namer, window_start, 0};
  name_frames(namer, *modules, fatal, r);
  const size_t cap = log::block::text_cap(log, k_trace_level);
  for (size_t i = 0; i < namer.count(); ++i) {
    char text[k_frame_text_cap];
    const size_t len = namer.text(i, text, cap);
    log::block::line(log, k_trace_level, text, len);
  }
}

// "module: <path> build-id <hex>" for each module with a frame in the trace.
void put_modules(log::policy log, const module_table &modules) {
  for (size_t i = 0; i < modules.count(); ++i) {
    char line[k_frame_text_cap];
    const size_t len = format_module(line, sizeof line, modules.at(i));
    if (len > 0) log::block::line(log, k_trace_level, line, len);
  }
}

// The index of the frame that returns into the kernel's restorer, or -1.
int restorer_frame(void *const *buffer, int trace_id) {
  for (int i = 0; i < trace_id; ++i) {
    if (buffer[i] == g_exception.interrupted_ret) return i;
  }
  return -1;
}

// The search for the callers of an interrupted address, kept by
// callers_after across the steps that try the machine's ways back. way,
// found and tried are read again after a jump back.
struct callers_search {
  mcontext_t *live;  // the context the unwinder reads, stepped in place
  mcontext_t saved;  // as the kernel left it
  void **buffer;
  int first;
  volatile int way;       // the way being tried
  volatile int found;     // the frame count with the best way so far
  volatile bool tried;    // every way the machine has was tried
  void *more[k_trace_depth];
  int count;
};

// Unwinds again from the context stepped back to its caller by `way`;
// returns the index in more of the caller's frame, or -1 when the unwinder
// got no further than the restorer.
int unwind_from_caller(callers_search &s) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.count = backtrace(s.more, k_trace_depth);
  const int restorer = restorer_frame(s.more, s.count);
  return restorer >= 0 && s.count > restorer + 1 ? restorer + 1 : -1;
}

// Tries the ways from search->way on; the one that finds the most callers
// is kept (a wrong way stops soon, in garbage). A way's loads read the
// interrupted stack: a fault goes back to the step's start.
void try_ways_back(void *arg) {
  callers_search &s = *static_cast<callers_search *>(arg);
  for (;;) {
    if (!arch::step_to_caller(s.way, s.live, s.saved)) {
      s.tried = true;
      return;
    }
    const int caller = unwind_from_caller(s);
    if (caller >= 0 && s.first + (s.count - caller) > s.found) {
      int n = s.first;
      for (int i = caller; i < s.count && n < k_trace_depth; ++i) s.buffer[n++] = s.more[i];
      s.found = n;
    }
    s.way = s.way + 1;
  }
}

// The callers of the interrupted frame, stored from buffer[first] on, found
// by the way back that reaches furthest; returns the new frame count. A way
// that faults or stalls is given up and the next one tried, in a window of
// its own.
int callers_after(void **buffer, const int first) {
  // The context is stepped back in place, where the unwinder reads it, and
  // put back as it was whatever happens.
  mcontext_t *const live = &g_exception.interrupted->uc_mcontext;
  callers_search search = {live, *live, buffer, first, 0, first, false, {}, 0};
  while (!search.tried) {
    if (!run_step(fatal_stage::unwinding, try_ways_back, &search)) search.way = search.way + 1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  *live = search.saved;
  return search.found;
}

// When the unwinder stopped at the interrupted address (a null call, a call
// into data, code without unwinding information), the callers are found from
// the interrupted context instead. The interrupted address stays in the
// trace as the frame after the restorer's, its index in *bare; the callers
// follow it. Returns the new frame count.
int recover_callers(void **buffer, int trace_id, int *bare) {
  if (g_exception.interrupted == nullptr) return trace_id;
  const int restorer = restorer_frame(buffer, trace_id);
  if (restorer < 0 || trace_id > restorer + 2 || restorer + 2 > k_trace_depth) return trace_id;
  buffer[restorer + 1] = reinterpret_cast<void *>(arch::interrupted_ip(g_exception.interrupted));
  *bare = restorer + 1;
  return callers_after(buffer, restorer + 2);
}

// Room in front of the trace's frames for those of the capture itself:
// capture_frames', run_step's, and a sanitizer's, whose backtrace calls the
// C library's from a frame of its own.
constexpr int k_capture_room = 4;

// The stack of this thread. Captured as a step of the trace, it starts with
// the capture's own frames, up to the one that returns into run_step.
struct capture {
  void *frames[k_capture_room + k_trace_depth];
  const void *into_step;  // capture_frames' return address, in run_step
  int count;
};

// Not inlined: its return address is the one the frame of run_step has in
// the capture. backtrace stores each frame as it goes, so a capture given
// up keeps what it stored.
[[gnu::noinline]] void capture_frames(void *arg) {
  capture &c = *static_cast<capture *>(arg);
  c.into_step = __builtin_return_address(0);
  c.count = backtrace(c.frames, k_capture_room + k_trace_depth);
}

// The index of the trace's first frame in a capture made as a step: the one
// after run_step's (the trace's own frame). 0, keeping every frame, should
// run_step's not be in the room.
int first_own_frame(const capture &c) {
  for (int i = 0; i < k_capture_room; ++i) {
    if (c.frames[i] == c.into_step) return i + 1;
  }
  return 0;
}

}  // namespace

}  // namespace vorn::exception

// Not inlined, so that the first frame of every trace is this function's
// own. The opening marker is in the log before the unwinding starts, so a
// fault while unwinding still leaves the crash in the log.
extern "C" __attribute__((noinline)) void vorn_exception_trace(int signal_type) {
  using namespace vorn::exception;
  const bool fatal = on_fatal_path();
  if (fatal) enter_stage(fatal_stage::writing);
  char marker[64];
  const size_t marker_len = format_marker(marker, signal_type);
  // What faulted, if the kernel raised the signal for a fault: the line
  // right before the opening marker, in the same block.
  char fault[k_fault_text_cap];
  const size_t fault_len = fatal ? format_fault(fault, signal_type, g_exception.interrupted) : 0;
  // The run writes with the log's fatal policy; a trace a host asks for
  // takes whatever policy its call finds.
  const vorn::log::policy log = fatal ? vorn::log::policy::fatal : vorn::log::entry_policy();
  if (!vorn::log::block::begin(log, k_trace_level, marker, marker_len, fault, fault_len)) return;
  // Captured here, not in a call of its own: the frame after run_step's in
  // the capture is this function's, the trace's first.
  capture c = {};
  void **buffer = c.frames;
  int trace_id = 0;
  if (!fatal) {
    trace_id = backtrace(buffer, k_trace_depth);
  } else {
    const bool whole = run_step(fatal_stage::unwinding, capture_frames, &c);
    buffer = c.frames + first_own_frame(c);
    if (whole) {
      trace_id = static_cast<int>(c.frames + c.count - buffer);
      if (trace_id < 0) trace_id = 0;
      if (trace_id > k_trace_depth) trace_id = k_trace_depth;
    } else {
      // The unwinder faulted or stalled: the frames it stored so far.
      while (trace_id < k_trace_depth && buffer[trace_id] != nullptr) ++trace_id;
    }
  }
  int bare = -1;  // the interrupted address when it had no code: shown bare
  if (fatal) trace_id = recover_callers(buffer, trace_id, &bare);
  // The frame the signal interrupted, after the restorer's: no return address.
  const int restorer = fatal && g_exception.interrupted != nullptr ? restorer_frame(buffer, trace_id) : -1;
  module_table modules;
  char program[k_frame_text_cap];  // the module lines' path for the program
  const bool program_known = program_path(program, sizeof program) > 0;
  struct timespec window_start;
  clock_gettime(CLOCK_MONOTONIC, &window_start);
  put_frames(buffer, trace_id, bare, restorer >= 0 ? restorer + 1 : -1, fatal, log, &modules,
             program_known ? program : nullptr, window_start);
  vorn::log::block::line(log, k_trace_level, marker, marker_len);
  put_modules(log, modules);
  modules.close_files();
  vorn::log::block::finish(log);
}
