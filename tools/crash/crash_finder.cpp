/*
 * Finds crash traces in log lines fed one at a time to add, keyed by thread (pid and tid): an
 * EXCEPTION marker opens a trace, frame lines collect in it, and a marker of the same signal
 * closes it complete. The thread's fault line just before the opening marker and the recent thread
 * and process lines kept in recent_lines go with it, and module lines right after the trace add
 * build ids. Finished crashes wait in ready_ by sequence number and reach the sink in log order
 * once no earlier trace is open or awaiting modules; finish flushes the rest.
 */
#include "crash_finder.h"

#include <string.h>

#include <algorithm>

#include "frame_text.h"
#include "vorn_log_line_format.h"

namespace vorn::crash {

namespace {

// Bounds on what is kept, whatever the log holds.
constexpr size_t k_max_keys = 1024;
// Past this many open traces, open_trace first closes the oldest as incomplete.
constexpr size_t k_max_open = 64;
constexpr size_t k_max_ready = 64;

constexpr std::string_view k_exception = vorn::line_format::k_level_exception;
constexpr std::string_view k_fault_head = vorn::line_format::k_fault_head;
constexpr std::string_view k_module_head = vorn::line_format::k_module_head;
constexpr std::string_view k_log_started = vorn::line_format::k_log_started;

bool starts_with(std::string_view s, std::string_view head) {
  return s.substr(0, head.size()) == head;
}

// What may stand inside a trace: any EXCEPTION line but a marker, a fault
// line or a module line (a torn frame line too).
bool is_frame_line(const log_line &line) {
  // parse_marker needs somewhere to write the signal; the value is not used here.
  int signal = 0;
  return line.level == k_exception && !starts_with(line.message, k_fault_head) &&
         !starts_with(line.message, k_module_head) && !parse_marker(line.message, signal);
}

// Copies the fields into owned strings and tags them with seq, which context() uses to order and
// deduplicate.
context_line context_of(uint64_t seq, const log_line &line) {
  return context_line{seq, std::string(line.time), line.tid, std::string(line.level),
                      std::string(line.message)};
}

}  // namespace

// Prefixes the abbreviation with "SIG" (11 gives "SIGSEGV"); outside 1 to 64, or with no
// abbreviation, it gives "signal 70". open_trace compares this text with a fault line's signal.
std::string signal_name(int signal) {
  const char *abbrev = signal > 0 && signal < 65 ? sigabbrev_np(signal) : nullptr;
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

// Returns a pointer into build_ids, or null when the module is not listed; take_module_line uses
// it to skip repeats.
const std::string *crash::build_id(const std::string &module) const {
  for (const auto &[logged, id] : build_ids) {
    if (logged == module) return &id;
  }
  return nullptr;
}

// Keeps up to per_key_ lines for each of at most max_keys_ keys; a new key when full evicts the
// one touched least recently. Once full, a key's lines form a ring: with per_key_ 3, lines a, b, c
// then d put d in slot 0 and next becomes 1, so the vector is not in log order.
void recent_lines::add(thread_id key, const context_line &line) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() == max_keys_) {
      entries_.erase(by_age_.back());
      by_age_.pop_back();
    }
    by_age_.push_front(key);
    it = entries_.emplace(key, entry{{}, 0, by_age_.begin()}).first;
  } else {
    // splice moves the key to the front and leaves the iterator held in entry.age valid.
    by_age_.splice(by_age_.begin(), by_age_, it->second.age);
  }
  entry &e = it->second;
  if (e.lines.size() < per_key_) {
    e.lines.push_back(line);
  } else {
    e.lines[e.next] = line;
    e.next = (e.next + 1) % per_key_;
  }
}

// Null for a key never added or already evicted.
const std::vector<context_line> *recent_lines::find(thread_id key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.lines;
}

// The process store uses tid 0 as its key, so every thread of a pid shares one entry.
crash_finder::crash_finder(sink out)
    : out_(std::move(out)),
      by_thread_(k_thread_context, k_max_keys),
      by_process_(k_process_context, k_max_keys) {}

