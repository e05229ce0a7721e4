// Finds the crashes in a stream of log lines. A crash is an EXCEPTION line
// holding exactly the marker with a number N, the EXCEPTION lines of the same
// process and thread after it (its frames), and the same marker again. Lines
// of other threads and processes may stand between them. A trace that ends
// otherwise (the log ends, the thread logs something else, a new trace
// starts on it, the process starts anew) is handed on as incomplete.
//
// The two markers are the same text, so a trace cut short must not pair with
// a marker of the next crash. Only frame lines stand inside a trace: a fault
// line or a module line on its thread ends it as cut. Frame lines with no
// trace open stand before a marker only when the log begins inside a trace:
// that marker closes them, as a trace whose start is missing, and a marker
// followed at once by module lines was a closing one too.
//
// Only what a crash needs is kept: the few lines each thread and process
// logged last, the traces still open, and the crashes that wait for an
// older open trace to end so that crashes come out in the order they began.
#ifndef VORN_CRASH_CRASH_FINDER_H
#define VORN_CRASH_CRASH_FINDER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log_line.h"

namespace vorn::crash {

// The handler writes at most k_trace_limit frames: a trace that long may
// have lost its outer frames. Lines past k_max_frames are counted, not kept.
constexpr size_t k_trace_limit = 100;
constexpr size_t k_max_frames = 256;
// Module lines kept per trace; one per module with a frame, so at most one per frame.
constexpr size_t k_max_module_lines = k_max_frames;
constexpr size_t k_thread_context = 3;
constexpr size_t k_process_context = 5;

struct context_line {
  uint64_t seq = 0;  // position among the lines read
  std::string time;
  long tid = 0;
  std::string level;
  std::string message;
};

struct crash {
  uint64_t seq = 0;  // position of the opening marker among the lines read
  std::string time;  // of the opening marker
  long pid = 0;
  long tid = 0;
  int signal = 0;
  bool complete = false;
  // The log begins inside the trace: only its closing marker and the frames
  // before it are there. Such a trace is never complete.
  bool start_missing = false;
  std::string file;  // where the opening marker stands
  size_t line = 0;
  std::vector<context_line> before;  // the thread's and the process's last lines, in order
  std::vector<std::string> frames;   // the frame lines' messages, innermost first
  size_t frames_dropped = 0;         // lines past k_max_frames
  std::optional<fault_info> fault;   // the fault line logged right before the trace
  // The module lines after the closing marker: the module as logged, and its
  // build-id in hex, empty for a module that has none. Empty for older logs.
  std::vector<std::pair<std::string, std::string>> build_ids;

  // Exactly as many frames as the handler writes at most: outer ones may be missing.
  bool at_frame_limit() const { return frames.size() + frames_dropped >= k_trace_limit; }
  // The logged build-id of a module; nullptr when the log gave none for it.
  const std::string *build_id(const std::string &module) const;
};

// "SIGSEGV" for 11; "signal N" for a number no signal has.
std::string signal_name(int signal);

// A thread of a process; a process alone has tid 0.
struct thread_id {
  long pid = 0;
  long tid = 0;
  bool operator==(const thread_id &) const = default;
};

struct thread_id_hash {
  size_t operator()(const thread_id &t) const {
    return std::hash<long>()(t.pid) * 31 + std::hash<long>()(t.tid);
  }
};

// The last lines of one key (a process or a thread), for as many keys as
// were seen most recently.
class recent_lines {
 public:
  recent_lines(size_t per_key, size_t max_keys) : per_key_(per_key), max_keys_(max_keys) {}
  void add(thread_id key, const context_line &line);
  const std::vector<context_line> *find(thread_id key) const;

 private:
  struct entry {
    std::vector<context_line> lines;  // a ring of per_key_ lines
    size_t next = 0;
    std::list<thread_id>::iterator age;
  };
  size_t per_key_;
  size_t max_keys_;
  std::unordered_map<thread_id, entry, thread_id_hash> entries_;
  std::list<thread_id> by_age_;  // most recent first
};

class crash_finder {
 public:
  using sink = std::function<void(crash &&)>;
  explicit crash_finder(sink out);

  void add(std::string_view file, size_t number, const log_line &line);
  // The input has ended: open traces are handed on as incomplete.
  void finish();

 private:
  void open_trace(std::string_view file, size_t number, const log_line &line, int signal);
  void close_trace(thread_id thread, bool complete, bool modules_follow);
  void close_oldest();
  void pass_on_ready();
  std::vector<context_line> context(thread_id thread) const;

  // A trace just closed takes the module lines that follow it on its thread.
  bool take_module_line(thread_id thread, const log_line &line);
  void hand_on(crash &&c, thread_id thread, bool modules_follow);

  // Frame lines of a thread with no trace open, held until it is known
  // whether a closing marker follows them.
  struct loose_frames {
    std::string file;  // where the first stands
    size_t line = 0;
    std::vector<context_line> lines;
    size_t dropped = 0;
  };
  void hold_loose_frame(thread_id thread, std::string_view file, size_t number,
                        const context_line &line);
  bool close_loose_frames(thread_id thread, int signal);
  void release_loose_frames(thread_id thread);
  // The process started anew: its traces still open were cut short.
  void process_started(long pid);
  void end_module_lines();

  // A fault line waits for the opening marker it stands before; any other
  // line of its thread makes it an ordinary line of the context.
  void keep_as_context(thread_id thread, const context_line &line);
  void release_pending_fault(thread_id thread);

  sink out_;
  uint64_t seq_ = 0;
  std::optional<std::pair<thread_id, uint64_t>> awaiting_modules_;  // its thread and seq
  recent_lines by_thread_;
  recent_lines by_process_;
  std::unordered_map<thread_id, crash, thread_id_hash> open_;
  std::unordered_map<thread_id, std::pair<context_line, fault_info>, thread_id_hash> pending_fault_;
  std::unordered_map<thread_id, loose_frames, thread_id_hash> loose_;
  std::map<uint64_t, crash> ready_;  // ended, by seq, waiting for older open traces
};

}  // namespace vorn::crash

#endif  // VORN_CRASH_CRASH_FINDER_H
