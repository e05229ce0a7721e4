// A fatal run that goes on without the log's lock, because another thread
// keeps it: where the trace lands when the log cannot be opened by its path
// any more, and what a writer that was writing the buffer out to a slow
// FIFO does meanwhile. Each case is a real host process with a deadline.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

struct stuck_case {
  std::string name;
  std::string stuck;  // where the other thread stops for good, holding the lock
  int sig;
};

void PrintTo(const stuck_case &c, std::ostream *os) {
  *os << c.name;
}

const stuck_case k_stuck[] = {
    {"opening_the_log_segv", "stuck:write", SIGSEGV},
    {"opening_the_log_term", "stuck:write", SIGTERM},
    {"closing_the_log_segv", "stuck:flush", SIGSEGV},
};

class MovedFolderAndStuckWriter : public ::testing::TestWithParam<stuck_case> {};

// The log's folder is moved away while a thread is stuck with the lock: the
// run can neither take the lock nor open the log, and writes the trace on
// standard error, whole and once.
TEST_P(MovedFolderAndStuckWriter, TraceLandsWholeOnStandardError) {
  const stuck_case &c = GetParam();
  temp_dir dir;
  std::filesystem::create_directory(dir / "logs");
  const std::string log_path = dir / "logs/host.log";
  const std::string moved = dir / "moved";
  const host_result r = run_host(
      {{"log:5", c.stuck, "mvdir:" + moved, "crash:" + signal_name(c.sig) + ":main:idle"},
       log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, c.sig));
  const std::vector<log_line> log = read_log(moved + "/host.log");
  EXPECT_EQ(expect_main_lines_once(log), 5);
  EXPECT_EQ(find_trace(log, c.sig).markers, 0) << "the moved file cannot be reached by its path";
  EXPECT_FALSE(std::filesystem::exists(log_path)) << "nothing is made where the log was";
  // Standard error holds the log's lines among whatever else the process
  // wrote there (a sanitizer's warnings): only the log's lines are read.
  const std::string err_path = dir / "stderr.log";
  std::ofstream(err_path) << r.err;
  std::vector<log_line> err;
  for (const log_line &line : read_log(err_path)) {
    if (line.whole) err.push_back(line);
  }
  const trace_view t = find_trace(err, c.sig);
  ASSERT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.other_markers, 0);
  ASSERT_FALSE(t.frames.empty()) << r.describe();
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  EXPECT_TRUE(names(t.frames, "host_fault")) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Stuck, MovedFolderAndStuckWriter, ::testing::ValuesIn(k_stuck),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A writer in the middle of a write-out to a FIFO that a slow reader drains
// a page at a time.

constexpr long k_unreadable = -2;

// The system call a thread of the host waits in; -1 while it runs.
long waiting_in(pid_t pid, long tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(f >> first)) return k_unreadable;
  if (first == "running") return -1;
  return std::stol(first);
}

// The threads of the process but its first.
std::vector<long> other_threads(pid_t pid) {
  std::vector<long> tids;
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return tids;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const long tid = std::stol(e->d_name);
    if (tid != pid) tids.push_back(tid);
  }
  closedir(d);
  return tids;
}

bool becomes_true(const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool one_of(long call, std::initializer_list<long> calls) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The FIFO holds one page, and the writer's lines are some 900 bytes: each
// piece of a write-out (four lines, or the three left) needs a page of its
// own, and the page it fills keeps a few hundred bytes free, room for a short
// line of the run's but for none of the writer's. A thread logs without end
// and blocks on the full FIFO in its first write-out, holding the log's lock;
// SIGTERM comes. While the run waits for the writer to stop, the reader
// takes one page, so that the write the writer is in finishes; once the
// writer has stopped, or the run has gone on to write, the FIFO is drained.
// The writer stops before its next piece: its lines that were still in the
// buffer come from the run, and all of them before the run's own, the
// callback's line and the trace.
TEST(WriterInAWriteOut, StopsForALocklessRunAndNoneOfItsLinesFollowTheRuns) {
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the line lengths are made for 4 KiB pages";
  temp_dir dir;
  const std::string fifo = dir / "host.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open_reader(fifo);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  host_process host({{"cblog", "spinpad:840", "wait"}, fifo});
  const pid_t pid = host.pid();
  ASSERT_TRUE(host.wait_for("waiting\n"));
  if (waiting_in(pid, pid) == k_unreadable) {
    close(reader);
    GTEST_SKIP() << "needs to see which system call a thread waits in: /proc/PID/task/TID/syscall";
  }
  long writer = 0;
  ASSERT_TRUE(becomes_true([&] {
    for (const long tid : other_threads(pid)) {
      if (waiting_in(pid, tid) == SYS_write) writer = tid;
    }
    return writer != 0;
  })) << "the writer blocks on the full FIFO";
  kill(pid, SIGTERM);
  // The run waits for the lock, goes on without it and, sleeping a little
  // at a time, gives the writer a while to finish the write it is in.
  ASSERT_TRUE(becomes_true([&] {
    return one_of(waiting_in(pid, pid), {SYS_nanosleep, SYS_clock_nanosleep});
  })) << "the run waits for the writer";
  std::string text(4096, '\0');
  const ssize_t first_page = read(reader, text.data(), text.size());
  ASSERT_GT(first_page, 0);
  text.resize(static_cast<size_t>(first_page));
  ASSERT_TRUE(becomes_true([&] {
    return waiting_in(pid, writer) == SYS_pause ||
           one_of(waiting_in(pid, pid), {SYS_poll, SYS_ppoll});
  })) << "the writer stops, or the run writes";
  text += drain(reader);
  close(reader);
  const host_result r = host.finish();
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();

  const std::string copy = dir / "copy.log";
  std::ofstream(copy) << text;
  const std::vector<log_line> log = read_log(copy);
  for (const log_line &line : log) ASSERT_TRUE(line.whole) << line.text;
  const trace_view t = find_trace(log, SIGTERM);
  ASSERT_EQ(t.markers, 2) << r.describe();
  for (size_t i = t.first + 1; i < t.last; ++i) {
    EXPECT_EQ(log[i].tid, log[t.first].tid)
        << "a line between the markers: " << log[i].text.substr(0, 100);
  }
  long expected = 1;
  size_t last_writer_line = 0;
  size_t callback_line = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].message == "callback 1 logged") callback_line = i;
    if (log[i].message.rfind("spin 1 line ", 0) != 0) continue;
    ASSERT_EQ(log[i].message.rfind("spin 1 line " + std::to_string(expected) + " ", 0), 0u)
        << "each once, in order: " << log[i].text.substr(0, 80);
    ++expected;
    last_writer_line = i;
  }
  EXPECT_GT(expected, 11) << "the whole first write-out";
  ASSERT_GT(callback_line, 0u) << r.describe();
  EXPECT_LT(last_writer_line, callback_line)
      << "line " << last_writer_line << " of the writer's after the run's own at " << callback_line;
  EXPECT_LT(callback_line, t.first);
}

}  // namespace
