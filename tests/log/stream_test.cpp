// A log that is a stream: a pipe, a socket or a terminal, named as standard
// error. Each line reaches it while the process still runs, not once 10 KiB
// have gathered; a socket, which cannot be opened by its name, is reached
// through the descriptor itself; and on the journal's stream (JOURNAL_STREAM
// names it) each line starts with the priority the journal reads. Each case
// is a real process writing to a real descriptor, read by the parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "log_test_support.h"
#include "vorn_log.h"

using namespace vorn_test;

namespace {

enum class stream_kind { pipe, socket, terminal };

// The two ends: the child's standard error, and what the parent reads.
struct stream_ends {
  int child_end = -1;
  int parent_end = -1;
  ~stream_ends() {
    if (child_end >= 0) close(child_end);
    if (parent_end >= 0) close(parent_end);
  }
};

bool open_ends(stream_kind kind, stream_ends &ends) {
  int fds[2];
  switch (kind) {
    case stream_kind::pipe:
      if (pipe(fds) != 0) return false;
      ends.parent_end = fds[0];
      ends.child_end = fds[1];
      return true;
    case stream_kind::socket:
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
      ends.parent_end = fds[0];
      ends.child_end = fds[1];
      return true;
    case stream_kind::terminal: {
      if (openpty(&ends.parent_end, &ends.child_end, nullptr, nullptr, nullptr) != 0) return false;
      // Lines as written: no carriage return added, no echo.
      struct termios t;
      tcgetattr(ends.child_end, &t);
      cfmakeraw(&t);
      tcsetattr(ends.child_end, TCSANOW, &t);
      return true;
    }
  }
  return false;
}

// What arrives on fd within the time, until text holds `lines` newlines.
std::string read_lines(int fd, size_t lines, std::chrono::milliseconds within) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Runs body in a child whose standard error is the child's end, with
// VORN_LOG and JOURNAL_STREAM as given (empty: unset). The child logs, then
// waits until the parent has read what it expects and closes `go`.
struct stream_child {
  pid_t pid = -1;
  int go = -1;  // the parent's end of the child's wait
};

stream_child start(const stream_ends &ends, const std::string &log, const std::string &journal,
                   const std::function<void()> &body) {
  int wait_pipe[2];
  if (pipe(wait_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(wait_pipe[1]);
    dup2(ends.child_end, STDERR_FILENO);
    setenv("VORN_LOG", log.c_str(), 1);
    if (journal.empty()) {
      unsetenv("JOURNAL_STREAM");
    } else {
      setenv("JOURNAL_STREAM", journal.c_str(), 1);
    }
    if (vorn_log_init() != 0) _exit(3);
    body();
    char c;
    // The lines must be out before the process ends: it waits here for the parent.
    while (read(wait_pipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(wait_pipe[0]);
  return {pid, wait_pipe[1]};
}

int finish(stream_child &child) {
  close(child.go);
  int status = 0;
  if (!wait_child(child.pid, std::chrono::seconds(20), &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "DEV:INO" of a descriptor, as a service manager sets JOURNAL_STREAM.
std::string dev_ino(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

struct stream_case {
  const char *name;
  stream_kind kind;
  const char *log;
};

class LogStream : public ::testing::TestWithParam<stream_case> {};

// Two lines, each on the stream while the process still runs and has not
// closed the log.
TEST_P(LogStream, EachLineArrivesWhileTheProcessRuns) {
  const stream_case c = GetParam();
  stream_ends ends;
  if (!open_ends(c.kind, ends)) {
    if (c.kind == stream_kind::terminal) GTEST_SKIP() << "no pseudo-terminal here: openpty failed";
    FAIL() << "no pipe or socket pair";
  }
  stream_child child = start(ends, c.log, "", [] { vorn_log_write(VORN_LOG_WARN, "first"); });
  ASSERT_GT(child.pid, 0);
  const std::string got = read_lines(ends.parent_end, 2, std::chrono::seconds(10));
  EXPECT_EQ(finish(child), 0);
  const split_lines split = lines_of(got);
  ASSERT_EQ(split.lines.size(), 2u) << "what arrived while the process ran: '" << got << "'";
  EXPECT_FALSE(split.torn);
  const auto init = parse_line(split.lines[0]);
  const auto first = parse_line(split.lines[1]);
  ASSERT_TRUE(init && first) << got;
  EXPECT_EQ(init->message, k_init_message);
  EXPECT_EQ(first->level, "WARN");
  EXPECT_EQ(first->message, "first");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogStream,
    ::testing::Values(stream_case{"PipeAsDevStderr", stream_kind::pipe, "/dev/stderr"},
                      stream_case{"SocketAsDevStderr", stream_kind::socket, "/dev/stderr"},
                      stream_case{"SocketAsProcSelfFd2", stream_kind::socket, "/proc/self/fd/2"},
                      stream_case{"TerminalAsDevStderr", stream_kind::terminal, "/dev/stderr"}),
    [](const ::testing::TestParamInfo<stream_case> &info) { return info.param.name; });

// On the journal's stream every line starts with its level's priority, a
// trace's too; on any other stream the line is as in a file.
TEST(LogStream, JournalStreamGetsEachLinesPriority) {
  const struct {
    const char *name;
    bool journal;       // JOURNAL_STREAM names the child's standard error
    const char *other;  // otherwise what JOURNAL_STREAM holds, or null: unset
  } cases[] = {
      {"named", true, nullptr},
      {"unset", false, nullptr},
      {"another stream", false, "1:2"},
      {"not a pair", false, "journal"},
  };
  const std::vector<std::pair<unsigned, std::string>> levels = {
      {VORN_LOG_DEBUG, "<7>"}, {VORN_LOG_INFO, "<6>"},      {VORN_LOG_WARN, "<4>"},
      {VORN_LOG_ERROR, "<3>"}, {VORN_LOG_EXCEPTION, "<2>"}, {9, "<5>"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    stream_ends ends;
    ASSERT_TRUE(open_ends(stream_kind::socket, ends));
    const std::string journal = c.journal ? dev_ino(ends.child_end) : c.other ? c.other : "";
    stream_child child = start(ends, "/dev/stderr", journal, [&] {
      for (const auto &[level, mark] : levels) vorn_log_write(level, "at %s", mark.c_str());
    });
    ASSERT_GT(child.pid, 0);
    const std::string got = read_lines(ends.parent_end, levels.size() + 1, std::chrono::seconds(10));
    EXPECT_EQ(finish(child), 0);
    const std::vector<std::string> lines = lines_of(got).lines;
    ASSERT_EQ(lines.size(), levels.size() + 1) << got;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string mark = i == 0 ? "<6>" : levels[i - 1].second;
      const bool marked = lines[i].rfind(mark, 0) == 0;
      EXPECT_EQ(marked, c.journal) << lines[i];
      const std::string line = marked ? lines[i].substr(mark.size()) : lines[i];
      const auto parsed = parse_line(line);
      ASSERT_TRUE(parsed) << "the line after the mark is as in a file: " << lines[i];
      if (i > 0) {
        EXPECT_EQ(parsed->message, "at " + mark);
      }
    }
  }
}

}  // namespace
