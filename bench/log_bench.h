// The log benchmark's pieces: the line every subject writes, the subjects,
// one timed run inside a child process, and the check of the files it left.
#ifndef VORN_LOG_BENCH_H
#define VORN_LOG_BENCH_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace bench {

// Every subject writes "request %d served in %d us from %s" with these values,
// so the check can tell from a line alone which thread wrote it and when.
struct message {
  int request;
  int micros;
  const char* peer;
};

constexpr unsigned request_stride = 10000000;  // request = thread * stride + seq
message message_for(unsigned thread, unsigned seq);

// How a subject names the files it leaves behind, which fixes their order.
enum class file_names {
  single,         // bench.log only
  suffix_backup,  // bench.log.bak0, bench.log.bak1, ..., then bench.log
  stem_backup,    // ..., bench.2.log, bench.1.log, then bench.log
};

// How a subject's lines look: the log's own line, or spdlog's default
// pattern, "[%Y-%m-%d %H:%M:%S.%e] [logger] [info] message", which names no
// pid and no thread (the check then knows a line's thread by its message).
enum class line_format {
  ours,            // "%Y-%m-%d %H:%M:%S [pid:P][tid:T][INFO]: message"
  spdlog_default,  // "[%Y-%m-%d %H:%M:%S.%e] [bench] [info] message"
};

constexpr const char* spdlog_logger_name = "bench";

// The two anchors every row is compared with, and the logger under test.
constexpr const char* vorn_name = "vorn_log_write";
constexpr const char* spdlog_anchor_name = "spdlog basic (our line)";
constexpr const char* ceiling_name = "ceiling";

constexpr const char* log_name = "bench.log";
constexpr std::size_t rotate_after = 102400;  // bytes; every rotating subject
constexpr std::size_t backup_names = 200;

struct subject {
  const char* name;  // as given to --run and shown in the table
  file_names names;
  line_format format;
  bool init_line;  // the file starts with one "log init success." line
  bool (*open)(const std::string& dir, unsigned threads);
  // Runs on the writing thread before the clock starts; may be null.
  void (*prepare_thread)(unsigned thread, unsigned lines);
  void (*write)(unsigned thread, unsigned seq);
  void (*close)();
};

const std::vector<subject>& subjects();
const subject* find_subject(const std::string& name);
bool have_spdlog();

// What one child run reports on its standard output.
struct run_result {
  std::uint64_t elapsed_ns = 0;  // throughput phase, all threads
  std::uint64_t p50_ns = 0, p99_ns = 0, p999_ns = 0;  // per call
  std::uint64_t clock_ns = 0;  // cost of the two clock reads around a call
};

// Child side: writes `lines` then `latency_lines` lines (split over the
// threads) into dir and prints a run_result line. Returns the exit status.
int run_child(const subject& s, unsigned threads, unsigned lines,
              unsigned latency_lines, const std::string& dir);
bool parse_result(const std::string& text, run_result& out);

// What the files of one run must hold.
struct expected_output {
  pid_t pid;
  unsigned threads;
  unsigned lines_per_thread;  // both phases
  std::time_t earliest, latest;  // local time window of the run
};

// Reads every file in dir; returns an empty string when each line parses in
// the exact line format and the run's lines are all there, once, in order.
std::string check_output(const subject& s, const std::string& dir,
                         const expected_output& want);

// The chart of a finished benchmark: one series per logger, a point per
// thread count with the median run and the range of all runs, in lines/s.
struct chart_point {
  unsigned threads;
  double median, slowest, fastest;  // lines/s
};

struct chart_series {
  std::string name;
  bool is_ceiling;
  std::vector<chart_point> points;
};

// An SVG document of the series, with a title and a note under the plot.
std::string chart_svg(const std::vector<chart_series>& series, const std::string& title,
                      const std::string& note);

}  // namespace bench

#endif  // VORN_LOG_BENCH_H
