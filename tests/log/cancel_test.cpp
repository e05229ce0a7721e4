// A thread cancelled while it writes the log: deferred cancellation acts at
// a cancellation point such as write(2), which the logger makes with its
// lock held. The cancelled thread must leave the lock free and its lines in
// the file. The log call is itself a cancellation point, at its end: a
// worker that does nothing but log can be cancelled and joined.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "log_test_support.h"
#include "vorn_log.h"

namespace {

using namespace vorn_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Child exit codes that say which step failed.
constexpr int k_setup_failed = 2;
constexpr int k_never_blocked = 3;
constexpr int k_lock_left_held = 4;
constexpr int k_not_cancelled = 5;

std::atomic<long> g_stored{0};  // the writer's last line that vorn_log_write returned from

// Logs without end; between two lines, a cancellation point of its own, as
// a worker's wait for its next job would be.
void *write_without_end(void *) {
  const std::string pad(200, 'p');
  for (long i = 1;; ++i) {
    vorn_log_write(1, "writer line %ld %s", i, pad.c_str());
    g_stored.store(i);
    pthread_testcancel();
  }
  return nullptr;
}

void *write_one_line(void *done) {
  vorn_log_write(1, "other thread line");
  static_cast<std::atomic<bool> *>(done)->store(true);
  return nullptr;
}

// Appends whatever the FIFO holds now to out.
void read_available(int fd, std::string *out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out->append(buf, static_cast<size_t>(n));
  }
}

// The writer is blocked in the log's write once the FIFO holds half its
// capacity or more (the log writes whole lines, so it never fills to the
// byte) and the writer's count has stood still for a while.
bool writer_blocked(int fd) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  long seen = -1;
  auto still_since = steady_clock::now();
  while (steady_clock::now() < deadline) {
    int queued = 0;
    ioctl(fd, FIONREAD, &queued);
    const long now = g_stored.load();
    if (now != seen) {
      seen = now;
      still_since = steady_clock::now();
    } else if (queued >= capacity / 2 && steady_clock::now() - still_since > milliseconds(300)) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// A failed step ends the child at once: exit's handlers would write the
// log out to a FIFO nobody reads any more, and wait on the lock.
[[noreturn]] void fail_now(int code, const char *what) {
  fprintf(stderr, "%s\n", what);
  _exit(code);
}

// Runs in the child: the writer fills the FIFO nobody reads and blocks in
// the write; it is cancelled there, another thread then logs a line, and
// the FIFO is drained. Everything read is left in `got`.
int cancel_in_write(const std::string &fifo, const std::string &got) {
  const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (rd < 0 || vorn_log_init() != 0) fail_now(k_setup_failed, "no log");
  pthread_t writer;
  if (pthread_create(&writer, nullptr, write_without_end, nullptr) != 0) {
    fail_now(k_setup_failed, "no writer");
  }
  if (!writer_blocked(rd)) {
    int queued = 0;
    ioctl(rd, FIONREAD, &queued);
    fprintf(stderr, "queued %d stored %ld\n", queued, g_stored.load());
    fail_now(k_never_blocked, "the writer never blocked");
  }
  pthread_cancel(writer);
  std::atomic<bool> other_done{false};
  pthread_t other;
  if (pthread_create(&other, nullptr, write_one_line, &other_done) != 0) {
    fail_now(k_setup_failed, "no other thread");
  }
  std::string text;
  void *ret = nullptr;
  bool writer_gone = false;
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (!(writer_gone && other_done.load())) {
    if (steady_clock::now() > deadline) {
      fail_now(k_lock_left_held, writer_gone ? "the other thread never logged its line"
                                             : "the writer was never cancelled");
    }
    read_available(rd, &text);
    writer_gone = writer_gone || pthread_tryjoin_np(writer, &ret) == 0;
    std::this_thread::sleep_for(milliseconds(1));
  }
  pthread_join(other, nullptr);
  if (ret != PTHREAD_CANCELED) fail_now(k_not_cancelled, "the writer ended otherwise");
  vorn_log_write(1, "main line after");
  vorn_log_flush(nullptr);
  read_available(rd, &text);
  FILE *f = fopen(got.c_str(), "w");
  if (f == nullptr) return k_setup_failed;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  fprintf(stderr, "stored %ld\n", g_stored.load());
  return 0;
}

TEST(LogCancel, ThreadCancelledInAWriteLeavesTheLockFreeAndKeepsEveryLine) {
  temp_dir dir;
  const std::string fifo = dir.file("log.fifo");
  const std::string got = dir.file("got");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const child_result r = in_child(fifo, [&] { return cancel_in_write(fifo, got); });
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  long stored = -1;
  ASSERT_EQ(sscanf(r.err.c_str() + r.err.rfind("stored "), "stored %ld", &stored), 1) << r.err;
  const split_lines split = lines_of(read_file(got));
  EXPECT_FALSE(split.torn);
  long next = 1;
  int other = 0, after = 0;
  for (const std::string &text : split.lines) {
    const std::optional<log_line> l = parse_line(text);
    ASSERT_TRUE(l.has_value()) << text;
    long k = 0;
    if (sscanf(l->message.c_str(), "writer line %ld", &k) == 1) {
      ASSERT_EQ(k, next) << "the writer's lines come once each, in order";
      ++next;
    }
    other += l->message == "other thread line";
    after += l->message == "main line after";
  }
  // Every line the writer stored, and the one it was cancelled in, if it
  // got into the buffer first.
  EXPECT_GE(next - 1, stored);
  EXPECT_LE(next - 1, stored + 1);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(after, 1);
}

// A worker that only logs: no cancellation point of its own between lines.
struct only_logs {
  bool cancel_itself;  // the cancellation is pending before its first line
  std::atomic<long> stored{0};
};

void *log_only(void *arg) {
  only_logs &w = *static_cast<only_logs *>(arg);
  if (w.cancel_itself) pthread_cancel(pthread_self());
  for (long i = 1;; ++i) {
    vorn_log_write(1, "worker line %ld", i);
    w.stored.store(i);
  }
  return nullptr;
}

// Runs in the child: starts the worker, cancels it (or lets it cancel
// itself) and joins it within a bound; then logs from this thread, which
// waits for ever if the worker left the lock held.
int cancel_a_logging_worker(bool cancel_itself) {
  if (vorn_log_init() != 0) fail_now(k_setup_failed, "no log");
  only_logs w{cancel_itself};
  pthread_t worker;
  if (pthread_create(&worker, nullptr, log_only, &w) != 0) fail_now(k_setup_failed, "no worker");
  if (!cancel_itself) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (w.stored.load() < 100) {
      if (steady_clock::now() > deadline) fail_now(k_setup_failed, "the worker never logged");
      std::this_thread::sleep_for(milliseconds(1));
    }
    pthread_cancel(worker);
  }
  void *ret = nullptr;
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (pthread_tryjoin_np(worker, &ret) != 0) {
    if (steady_clock::now() > deadline) fail_now(k_not_cancelled, "the worker was never cancelled");
    std::this_thread::sleep_for(milliseconds(1));
  }
  if (ret != PTHREAD_CANCELED) fail_now(k_not_cancelled, "the worker ended otherwise");
  vorn_log_write(1, "main line after");
  vorn_log_flush(nullptr);
  fprintf(stderr, "stored %ld\n", w.stored.load());
  return 0;
}

