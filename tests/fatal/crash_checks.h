// What the crash tests check in a host's output and log, shared by the
// test files that crash the host.
#ifndef VORN_TEST_FATAL_CRASH_CHECKS_H
#define VORN_TEST_FATAL_CRASH_CHECKS_H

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

// Under the address sanitizer every thread gets the sanitizer's alternate
// stack and its handlers for SIGSEGV, SIGBUS and SIGFPE: what a process
// without the layer does on a fault is the sanitizer's business there.
constexpr const char *k_asan_owns_faults =
    "the address sanitizer handles faults itself and gives every thread an alternate stack";

// The eleven signals the layer handles, named here by their numbers rather
// than read from the library's own table, so a wrong table fails the tests.
struct handled_signal {
  int number;
  // Sent from outside the failing code: during a run it waits, blocked,
  // until the process ends instead of starting a run of its own.
  bool waits;
};

constexpr handled_signal k_handled[] = {
    {1, true},    // SIGHUP
    {2, true},    // SIGINT
    {3, true},    // SIGQUIT
    {4, false},   // SIGILL
    {5, false},   // SIGTRAP
    {6, false},   // SIGABRT
    {7, false},   // SIGBUS
    {8, false},   // SIGFPE
    {11, false},  // SIGSEGV
    {13, true},   // SIGPIPE
    {15, true},   // SIGTERM
};

bool waits_during_a_run(int sig);

std::string signal_name(int sig);

// "callback <id> ..." lines of the host's output, in order.
std::vector<std::string> callback_lines(const std::string &out);

// "callback <id> logsize <n>" -> n; -2 when the line is not a report.
long reported_size(const std::string &line);

// A callback line with its size as "+" for "the log's close has run" (the
// lines are on disk), "0" for "it has not".
std::string size_class(const std::string &line);

std::vector<std::string> messages(const std::vector<log_line> &log);
bool holds(const std::vector<std::string> &v, const std::string &s);

// How many lines of the log have a message that starts with prefix.
long count_with_prefix(const std::vector<log_line> &log, const std::string &prefix);

// Whether a frame of the trace names the function.
bool names(const std::vector<log_line> &frames, const std::string &function);

// The index of the first frame naming function ("(function+0x"), or -1.
long frame_index(const std::vector<log_line> &frames, const std::string &function);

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

// The process ended by itself within its deadline (by exit or by the
// signal: the exit status is not the point here), leaving a whole log and
// one marker pair for sig whose frames are well formed.
void expect_trace(const host_result &r, const std::vector<log_line> &log, const trace_view &t,
                  int sig);

// What a host run left: how it ended, its log, and the trace of one signal.
struct traced_run {
  host_result r;
  std::vector<log_line> log;
  trace_view t;
};

// Runs the host with the actions, its log in a fresh folder, and holds what
// it left to expect_clean_end for sig.
traced_run run_to_clean_end(const std::vector<std::string> &args, int sig);

// Every "main line 1" to "main line <last>" once, in order, and no other;
// returns last, or -1 (after the failure) when that is not so.
long expect_main_lines_once(const std::vector<log_line> &log);

}  // namespace vorn_fatal_test

#endif  // VORN_TEST_FATAL_CRASH_CHECKS_H
