// What one log line costs in instructions, the figure every machine agrees
// on: run under callgrind once with LINES lines and once with none, the
// difference over LINES is the cost of a line (scripts/bench_cost.sh).
// Each run writes a warm-up of lines first, so that the first line's set-up
// (the file's open, the thread's stack, the stamp of the second) is in both.
//
//   vorn_log_cost SUBJECT MESSAGE LINES DIR
//   vorn_log_cost --list        the subjects and the messages, one a line
// It prints the wall time of the LINES lines over LINES, in ns: a run
// outside callgrind gives the time beside the instructions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "vorn_log.h"

#ifdef VORN_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace {

constexpr unsigned k_warm_up = 1000;

// The messages, each with the arguments a line of it carries; the constant
// is as long as what the typical message prints.
enum class last_arg { none, ms, us };  // none: no argument at all

struct message {
  const char *name;
  const char *vorn_format;
  const char *spdlog_format;
  last_arg last;
};

// The constant line's text, which is its own format, as a host writes it:
// vorn_log_write(1, "...") with a literal, never a format held in a variable.
#define VORN_COST_CONSTANT "request 4242 from 10.0.0.1 took 12.345 ms"

constexpr message k_messages[] = {
    {"typical", "request %d from %s took %.3f ms", "request {} from {} took {:.3f} ms", last_arg::ms},
    {"integers", "request %d from %s took %d us", "request {} from {} took {} us", last_arg::us},
    {"constant", VORN_COST_CONSTANT, VORN_COST_CONSTANT, last_arg::none},
};

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void print_time(double start, unsigned lines) {
  if (lines > 0) std::printf("%.1f\n", (now_ns() - start) / lines);
}

const message *find_message(const char *name) {
  for (const message &m : k_messages)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

// The values change from line to line, as a service's do.
struct values {
  int request;
  const char *peer;
  double ms;
  int us;
};

values values_for(unsigned i) {
  static const char *const peers[] = {"10.0.0.1", "192.168.17.42", "172.16.254.3", "10.20.30.40"};
  return {static_cast<int>(4000 + i % 100000), peers[i % 4], 0.5 + (i % 20000) * 0.731,
          static_cast<int>(i % 50000)};
}

// A constant line is the call alone: its loop makes no values it does not pass.
void vorn_line(const message &m, unsigned i) {
  if (m.last == last_arg::none) return vorn_log_write(1, VORN_COST_CONSTANT);
  const values v = values_for(i);
  if (m.last == last_arg::us)
    vorn_log_write(1, m.vorn_format, v.request, v.peer, v.us);
  else
    vorn_log_write(1, m.vorn_format, v.request, v.peer, v.ms);
}

int run_vorn(const message &m, unsigned lines, const std::string &dir) {
  if (setenv("VORN_LOG", (dir + "/cost.log").c_str(), 1) != 0 || vorn_log_init() != 0) return 1;
  for (unsigned i = 0; i < k_warm_up; ++i) vorn_line(m, i);
  const double start = now_ns();
  for (unsigned i = 0; i < lines; ++i) vorn_line(m, i);
  vorn_log_flush(nullptr);
  print_time(start, lines);
  return 0;
}

#ifdef VORN_BENCH_SPDLOG
// spdlog's plain file sink with its default pattern.
void spdlog_line(spdlog::logger &log, const message &m, unsigned i) {
  if (m.last == last_arg::none) return log.info(m.spdlog_format);
  const values v = values_for(i);
  if (m.last == last_arg::us)
    log.info(fmt::runtime(m.spdlog_format), v.request, v.peer, v.us);
  else
    log.info(fmt::runtime(m.spdlog_format), v.request, v.peer, v.ms);
}

int run_spdlog(const message &m, unsigned lines, const std::string &dir) {
  spdlog::logger log("bench",
                     std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/cost.log"));
  for (unsigned i = 0; i < k_warm_up; ++i) spdlog_line(log, m, i);
  const double start = now_ns();
  for (unsigned i = 0; i < lines; ++i) spdlog_line(log, m, i);
  log.flush();
  print_time(start, lines);
  return 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    std::printf("vorn\n");
#ifdef VORN_BENCH_SPDLOG
    std::printf("spdlog\n");
#endif
    for (const message &m : k_messages) std::printf("%s %s\n", m.name, m.vorn_format);
    return 0;
  }
  const message *m = argc == 5 ? find_message(argv[2]) : nullptr;
  char *end = nullptr;
  const unsigned long lines = m ? std::strtoul(argv[3], &end, 10) : 0;
  if (m == nullptr || end == argv[3] || *end != '\0') {
    std::fprintf(stderr, "usage: vorn_log_cost vorn|spdlog typical|integers|constant LINES DIR\n");
    return 2;
  }
  if (std::strcmp(argv[1], "vorn") == 0) return run_vorn(*m, static_cast<unsigned>(lines), argv[4]);
#ifdef VORN_BENCH_SPDLOG
  if (std::strcmp(argv[1], "spdlog") == 0)
    return run_spdlog(*m, static_cast<unsigned>(lines), argv[4]);
#endif
  std::fprintf(stderr, "vorn_log_cost: no subject %s\n", argv[1]);
  return 2;
}