// The log's whole text, backups first (a fresh folder's are .bak0, .bak1...
// in order): a worker at full speed may rotate before it is cancelled.
std::string whole_log(const std::string &log) {
  std::string text;
  for (int i = 0; exists(log + ".bak" + std::to_string(i)); ++i) {
    text += read_file(log + ".bak" + std::to_string(i));
  }
  return text + read_file(log);
}

struct logging_worker_case {
  const char *name;
  bool cancel_itself;
};

class LogCall : public ::testing::TestWithParam<logging_worker_case> {};

// The cancellation acts at the end of the call it is pending in or arrives
// during: that call's line is whole in the file, no later one is, and the
// lock is free for the next thread.
TEST_P(LogCall, IsACancellationPointAtItsEnd) {
  const logging_worker_case &c = GetParam();
  temp_dir dir;
  const std::string log = dir.file("host.log");
  const child_result r = in_child(log, [&] { return cancel_a_logging_worker(c.cancel_itself); });
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  long stored = -1;
  ASSERT_EQ(sscanf(r.err.c_str() + r.err.rfind("stored "), "stored %ld", &stored), 1) << r.err;
  const split_lines split = lines_of(whole_log(log));
  EXPECT_FALSE(split.torn);
  long next = 1;
  int after = 0;
  for (const std::string &text : split.lines) {
    const std::optional<log_line> l = parse_line(text);
    ASSERT_TRUE(l.has_value()) << text;
    long k = 0;
    if (sscanf(l->message.c_str(), "worker line %ld", &k) == 1) {
      ASSERT_EQ(k, next) << "the worker's lines come once each, in order";
      ++next;
    }
    after += l->message == "main line after";
  }
  // The line of the call the cancellation acted in is in the file; the
  // worker never came back from that call to count it.
  EXPECT_EQ(next - 1, stored + 1);
  if (c.cancel_itself) {
    EXPECT_EQ(next - 1, 1);
  }
  EXPECT_EQ(after, 1);
}

const logging_worker_case k_logging_worker_cases[] = {
    {"pending_at_the_call", true},
    {"arriving_during_the_calls", false},
};

INSTANTIATE_TEST_SUITE_P(Worker, LogCall, ::testing::ValuesIn(k_logging_worker_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