void crash_finder::add(std::string_view file, size_t number, const log_line &line) {
  // Every line counts, including taken module lines, so seq follows log order.
  ++seq_;
  const thread_id thread{line.pid, line.tid};
  // A line that is not an awaited module line ends them inside take_module_line and is then
  // handled as usual.
  if (awaiting_modules_ && take_module_line(thread, line)) return;
  const bool exception = line.level == k_exception;
  // A fresh log start for a pid cuts that process's open traces incomplete and turns its held
  // loose frames into context.
  if (!exception && line.message == k_log_started) process_started(line.pid);
  const auto open = open_.find(thread);
  int signal = 0;
  // An open trace of the same signal closes complete with module lines expected; one of another
  // signal closes incomplete and a new trace opens. With none open, frames held just before make
  // this the closing marker of a trace whose start is missing.
  if (exception && parse_marker(line.message, signal)) {
    if (open != open_.end()) {
      const bool closes = open->second.signal == signal;
      close_trace(thread, closes, closes);
      if (closes) return;
    } else if (close_loose_frames(thread, signal)) {
      return;
    }
    open_trace(file, number, line, signal);
    return;
  }
  const bool frame_line = is_frame_line(line);
  if (open != open_.end()) {
    crash &c = open->second;
    if (frame_line) {
      // Past k_max_frames, frames are only counted.
      if (c.frames.size() < k_max_frames) {
        c.frames.emplace_back(line.message);
      } else {
        ++c.frames_dropped;
      }
      return;
    }
    // The thread went on: the trace was cut short. Module lines right
    // after its marker show that marker closed a trace whose start is
    // missing; after frames, that its closing marker was lost. Either way
    // they are the trace's own.
    const bool modules = exception && starts_with(line.message, k_module_head);
    if (modules && c.frames.empty()) c.start_missing = true;
    close_trace(thread, false, modules);
    if (modules && take_module_line(thread, line)) return;
  }
  const context_line kept = context_of(seq_, line);
  // A fault line not directly followed by its marker becomes ordinary context.
  release_pending_fault(thread);
  // A host logs at the trace's level too: only what reads as a frame may be
  // the rest of a trace whose start is missing.
  if (frame_line && parse_frame(line.message).form != frame_form::unreadable) {
    hold_loose_frame(thread, file, number, kept);
    return;
  }
  release_loose_frames(thread);
  fault_info f;
  // Held until the thread's next line: a marker takes it as its fault, anything else releases it
  // as context. When the map is full, every pending fault is dropped.
  if (exception && starts_with(line.message, k_fault_head) && parse_fault(line.message, f)) {
    if (pending_fault_.size() == k_max_keys) pending_fault_.clear();  // as the context forgets
    pending_fault_.emplace(thread, std::make_pair(kept, std::move(f)));
    return;
  }
  keep_as_context(thread, kept);
}

void crash_finder::keep_as_context(thread_id thread, const context_line &line) {
  by_thread_.add(thread, line);
  by_process_.add(thread_id{thread.pid, 0}, line);
}

void crash_finder::hold_loose_frame(thread_id thread, std::string_view file, size_t number,
                                    const context_line &line) {
  auto it = loose_.find(thread);
  if (it == loose_.end()) {
    // When loose_ is full, every held thread's frames become context before this one is added.
    if (loose_.size() == k_max_keys) {
      while (!loose_.empty()) release_loose_frames(loose_.begin()->first);
    }
    it = loose_.emplace(thread, loose_frames{std::string(file), number, {}, 0}).first;
  }
  loose_frames &held = it->second;
  if (held.lines.size() < k_max_frames) {
    held.lines.push_back(line);
  } else {
    ++held.dropped;
  }
}

// Frames not followed by a marker were ordinary lines after all.
void crash_finder::release_loose_frames(thread_id thread) {
  const auto it = loose_.find(thread);
  if (it == loose_.end()) return;
  for (const context_line &l : it->second.lines) keep_as_context(thread, l);
  loose_.erase(it);
}

// A marker right after frame lines of its thread closes them: the log
// began inside that trace.
bool crash_finder::close_loose_frames(thread_id thread, int signal) {
  const auto it = loose_.find(thread);
  if (it == loose_.end()) return false;
  loose_frames &held = it->second;
  crash c;
  c.seq = held.lines.front().seq;
  c.time = held.lines.front().time;
  c.pid = thread.pid;
  c.tid = thread.tid;
  c.signal = signal;
  c.start_missing = true;
  c.file = std::move(held.file);
  c.line = held.line;
  for (context_line &l : held.lines) c.frames.push_back(std::move(l.message));
  c.frames_dropped = held.dropped;
  loose_.erase(it);
  // The frames never went into the context, so it holds only the lines before them.
  c.before = context(thread);
  hand_on(std::move(c), thread, true);
  return true;
}

void crash_finder::process_started(long pid) {
  std::vector<thread_id> cut;
  for (const auto &[thread, c] : open_) {
    if (thread.pid == pid) cut.push_back(thread);
  }
  for (const thread_id thread : cut) close_trace(thread, false, false);
  std::vector<thread_id> held;
  for (const auto &[thread, l] : loose_) {
    if (thread.pid == pid) held.push_back(thread);
  }
  for (const thread_id thread : held) release_loose_frames(thread);
}

// Moves the held fault line into the context stores, in place of attaching it to a trace.
void crash_finder::release_pending_fault(thread_id thread) {
  const auto it = pending_fault_.find(thread);
  if (it == pending_fault_.end()) return;
  keep_as_context(thread, it->second.first);
  pending_fault_.erase(it);
}

