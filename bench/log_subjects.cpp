// The loggers under measurement: vorn_log_write, the two spdlog file sinks a
// host would otherwise use (the plain one both with our line and with its
// default pattern), and a ceiling that only copies finished lines.
#include "log_bench.h"
#include "vorn_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef VORN_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#endif

namespace bench {

namespace {

// message_for picks a peer by (seq + thread) % 4, so neighbouring lines and threads take different
// peers.
constexpr std::array<const char*, 4> peers = {"10.0.0.1", "192.168.17.42",
                                              "172.16.254.3", "10.20.30.40"};

// Every subject writes the same file name inside the run's folder, so each run's output lands in
// one known place.
std::string log_path(const std::string& dir) { return dir + "/" + log_name; }

// --- vorn_log_write -------------------------------------------------------

bool vorn_open(const std::string& dir, unsigned) {
  // VORN_LOG is overwritten before vorn_log_init is called; a failing setenv or a nonzero init
  // result fails the open.
  if (setenv("VORN_LOG", log_path(dir).c_str(), 1) != 0) return false;
  return vorn_log_init() == 0;
}

void vorn_write(unsigned thread, unsigned seq) {
  // The message is built inside the timed call, as it is for spdlog, so each subject pays the same
  // for its arguments.
  message m = message_for(thread, seq);
  vorn_log_write(1, "request %d served in %d us from %s", m.request, m.micros,
                 m.peer);
}

void vorn_close() { vorn_log_flush(nullptr); }

// --- the ceiling: finished lines copied under a lock, write(2) per 10240 ---

constexpr std::size_t ceiling_cap = 10240;

// One global state shared by all threads: buf holds up to ceiling_cap bytes and used says how
// many; file_size counts bytes since the last rotation, buffered ones included; rotations picks
// the next backup name.
struct ceiling_state {
  std::mutex lock;
  std::string path;
  int fd = -1;
  std::array<char, ceiling_cap> buf;
  std::size_t used = 0;
  std::size_t file_size = 0;
  unsigned rotations = 0;
  // Each thread's lines, formatted before the clock starts.
  std::vector<std::string> text;
  // Per thread, the offset of each line in text plus one closing offset, so line seq spans
  // starts[seq] to starts[seq + 1].
  std::vector<std::vector<std::uint32_t>> starts;
};

ceiling_state g_ceiling;

// O_APPEND puts every write at the file's end; the result is -1 on failure, which ceiling_open
// reports.
int ceiling_reopen() {
  return ::open(g_ceiling.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                0644);
}

// Callers hold the lock. Partial writes are resumed; on an error or a zero write the rest is
// dropped, and used is reset in every case.
void ceiling_drain() {
  const char* p = g_ceiling.buf.data();
  std::size_t left = g_ceiling.used;
  while (left > 0) {
    ssize_t n = ::write(g_ceiling.fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  g_ceiling.used = 0;
}

// Draining first puts the buffered lines into the file being renamed. With backup_names 3,
// rotations 0, 1, 2, 3 give .bak0, .bak1, .bak2, then .bak0 again, which rename replaces.
void ceiling_rotate() {
  ceiling_drain();
  ::close(g_ceiling.fd);
  std::string backup = g_ceiling.path + ".bak" +
                       std::to_string(g_ceiling.rotations % backup_names);
  std::rename(g_ceiling.path.c_str(), backup.c_str());
  ++g_ceiling.rotations;
  g_ceiling.file_size = 0;
  g_ceiling.fd = ceiling_reopen();
}

bool ceiling_open(const std::string& dir, unsigned threads) {
  g_ceiling.path = log_path(dir);
  // Sized before any prepare or write, which index these vectors by thread.
  g_ceiling.text.resize(threads);
  g_ceiling.starts.resize(threads);
  g_ceiling.fd = ceiling_reopen();
  return g_ceiling.fd >= 0;
}

void ceiling_prepare(unsigned thread, unsigned lines) {
  std::string& text = g_ceiling.text[thread];
  std::vector<std::uint32_t>& starts = g_ceiling.starts[thread];
  // One timestamp is taken for all of a thread's lines; the thread id is the caller's, so the
  // thread that writes these lines should prepare them.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[1024];
  for (unsigned seq = 0; seq < lines; ++seq) {
    message m = message_for(thread, seq);
    int len = std::snprintf(
        line, sizeof line,
        "%04d-%02d-%02d %02d:%02d:%02d [pid:%ld][tid:%ld][INFO]: request %d "
        "served in %d us from %s\n",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
        local.tm_min, local.tm_sec, static_cast<long>(getpid()),
        static_cast<long>(syscall(SYS_gettid)), m.request, m.micros, m.peer);
    // The start is recorded before the append, so it is the line's first byte.
    starts.push_back(static_cast<std::uint32_t>(text.size()));
    text.append(line, static_cast<std::size_t>(len));
  }
  // The closing offset lets the last line's length be taken like any other.
  starts.push_back(static_cast<std::uint32_t>(text.size()));
}

void ceiling_write(unsigned thread, unsigned seq) {
  // The thread's own text is only read here, so it is looked up before the lock is taken.
  const std::vector<std::uint32_t>& starts = g_ceiling.starts[thread];
  const char* line = g_ceiling.text[thread].data() + starts[seq];
  std::size_t len = starts[seq + 1] - starts[seq];
  std::lock_guard<std::mutex> hold(g_ceiling.lock);
  // A line that would overflow the buffer drains it first: with used 10200 and a line of 80 bytes,
  // 10280 > 10240, so the 10200 bytes go out in one write(2).
  if (g_ceiling.used + len > ceiling_cap) ceiling_drain();
  std::memcpy(g_ceiling.buf.data() + g_ceiling.used, line, len);
  g_ceiling.used += len;
  g_ceiling.file_size += len;
  // Rotation follows the line that carries file_size past rotate_after, so that line ends the old
  // file.
  if (g_ceiling.file_size > rotate_after) ceiling_rotate();
}

void ceiling_close() {
  std::lock_guard<std::mutex> hold(g_ceiling.lock);
  ceiling_drain();
  ::close(g_ceiling.fd);
}

// --- spdlog ------------------------------------------------------------------

#ifdef VORN_BENCH_SPDLOG

// The same bytes as vorn's prefix: local date-time, pid, kernel thread id.
// %P costs spdlog a getpid() for every line; it is what writing that line takes.
constexpr const char* spdlog_our_line =
    "%Y-%m-%d %H:%M:%S [pid:%P][tid:%t][INFO]: %v";

std::shared_ptr<spdlog::logger> g_spdlog;

// pattern null: the sink writes spdlog's default line, as a host that sets
// no pattern gets it.
bool spdlog_start(spdlog::sink_ptr sink, const char* pattern) {
  g_spdlog = std::make_shared<spdlog::logger>(spdlog_logger_name, std::move(sink));
  // With a null pattern the logger keeps spdlog's own default line.
  if (pattern) g_spdlog->set_pattern(pattern);
  return true;
}

bool spdlog_basic_open(const std::string& dir, unsigned) {
  return spdlog_start(
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path(dir)),
      spdlog_our_line);
}

bool spdlog_basic_default_open(const std::string& dir, unsigned) {
  return spdlog_start(
      std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path(dir)),
      nullptr);
}

bool spdlog_rotating_open(const std::string& dir, unsigned) {
  return spdlog_start(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                          log_path(dir), rotate_after, backup_names),
                      spdlog_our_line);
}

void spdlog_write(unsigned thread, unsigned seq) {
  message m = message_for(thread, seq);
  g_spdlog->info("request {} served in {} us from {}", m.request, m.micros,
                 m.peer);
}

void spdlog_close() {
  // Flushed before the reset, so buffered lines reach the file even if other references keep the
  // logger alive.
  g_spdlog->flush();
  g_spdlog.reset();
}

#endif

}  // namespace

