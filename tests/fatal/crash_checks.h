// What the crash tests check in a host's output and log, shared by the
// test files that crash the host.
#ifndef VORN_TEST_FATAL_CRASH_CHECKS_H
#define VORN_TEST_FATAL_CRASH_CHECKS_H

#include <map>
#include <string>
#include <vector>

#include "host_run.h"

namespace vorn_fatal_test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_asan = true;
#else
constexpr bool k_asan = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool k_tsan = true;
#else
constexpr bool k_tsan = false;
#endif

std::string signal_name(int sig);

// "callback <id> ..." lines of the host's output, in order.
std::vector<std::string> callback_lines(const std::string &out);

// "callback <id> logsize <n>" -> n; -2 when the line is not a report.
long reported_size(const std::string &line);

std::vector<std::string> messages(const std::vector<log_line> &log);
bool holds(const std::vector<std::string> &v, const std::string &s);

// Whether a frame of the trace names the function.
bool names(const std::vector<log_line> &frames, const std::string &function);

// The frames from the trace's own on: a sanitizer runtime that intercepts
// backtrace() adds its own frame in front.
std::vector<log_line> own_frames(const std::vector<log_line> &frames);

// A fault ends the process by its signal; a requested stop (and a signal
// the layer does not handle as a fault) ends it with status 0.
bool ends_as_crash(int sig);

// The end a run whose last trace is of `sig` must have, within the deadline.
void expect_ending(const host_result &r, int sig);

// What every clean end of a run has: the end expect_ending wants, the start-up lines first,
// every line whole, one trace with the signal's number, each frame in
// backtrace_symbols' form, the trace's own frame first.
void expect_clean_end(const host_result &r, const std::vector<log_line> &log, int sig,
                      const trace_view &t);

// How often each "main line <k>" the host logged stands in the log.
std::map<long, int> main_line_counts(const std::vector<log_line> &log);

// Every "main line 1" to "main line <last>" once, in order, and no other;
// returns last, or -1 (after the failure) when that is not so.
long expect_main_lines_once(const std::vector<log_line> &log);

}  // namespace vorn_fatal_test

#endif  // VORN_TEST_FATAL_CRASH_CHECKS_H