// Takes only the awaited thread's EXCEPTION lines that parse as module lines; at most
// k_max_module_lines are kept, one per module name.
bool crash_finder::take_module_line(thread_id thread, const log_line &line) {
  std::string module;
  std::string id;
  if (awaiting_modules_->first != thread || line.level != k_exception ||
      !parse_module_line(line.message, module, id)) {
    // The module lines stand right after the trace: anything else ends them.
    end_module_lines();
    return false;
  }
  // The awaited crash is still in ready_: pass_on_ready stops before its seq while
  // awaiting_modules_ is set.
  crash &c = ready_.at(awaiting_modules_->second);
  if (c.build_ids.size() < k_max_module_lines && c.build_id(module) == nullptr) {
    c.build_ids.emplace_back(std::move(module), std::move(id));
  }
  return true;
}

void crash_finder::end_module_lines() {
  awaiting_modules_.reset();
  pass_on_ready();
}

// With nothing open and no modules awaited, every ready crash is passed on.
void crash_finder::finish() {
  end_module_lines();
  while (!open_.empty()) close_oldest();
  pass_on_ready();
}

void crash_finder::open_trace(std::string_view file, size_t number, const log_line &line,
                              int signal) {
  if (open_.size() == k_max_open) close_oldest();
  const thread_id thread{line.pid, line.tid};
  crash c;
  c.seq = seq_;
  c.time = std::string(line.time);
  c.pid = line.pid;
  c.tid = line.tid;
  c.signal = signal;
  c.file = std::string(file);
  c.line = number;
  // The fault line is the thread's line right before the marker, and names
  // the marker's signal: one of another signal is not this trace's fault
  // and stays an ordinary line of the context.
  if (const auto fault = pending_fault_.find(thread); fault != pending_fault_.end()) {
    // Compares against the text form, so a fault naming "SIGSEGV" matches a marker of signal 11.
    if (fault->second.second.signal == signal_name(signal)) {
      c.fault = std::move(fault->second.second);
      pending_fault_.erase(fault);
    } else {
      release_pending_fault(thread);
    }
  }
  // The context is taken when the trace opens, so later lines of the thread are not part of it.
  c.before = context(thread);
  open_.emplace(thread, std::move(c));
}

// Called only for a thread with an open trace; the iterator is not checked.
void crash_finder::close_trace(thread_id thread, bool complete, bool modules_follow) {
  const auto it = open_.find(thread);
  crash c = std::move(it->second);
  open_.erase(it);
  c.complete = complete;
  hand_on(std::move(c), thread, modules_follow);
}

// The crash is keyed by the seq of its opening line. With modules_follow, passing on waits so
// module lines can still reach it.
void crash_finder::hand_on(crash &&c, thread_id thread, bool modules_follow) {
  const uint64_t seq = c.seq;
  ready_.emplace(seq, std::move(c));
  if (ready_.size() > k_max_ready) close_oldest();
  if (modules_follow) {
    awaiting_modules_ = std::make_pair(thread, seq);
    return;
  }
  pass_on_ready();
}

// Moves the open trace with the lowest seq into ready_ as incomplete, without passing anything on;
// does nothing when none is open.
void crash_finder::close_oldest() {
  const auto oldest =
      std::min_element(open_.begin(), open_.end(),
                       [](const auto &a, const auto &b) { return a.second.seq < b.second.seq; });
  if (oldest == open_.end()) return;
  oldest->second.complete = false;
  const uint64_t seq = oldest->second.seq;
  ready_.emplace(seq, std::move(oldest->second));
  open_.erase(oldest);
}

void crash_finder::pass_on_ready() {
  // Ready crashes earlier than every open or awaited trace may go: with ready seqs 5 and 12 and a
  // trace open at 9, 5 goes and 12 waits.
  uint64_t first_open = awaiting_modules_ ? awaiting_modules_->second : UINT64_MAX;
  for (const auto &[thread, c] : open_) first_open = std::min(first_open, c.seq);
  while (!ready_.empty() && ready_.begin()->first < first_open) {
    crash c = std::move(ready_.begin()->second);
    ready_.erase(ready_.begin());
    out_(std::move(c));
  }
}

// The thread's last lines and the process's, each once, in the order logged.
std::vector<context_line> crash_finder::context(thread_id thread) const {
  std::vector<context_line> lines;
  for (const std::vector<context_line> *kept :
       {by_thread_.find(thread), by_process_.find(thread_id{thread.pid, 0})}) {
    if (kept != nullptr) lines.insert(lines.end(), kept->begin(), kept->end());
  }
  std::sort(lines.begin(), lines.end(),
            [](const context_line &a, const context_line &b) { return a.seq < b.seq; });
  lines.erase(
      std::unique(lines.begin(), lines.end(),
                  [](const context_line &a, const context_line &b) { return a.seq == b.seq; }),
      lines.end());
  return lines;
}

}  // namespace vorn::crash
