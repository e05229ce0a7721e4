/*
 * Turns what a crashed host left, its stdout and its parsed log lines, into gtest checks shared by
 * the crash tests. Small parsers pick callback reports, logged sizes and frame names out of that
 * text. expect_ending checks only how the process ended; expect_clean_end adds the start-up lines,
 * whole lines and one well-formed trace. run_to_clean_end runs the host with its log in a fresh
 * temporary folder, reads the log, finds the trace of one signal, checks it and returns all three
 * to the caller.
 */
#include "crash_checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>

namespace vorn_fatal_test {

// A number missing from k_handled counts as not waiting.
bool waits_during_a_run(int sig) {
  for (const handled_signal &h : k_handled) {
    if (h.number == sig) return h.waits;
  }
  return false;
}

// The abbreviation has no "SIG" prefix, e.g. SIGTERM gives "TERM", the form the host's
// "crash:TERM:..." actions and the test names use.
std::string signal_name(int sig) {
  return sigabbrev_np(sig);
}

// "callback <id> ..." lines of the host's output, in order.
std::vector<std::string> callback_lines(const std::string &out) {
  std::vector<std::string> found;
  for (const std::string &line : lines_of(out)) {
    if (line.rfind("callback ", 0) == 0) found.push_back(line);
  }
  return found;
}

// "callback <id> logsize <n>" -> n; -2 when the line is not a report.
long reported_size(const std::string &line) {
  const size_t at = line.find(" logsize ");
  // Skips the nine characters of " logsize ", so "callback 2 logsize 4096" gives 4096.
  return at == std::string::npos ? -2 : std::stol(line.substr(at + 9));
}

std::string size_class(const std::string &line) {
  const long size = reported_size(line);
  // "callback 2 logsize 4096" becomes "callback 2 +", and "logsize 0" gives "callback 2 0"; a line
  // with no " logsize " keeps its whole text (substr to npos) and gets " ?", since its size is -2.
  return line.substr(0, line.find(" logsize ")) + (size > 0 ? " +" : size == 0 ? " 0" : " ?");
}

std::vector<std::string> messages(const std::vector<log_line> &log) {
  std::vector<std::string> m;
  for (const log_line &line : log) m.push_back(line.message);
  return m;
}

bool holds(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

long count_with_prefix(const std::vector<log_line> &log, const std::string &prefix) {
  long n = 0;
  for (const log_line &line : log) n += line.message.rfind(prefix, 0) == 0;
  return n;
}

bool names(const std::vector<log_line> &frames, const std::string &function) {
  return std::any_of(frames.begin(), frames.end(), [&](const log_line &f) {
    // The "(" before and "+" after keep a name from matching a longer one: "(host_report_fork+" is
    // not found in "(host_report_fork_always+0x..".
    return f.message.find("(" + function + "+") != std::string::npos;
  });
}

long frame_index(const std::vector<log_line> &frames, const std::string &function) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].message.find("(" + function + "+0x") != std::string::npos) return long(i);
  }
  return -1;
}

std::vector<log_line> own_frames(const std::vector<log_line> &frames) {
  // Only leading sanitizer frames are dropped; with none, every frame is kept.
  auto first = std::find_if(frames.begin(), frames.end(), [](const log_line &f) {
    return f.message.find("/libasan.so") == std::string::npos &&
           f.message.find("/libtsan.so") == std::string::npos;
  });
  return std::vector<log_line>(first, frames.end());
}

bool ends_as_crash(int sig) {
  // Any other signal, SIGTERM or SIGPIPE for instance, must end with exit status 0.
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGABRT;
}

void expect_ending(const host_result &r, int sig) {
  ASSERT_FALSE(r.timed_out) << r.describe();
  if (ends_as_crash(sig)) {
    ASSERT_EQ(r.term_signal, sig) << r.describe();
  } else {
    ASSERT_EQ(r.exit_code, 0) << r.describe();
  }
}

void expect_clean_end(const host_result &r, const std::vector<log_line> &log, int sig,
                      const trace_view &t) {
  expect_ending(r, sig);
  // An ASSERT inside expect_ending returns only from that function, so its fatal failure has to be
  // checked here to stop.
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].message, "log init success.");
  EXPECT_EQ(log[0].level, "INFO");
  EXPECT_EQ(log[1].message, "exception init success.");
  EXPECT_EQ(log[1].level, "INFO");
  for (const log_line &line : log) {
    EXPECT_TRUE(line.whole) << "torn line: " << line.text;
  }
  ASSERT_EQ(t.markers, 2) << "markers for " << sig;
  EXPECT_EQ(t.other_markers, 0);
  EXPECT_EQ(log[t.first].level, "EXCEPTION");
  EXPECT_EQ(log[t.last].level, "EXCEPTION");
  ASSERT_FALSE(t.frames.empty());
  EXPECT_LE(t.frames.size(), 100u);
  for (const log_line &f : t.frames) {
    EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  }
  const std::vector<log_line> own = own_frames(t.frames);
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].message.find("(vorn_exception_trace+"), std::string::npos) << own[0].text;
}

void expect_trace(const host_result &r, const std::vector<log_line> &log, const trace_view &t,
                  int sig) {
  ASSERT_FALSE(r.timed_out) << r.describe();
  for (const log_line &line : log) EXPECT_TRUE(line.whole) << "torn line: " << line.text;
  ASSERT_EQ(t.markers, 2) << "markers for " << sig << "\n" << r.describe();
  EXPECT_EQ(t.other_markers, 0);
  ASSERT_FALSE(t.frames.empty());
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
}

traced_run run_to_clean_end(const std::vector<std::string> &args, int sig) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  // The trace is found afterwards because find_trace reads the log already moved into the struct.
  traced_run run{run_host({args, log_path}), read_log(log_path), {}};
  run.t = find_trace(run.log, sig);
  expect_clean_end(run.r, run.log, sig, run.t);
  return run;
}

long expect_main_lines_once(const std::vector<log_line> &log) {
  long expected = 1;
  for (const log_line &line : log) {
    if (line.message.rfind("main line ", 0) != 0) continue;
    // Skips the ten characters of "main line ".
    const long k = std::stol(line.message.substr(10));
    if (k != expected) {
      ADD_FAILURE() << "main line " << expected << " expected, found: " << line.text;
      return -1;
    }
    ++expected;
  }
  // The last number seen in order, or 0 when the log has no main lines.
  return expected - 1;
}

}  // namespace vorn_fatal_test