message message_for(unsigned thread, unsigned seq) {
  return {static_cast<int>(thread * request_stride + seq),
          static_cast<int>((seq * 37 + thread) % 5000),
          peers[(seq + thread) % peers.size()]};
}

const std::vector<subject>& subjects() {
  // Built once on first call; only the ceiling has a prepare step, the others format while timed.
  static const std::vector<subject> all = {
      {vorn_name, file_names::suffix_backup, line_format::ours, true, vorn_open,
       nullptr, vorn_write, vorn_close},
#ifdef VORN_BENCH_SPDLOG
      {spdlog_anchor_name, file_names::single, line_format::ours, false,
       spdlog_basic_open, nullptr, spdlog_write, spdlog_close},
      {"spdlog basic (default pattern)", file_names::single,
       line_format::spdlog_default, false, spdlog_basic_default_open, nullptr,
       spdlog_write, spdlog_close},
      {"spdlog rotating (our line)", file_names::stem_backup, line_format::ours,
       false, spdlog_rotating_open, nullptr, spdlog_write, spdlog_close},
#endif
      {ceiling_name, file_names::suffix_backup, line_format::ours, false,
       ceiling_open, ceiling_prepare, ceiling_write, ceiling_close},
  };
  return all;
}

const subject* find_subject(const std::string& name) {
  // The first subject whose name matches is returned; no match gives nullptr.
  for (const subject& s : subjects())
    if (name == s.name) return &s;
  return nullptr;
}

bool have_spdlog() {
#ifdef VORN_BENCH_SPDLOG
  return true;
#else
  return false;
#endif
}

}  // namespace bench
