// The buffered lines written out on the way to a crash: wherever the fatal
// signal lands in a write-out, whatever the file refuses, whether a FIFO as
// the log blocks or has no reader, every line logged before the fault is in
// the log once and whole, and the trace stands after them. Each case is a
// real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

struct write_out_case {
  std::string name;
  std::vector<std::string> args;  // with the hook that raises SIGTERM at the write
};

// SIGTERM right before a write-out's write, or right after it, before the
// write-out has counted what the file took: either way no line is lost and
// none is written twice.
class SignalAtWriteOut : public ::testing::TestWithParam<write_out_case> {};

TEST_P(SignalAtWriteOut, LinesLoggedBeforeTheFaultAreAllThereOnce) {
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
    Places, SignalAtWriteOut,
    ::testing::Values(write_out_case{"InALineThatFillsTheBuffer", {"hook:write:TERM", "log:400"}},
                      write_out_case{"InAFlush", {"log:30", "hook:write:TERM", "flush"}},
                      write_out_case{"InTheForkHandler", {"log:30", "hook:write:TERM", "fork"}},
                      write_out_case{"InTheExitHandler", {"log:30", "hook:write:TERM"}},
                      write_out_case{"AfterALineThatFillsTheBuffer", {"hook:written:TERM", "log:400"}},
                      write_out_case{"AfterAFlush", {"log:30", "hook:written:TERM", "flush"}}),
    [](const ::testing::TestParamInfo<write_out_case> &info) { return info.param.name; });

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

// A FIFO as the log, made fresh for each case.
class FifoLog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0); }

  // Starts a host that logs without pause into the FIFO, and opens the
  // FIFO's reading end; returns once the host's writer has filled the pipe.
  void start_until_full() {
    host_.emplace(host_options{{"log:3000"}, fifo_});
    reader_ = open_reader(fifo_);
    ASSERT_GE(reader_, 0);
    ASSERT_TRUE(wait_until_full(reader_)) << "the host's writer fills the pipe";
  }

  temp_dir dir_;
  const std::string fifo_ = dir_ / "host.fifo";
  std::optional<host_process> host_;
  int reader_ = -1;
};

// The host's writer blocks on a full FIFO; SIGTERM comes; the FIFO is then
// drained. What the blocked write-out held is written once, and the trace
// starts on a line of its own.
TEST_F(FifoLog, BlockedWriterThenSignalThenDrained) {
  ASSERT_NO_FATAL_FAILURE(start_until_full());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(host_->pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string text = drain(reader_);
  close(reader_);
  const host_result r = host_->finish();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::vector<log_line> log = log_lines_of(text);
  const trace_view t = find_trace(log, SIGTERM);
  for (const log_line &line : log) ASSERT_TRUE(line.whole) << "torn: " << line.text;
  EXPECT_EQ(t.markers, 2) << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  EXPECT_GT(expect_main_lines_once(log), 500) << "the lines the pipe held, and the buffer's";
}

// Nobody drains the FIFO any more, or nobody ever opened it: the fatal path
// neither opens nor writes it for longer than its bounded waits.
TEST_F(FifoLog, ConsumerGoneTheFatalPathStillEnds) {
  ASSERT_NO_FATAL_FAILURE(start_until_full());
  close(reader_);  // the consumer goes away; the host's own "a+" keeps the pipe
  kill(host_->pid(), SIGTERM);
  const host_result r = host_->finish();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_LT(r.seconds, 4.0) << "bounded waits only";
}

TEST_F(FifoLog, NoReaderAtAllAfterTheLogWasClosed) {
  host_options o{{"log:3", "flush", "wait"}, fifo_};
  o.signal_when_waiting = SIGTERM;
  const host_result r = run_host(o);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_LT(r.seconds, 4.0) << "the fatal path's open of the FIFO does not block";
}

}  // namespace
