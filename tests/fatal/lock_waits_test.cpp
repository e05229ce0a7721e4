// The locks a fatal run meets held by another thread, or by its own: the
// logger's lock, the table lock, the loader's lock naming frames needs. The
// run waits for each only a bounded time, never for its own thread, and then
// goes on without it; a writer that was writing the buffer out to a slow
// FIFO stops before its next piece. Each case is a real host process with a
// deadline.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

// Another thread stopped for good while it holds the logger's lock (inside a
// write or a close) or the table lock (inside a registration): the run waits
// for it only a bounded time, then goes on without the lock.
class LockHeldByAnotherThread : public ::testing::TestWithParam<const char *> {};

TEST_P(LockHeldByAnotherThread, RunWaitsBoundedAndEndsCleanly) {
  const std::string state = GetParam();
  const auto [r, log, t] =
      run_to_clean_end({"cb:2", "log:30", "stuck:" + state, "crash:SEGV:main:idle"}, SIGSEGV);
  std::vector<std::string> expected = {"callback 1 +", "callback 2 +"};
  if (state == "register") expected.push_back("callback 3 +");  // its slot was whole
  std::vector<std::string> got;
  for (const std::string &line : callback_lines(r.out)) got.push_back(size_class(line));
  EXPECT_EQ(got, expected) << r.describe();
  const std::vector<std::string> m = messages(log);
  for (int k = 1; k <= 30; ++k) {
    EXPECT_TRUE(holds(m, "main line " + std::to_string(k))) << k;
  }
  EXPECT_TRUE(names(t.frames, "host_fault"));
}

INSTANTIATE_TEST_SUITE_P(AnotherThread, LockHeldByAnotherThread,
                         ::testing::Values("write", "flush", "register"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// The signal lands right after a registration took the table lock: the run
// does not wait for its own thread.
TEST(Locks, SignalJustAfterTheTableLockIsTakenDoesNotWaitForItself) {
  const auto [r, log, t] = run_to_clean_end({"cb:1", "crash:TERM:main:registerlock"}, SIGTERM);
  EXPECT_LT(r.seconds, 1.5) << "the table lock's wait is 2 s: " << r.describe();
}

// SIGTERM at random moments into a thread that logs without pause: wherever
// it lands in the logger's lock, the run never waits on its own thread.
TEST(Locks, RandomSignalsIntoABusyLoggerNeverWaitForTheirOwnThread) {
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(200, 20000);
  for (int round = 0; round < 40; ++round) {
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    host_process host({{"log:100000000"}, log_path});
    ASSERT_TRUE(host.wait_for("frame 0\n"));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    const auto sent = std::chrono::steady_clock::now();
    kill(host.pid(), SIGTERM);
    const host_result r = host.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_EQ(r.exit_code, 0) << "round " << round << ": " << r.describe();
    EXPECT_LT(seconds, 0.9) << "round " << round << ": the log lock's wait is 1 s";
  }
}

// Another thread is inside dlopen, running a constructor that takes 8 s
// while it holds the loader's lock that naming frames needs: naming waits
// a bounded time, then the frames are written as addresses.
TEST(Locks, NamingWaitsOnlyBoundedForTheLoadersLock) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"dlopen:" VORN_SLOW_LIBRARY, "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  ASSERT_EQ(t.markers, 2) << r.describe();
  ASSERT_FALSE(t.frames.empty());
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
  EXPECT_EQ(t.frames[0].message.find('('), std::string::npos)
      << "unnamed, as backtrace_symbols shows an address: " << t.frames[0].text;
  EXPECT_LT(r.seconds, 6.0) << "well before the constructor's 8 s";
}

// The same wait, met by the trace of a callback's fault: that trace runs
// inside the callback's own bounded step, and its naming, given up, goes
// back to the naming, not to the callback. So the callback's trace is
// written whole with bare frames and the run ends by the callback's fault;
// neither the callback after it nor a trace of the signal that started the
// run follows, as they would if the run had gone back into the callbacks.
TEST(Locks, NamingGivenUpInACallbacksTraceGoesBackToTheNamingNotTheCallback) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host(
      {{"dlopen:" VORN_SLOW_LIBRARY, "cbfault:SEGV", "cb:1", "crash:TERM:main:idle"}, log_path});
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.other_markers, 0) << "no trace of SIGTERM: " << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  ASSERT_FALSE(t.frames.empty());
  for (const log_line &f : t.frames) {
    EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
    EXPECT_EQ(f.message.find('('), std::string::npos) << "written bare: " << f.text;
  }
  EXPECT_EQ(callback_lines(r.out), std::vector<std::string>{"callback 1 fault"}) << r.describe();
  EXPECT_LT(r.seconds, 6.0) << "well before the constructor's 8 s";
}

// ---------------------------------------------------------------------------
// The log's lock kept by a thread blocked on a slow FIFO.

// A thread logs without pause into a FIFO and blocks on it, holding the
// logger's lock; SIGTERM comes to the main thread, and the FIFO is drained
// only once the run has gone on without the lock. Every line stands once
// and whole, the writer's in order, and between the markers only the trace.
TEST(LockKeptByABlockedWriter, RunWritesItsOwnLinesAndTheWritersOnce) {
  for (int round = 0; round < 3; ++round) {
    temp_dir dir;
    const std::string fifo = dir / "host.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host_process host({{"spin:1:0", "wait"}, fifo});
    const int reader = open_reader(fifo);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(host.wait_for("waiting\n"));
    ASSERT_TRUE(wait_until_full(reader)) << "the writer fills the pipe";
    kill(host.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string text = drain(reader);
    close(reader);
    const host_result r = host.finish();
    ASSERT_FALSE(r.timed_out) << r.describe();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const std::vector<log_line> log = log_lines_of(text);
    for (const log_line &line : log)
      ASSERT_TRUE(line.whole) << "round " << round << ": " << line.text;
    const trace_view t = find_trace(log, SIGTERM);
    ASSERT_EQ(t.markers, 2) << "round " << round << ": " << r.describe();
    for (size_t i = t.first + 1; i < t.last; ++i) {
      EXPECT_EQ(log[i].tid, log[t.first].tid) << "round " << round << ": " << log[i].text;
      EXPECT_EQ(log[i].level, "EXCEPTION") << "round " << round << ": " << log[i].text;
    }
    long expected = 1;
    for (const log_line &line : log) {
      if (line.message.rfind("spin 1 line ", 0) != 0) continue;
      ASSERT_EQ(line.message, "spin 1 line " + std::to_string(expected))
          << "round " << round << ": each once, in order";
      ++expected;
    }
    EXPECT_GT(expected, 100) << "round " << round;
  }
}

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

  const std::vector<log_line> log = log_lines_of(text);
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
  // A FIFO gets each line as it is logged: the 4 KiB pipe holds four of the
  // writer's lines, and it blocked writing the fifth.
  EXPECT_GT(expected, 5) << "the lines the FIFO held and the one the writer was writing";
  ASSERT_GT(callback_line, 0u) << r.describe();
  EXPECT_LT(last_writer_line, callback_line)
      << "line " << last_writer_line << " of the writer's after the run's own at " << callback_line;
  EXPECT_LT(callback_line, t.first);
}

}  // namespace
