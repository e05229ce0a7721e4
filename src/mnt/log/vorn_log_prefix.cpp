// The prefix of a line (vorn_log_prefix.h).
#include "vorn_log_prefix.h"

#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "vorn_log.h"
#include "vorn_log_line_format.h"
#include "vorn_log_text.h"

namespace vorn::log {

namespace {

constexpr std::array<const char *, 5> k_level_names = {
    line_format::k_level_debug, line_format::k_level_info, line_format::k_level_warn,
    line_format::k_level_error, line_format::k_level_exception};
// The public header names each level by the text at its index here.
static_assert(VORN_LOG_DEBUG == 0 && VORN_LOG_INFO == 1 && VORN_LOG_WARN == 2 &&
              VORN_LOG_ERROR == 3 && VORN_LOG_EXCEPTION == 4 &&
              VORN_LOG_EXCEPTION + 1 == k_level_names.size());

// What ends a line's prefix, "<LEVEL>]: ", with its length: building a
// prefix copies it without measuring it.
struct level_tail {
  char text[16];
  size_t len;
};

constexpr level_tail make_level_tail(const char *name) {
  level_tail t{};
  for (; name[t.len] != '\0'; ++t.len) t.text[t.len] = name[t.len];
  for (const char *s = line_format::k_level_tail; *s != '\0'; ++s) t.text[t.len++] = *s;
  return t;
}

constexpr std::array<level_tail, k_level_names.size() + 1> k_level_tails = {
    make_level_tail(k_level_names[0]), make_level_tail(k_level_names[1]),
    make_level_tail(k_level_names[2]), make_level_tail(k_level_names[3]),
    make_level_tail(k_level_names[4]), make_level_tail(line_format::k_level_unknown)};

const level_tail &level_tail_of(unsigned level) {
  return k_level_tails[level < k_level_names.size() ? level : k_level_names.size()];
}

// The stamp text of the second the calling thread last logged in, so that
// most lines are built without a system call.
struct stamp_cache {
  bool valid;
  time_t second;
  size_t len;
  char text[text::k_stamp_cap];
};
constinit thread_local stamp_cache t_stamp{};

pid_t current_pid() {
  pid_t pid = g_log.pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = static_cast<pid_t>(syscall(SYS_getpid));
  g_log.pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// The stamp in local time, formatted once per second per thread.
const stamp_cache *local_stamp() {
  const time_t now = time(nullptr);
  stamp_cache &c = t_stamp;
  if (c.valid && c.second == now) return &c;
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return nullptr;
  g_log.utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  c.len = text::format_stamp(c.text, text::civil_from_tm(tm), current_pid(), current_tid());
  c.second = now;
  c.valid = true;
  return &c;
}

// The stamp by arithmetic alone: time(2) and getpid(2) are
// async-signal-safe, and neither the cache nor the pid field is trusted
// (the signal may have interrupted their update).
size_t fatal_stamp(char *line) {
  const int64_t local = static_cast<int64_t>(time(nullptr)) +
                        g_log.utc_offset.load(std::memory_order_relaxed);
  return text::format_stamp(line, text::civil_from_seconds(local),
                            static_cast<long>(syscall(SYS_getpid)),
                            static_cast<long>(current_tid()));
}

}  // namespace

// The stamp and the tail are copied whole, arrays of a fixed size that the
// compiler copies without a call; what lies past their text is overwritten
// by what follows it in the line.
static_assert(text::k_stamp_cap + sizeof(level_tail::text) <= k_line_cap);

// A stamp with ids of up to seven digits (the kernel's largest pid has
// seven) is 47 bytes: those are copied alone, the rest of the array only
// for a longer one.
constexpr size_t k_short_stamp = 48;
static_assert(k_short_stamp < text::k_stamp_cap);

size_t build_prefix(policy p, char *line, unsigned level) {
  size_t len = 0;
  if (traits(p).local_time) {
    const stamp_cache *stamp = local_stamp();
    if (stamp == nullptr) return 0;
    memcpy(line, stamp->text, k_short_stamp);
    if (stamp->len > k_short_stamp)
      memcpy(line + k_short_stamp, stamp->text + k_short_stamp, sizeof stamp->text - k_short_stamp);
    len = stamp->len;
  } else {
    len = fatal_stamp(line);
  }
  const level_tail &tail = level_tail_of(level);
  memcpy(line + len, tail.text, sizeof tail.text);
  return len + tail.len;
}

void forget_ids() {
  t_stamp = stamp_cache{};
  t_tid = 0;
  g_log.pid.store(0, std::memory_order_relaxed);
}

}  // namespace vorn::log
