// The log on the way to a crash: whatever the host does with stdio, wherever
// the fatal signal lands in the log's own work (a rotation, a write-out, a
// pipe that blocks, a disk that is full), every line logged before the fault
// is in the log once and whole, and the trace stands after them as one block.
// Each case is a real host process, bounded by a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The one file of the log (or its backups) that holds the trace's markers.
int files_with_markers(const std::string &log_path, int sig) {
  int files = 0;
  for (int n = -1; n < 200; ++n) {
    const std::string path = n < 0 ? log_path : log_path + ".bak" + std::to_string(n);
    if (!std::filesystem::exists(path)) continue;
    files += find_trace(read_log(path), sig).markers > 0;
  }
  return files;
}

// ---------------------------------------------------------------------------
// A host that flushes every stdio stream itself.

struct stdio_case {
  std::string name;
  std::vector<std::string> args;
  int threads;  // writers of "thread <t> line <k>", 0 for none
};

class HostStdio : public ::testing::TestWithParam<stdio_case> {};

TEST_P(HostStdio, EveryLineLandsOnceWholeAndInOrder) {
  const stdio_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::vector<log_line> log = read_log_and_backups(log_path);
  std::vector<long> next(static_cast<size_t>(c.threads) + 1, 1);
  for (const log_line &line : log) {
    ASSERT_TRUE(line.whole) << "torn or corrupted line: " << line.text;
    int t = 0;
    long k = 0;
    if (sscanf(line.message.c_str(), "thread %d line %ld", &t, &k) == 2) {
      ASSERT_GE(t, 1);
      ASSERT_LE(t, c.threads);
      ASSERT_EQ(k, next[static_cast<size_t>(t)]) << "thread " << t << ": " << line.text;
      ++next[static_cast<size_t>(t)];
    }
  }
  for (int t = 1; t <= c.threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], 2001) << t;
  EXPECT_GE(expect_main_lines_once(log), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, HostStdio,
    ::testing::Values(
        stdio_case{"FlushAllOnceBetweenLines", {"log:30", "fflush", "threads:1:2000", "flush"}, 1},
        stdio_case{"FlushAllInALoopWhileThreadsLog", {"fflushloop", "threads:4:2000"}, 4},
        stdio_case{"FlushAllBeforeFork", {"threads:2:2000", "fflush", "fork"}, 2},
        stdio_case{"FlushAllInAnExitHandler", {"atexitflush", "threads:3:2000"}, 3},
        stdio_case{
            "FlushAllInAnExitHandlerBeforeStartUp", {"atexitflush", "frame", "threads:3:2000"}, 3}),
    [](const ::testing::TestParamInfo<stdio_case> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A fatal signal inside each step of a rotation.

struct rotation_case {
  std::string name;
  std::string hook;  // the host's hook that raises SIGTERM in that step
};

class RotationInterrupted : public ::testing::TestWithParam<rotation_case> {};

TEST_P(RotationInterrupted, NoBackupDestroyedNoLineLostTraceWhole) {
  const rotation_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  // The first rename, close and open after start-up are the first rotation's.
  const host_result r = run_host({{"cb:1", "hook:" + c.hook + ":TERM", "log:3000"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out.find("done"), std::string::npos) << "the signal came: " << r.describe();
  EXPECT_GT(file_size(log_path + ".bak0"), 102400) << "the newest backup is whole";
  const std::vector<log_line> all = read_log_and_backups(log_path);
  for (const log_line &line : all) EXPECT_TRUE(line.whole) << line.text;
  const long last = expect_main_lines_once(all);
  EXPECT_GT(last, 1000) << "the lines before the rotation are all there";
  const trace_view t = find_trace(all, SIGTERM);
  EXPECT_EQ(t.markers, 2);
  EXPECT_FALSE(t.frames.empty());
  EXPECT_EQ(files_with_markers(log_path, SIGTERM), 1) << "the trace is not split";
}

INSTANTIATE_TEST_SUITE_P(Steps, RotationInterrupted,
                         ::testing::Values(rotation_case{"InTheClose", "close"},
                                           rotation_case{"BeforeTheRename", "rename"},
                                           rotation_case{"AfterTheRenameBeforeTheCount", "renamed"},
                                           rotation_case{"InTheReopen", "open"}),
                         [](const ::testing::TestParamInfo<rotation_case> &info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// A fatal signal just before the buffered lines are written out.

struct write_out_case {
  std::string name;
  std::vector<std::string> args;  // with the hook that raises SIGTERM at the write
};

class SignalBeforeWriteOut : public ::testing::TestWithParam<write_out_case> {};

TEST_P(SignalBeforeWriteOut, LinesLoggedBeforeTheFaultAreAllThereOnce) {
  const write_out_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  // A second thread, so that fork runs its handlers under its own lock.
  std::vector<std::string> args = {"spin:1:100000", "cb:1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const host_result r = run_host({args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  expect_clean_end(r, log, SIGTERM, t);
  EXPECT_GE(expect_main_lines_once(log), 30) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Places, SignalBeforeWriteOut,
    ::testing::Values(write_out_case{"InALineThatFillsTheBuffer", {"hook:write:TERM", "log:400"}},
                      write_out_case{"InAFlush", {"log:30", "hook:write:TERM", "flush"}},
                      write_out_case{"InTheForkHandler", {"log:30", "hook:write:TERM", "fork"}},
                      write_out_case{"InTheExitHandler", {"log:30", "hook:write:TERM"}}),
    [](const ::testing::TestParamInfo<write_out_case> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The trace is one block.

// Four threads log as fast as they can while the first thread faults with
// the log about 5 KB short of its limit: the trace's markers and frames
// stand together in one file, with no other line between them.
TEST(TraceBlock, OtherThreadsNeverStandBetweenItsLines) {
  // A sanitized host is many times slower: fewer rounds, writers less eager.
  const int rounds = k_asan || k_tsan ? 2 : 10;
  const std::string spin = k_asan || k_tsan ? "spin:4:100" : "spin:4:0";
  for (int round = 0; round < rounds; ++round) {
    temp_dir dir;
    const std::string log_path = dir / "host.log";
    // 180 lines of ~530 bytes: about 97 KB, whatever the ids' widths.
    const host_result r = run_host({{"log:180:460", spin, "crash:SEGV:main:idle:60"}, log_path});
    ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
    const std::vector<log_line> all = read_log_and_backups(log_path);
    const trace_view t = find_trace(all, SIGSEGV);
    ASSERT_EQ(t.markers, 2) << "round " << round;
    for (size_t i = t.first + 1; i < t.last; ++i) {
      EXPECT_EQ(all[i].tid, all[t.first].tid) << "round " << round << ": " << all[i].text;
      EXPECT_TRUE(looks_like_frame(all[i].message)) << all[i].text;
    }
    EXPECT_EQ(t.last - t.first - 1, t.frames.size());
    EXPECT_EQ(files_with_markers(log_path, SIGSEGV), 1) << "round " << round;
    EXPECT_GE(t.frames.size(), 60u);
  }
}

// The same near the limit without other threads: no rotation inside the
// trace, and it stays in the log itself rather than a backup.
TEST(TraceBlock, ATraceThatPassesTheLimitIsNotSplit) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"log:180:460", "crash:SEGV:main:idle:80"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_GT(file_size(log_path), 102400) << "the limit passed inside the trace";
  EXPECT_FALSE(std::filesystem::exists(log_path + ".bak0"));
  EXPECT_EQ(t.end, log.size() - 1);
  EXPECT_EQ(expect_main_lines_once(log), 180);
}

// A trace rotated into a backup is not the end: the next line of the next
// run rotates first, as any line past the limit does.
TEST(TraceBlock, TheRotationItMadeDueComesBeforeTheNextLine) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"log:180:460", "trace:80:77", "log:3", "flush"}, log_path});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::vector<log_line> backup = read_log(log_path + ".bak0");
  const trace_view t = find_trace(backup, 77);
  EXPECT_EQ(t.markers, 2);
  EXPECT_EQ(t.end, backup.size() - 1) << "the backup ends with the trace";
  const std::vector<log_line> log = read_log(log_path);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].message, "main line 1");
}

// ---------------------------------------------------------------------------
// A disk that refuses writes during the crash.

// The file may not grow past 3000 bytes, so the fatal path's write-out of
// the buffered lines is cut short; a callback then makes room again.
TEST(FullDisk, RefusedWriteIsReportedAndTheCutLineFinishedFirst) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"fsize:3000", "log:100", "cbroom", "crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_NE(r.err.find("Failed to write the file path(" + log_path + "), len("), std::string::npos)
      << r.describe();
  for (const log_line &line : log) {
    if (line.message.rfind("main line ", 0) != 0) continue;
    EXPECT_TRUE(line.message.find_first_not_of("0123456789", 10) == std::string::npos)
        << "a cut line glued to another: " << line.text;
  }
  EXPECT_EQ(t.end, log.size() - 1);
}

// ---------------------------------------------------------------------------
// A frame too long for a line.

TEST(LongFrame, IsKeptCutToFitAndMarked) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"crash:SEGV:main:longname"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  EXPECT_EQ(r.err.find("Failed to vsnprintf"), std::string::npos) << r.err;
  bool found = false;
  for (const log_line &f : t.frames) {
    if (f.message.find("host_long_name_fault") == std::string::npos) continue;
    found = true;
    EXPECT_LE(f.text.size() + 1, 1023u);
    EXPECT_NE(f.message.find("..."), std::string::npos) << "the cut is marked";
    EXPECT_TRUE(looks_like_frame(f.message)) << "offset and address kept: " << f.message;
    EXPECT_NE(f.message.find("(_Z20host_long_name_faultIJLi0ELi1ELi2E"), std::string::npos);
  }
  EXPECT_TRUE(found) << "the long frame is in the trace";
}

// ---------------------------------------------------------------------------
// A FIFO as the log.

// The host's writer blocks on a full FIFO; SIGTERM comes; the FIFO is then
// drained. What the blocked write-out held is written once, and the trace
// starts on a line of its own.
TEST(FifoLog, BlockedWriterThenSignalThenDrained) {
  temp_dir dir;
  const std::string fifo = dir / "host.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  host_process host({{"log:3000"}, fifo});
  const int reader = open_reader(fifo);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(wait_until_full(reader)) << "the host's writer fills the pipe";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(host.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string text = drain(reader);
  close(reader);
  const host_result r = host.finish();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::string copy = dir / "copy.log";
  FILE *f = fopen(copy.c_str(), "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  const std::vector<log_line> log = read_log(copy);
  const trace_view t = find_trace(log, SIGTERM);
  for (const log_line &line : log) ASSERT_TRUE(line.whole) << "torn: " << line.text;
  EXPECT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  EXPECT_GT(expect_main_lines_once(log), 500) << "the lines the pipe held, and the buffer's";
}

// Nobody drains the FIFO any more, or nobody ever opened it: the fatal path
// neither opens nor writes it for longer than its bounded waits.
TEST(FifoLog, ConsumerGoneTheFatalPathStillEnds) {
  temp_dir dir;
  const std::string fifo = dir / "host.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  host_process host({{"log:3000"}, fifo});
  const int reader = open_reader(fifo);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(wait_until_full(reader));
  close(reader);  // the consumer goes away; the host's own "a+" keeps the pipe
  kill(host.pid(), SIGTERM);
  const host_result r = host.finish();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_LT(r.seconds, 4.0) << "bounded waits only";
}

TEST(FifoLog, NoReaderAtAllAfterTheLogWasClosed) {
  temp_dir dir;
  const std::string fifo = dir / "host.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  host_options o{{"log:3", "flush", "wait"}, fifo};
  o.signal_when_waiting = SIGTERM;
  const host_result r = run_host(o);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_LT(r.seconds, 4.0) << "the fatal path's open of the FIFO does not block";
}

// ---------------------------------------------------------------------------
// A clean-up callback's line during the fatal run.

// The normal path's limit holds on the fatal path too: a line of 1023 bytes,
// newline included, is written whole; one of 1024 is refused, with the
// diagnostic that names its message's length.
struct fatal_line_case {
  const char *name;
  long line_len;
  bool written;
};

class CallbackLine : public ::testing::TestWithParam<fatal_line_case> {};

TEST_P(CallbackLine, UpTo1023BytesIsWrittenDuringTheFatalRun) {
  const fatal_line_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r =
      run_host({{"cbline:" + std::to_string(c.line_len), "crash:SEGV:main:idle"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  ASSERT_EQ(find_trace(log, SIGSEGV).markers, 2) << r.describe();
  const std::vector<std::string> reports = callback_lines(r.out);
  ASSERT_EQ(reports.size(), 1u) << r.describe();
  long message_len = 0;
  ASSERT_EQ(sscanf(reports[0].c_str(), "callback 1 logs %ld bytes", &message_len), 1) << reports[0];

  std::vector<log_line> logged;  // the callback's line, or any piece of it
  for (const log_line &line : log) {
    EXPECT_TRUE(line.whole) << "torn line: " << line.text;
    if (line.text.find("mmmm") != std::string::npos) logged.push_back(line);
  }
  const std::string diagnostic = "Failed to vsnprintf a text entry: (total_len) ";
  if (c.written) {
    ASSERT_EQ(logged.size(), 1u) << r.describe();
    EXPECT_EQ(logged[0].level, "INFO");
    EXPECT_EQ(logged[0].message, std::string(static_cast<size_t>(message_len), 'm'));
    EXPECT_EQ(static_cast<long>(logged[0].text.size()) + 1, c.line_len);
    EXPECT_EQ(r.err.find(diagnostic), std::string::npos) << r.err;
  } else {
    EXPECT_TRUE(logged.empty()) << logged[0].text.size() + 1 << " bytes: " << logged[0].text;
    EXPECT_NE(r.err.find(diagnostic + std::to_string(message_len) + "\n"), std::string::npos)
        << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, CallbackLine,
                         ::testing::Values(fatal_line_case{"Line1023", 1023, true},
                                           fatal_line_case{"Line1024", 1024, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
