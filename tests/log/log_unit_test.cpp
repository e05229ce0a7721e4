// The log as one process sees it: initialisation, the line, rotation, the
// diagnostics. Each case runs in a child process with a fresh logger.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>

#include <string>

#include "log_test_support.h"
#include "zone_stamp.h"
#include "vorn_log.h"

namespace {

using namespace vorn_test;

// Rotation threshold as these tests observe it: a file whose counted size equals it exactly is
// kept, and the first line that takes the size past it is written and then the file is moved
// aside.
constexpr long k_limit = 102400;
constexpr char k_init_message[] = "log init success.";

// Kernel thread id from the gettid syscall; for a process's first thread it equals the process id,
// which the prefix test relies on.
long own_tid() {
  return static_cast<long>(syscall(SYS_gettid));
}

// Decimal digit count of v, e.g. 4321 gives 4; a negative value would also count its minus sign.
size_t digits(long v) {
  return std::to_string(v).size();
}

// Length of the prefix this thread's lines carry at a level of that name.
size_t prefix_len(const char *level) {
  // Sums the fixed pieces of "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][LEVEL]: ": 19 for the stamp, 6
  // for " [pid:", 6 for "][tid:", 2 for "][", 3 for "]: ". With pid and tid 4321 and INFO:
  // 19+6+4+6+4+2+4+3 = 48.
  return 19 + 6 + digits(getpid()) + 6 + digits(own_tid()) + 2 + strlen(level) + 3;
}

// Writes one INFO line of exactly len bytes, newline included.
void write_line_of(size_t len) {
  // Subtracts the prefix and the newline the log appends, so len must be at least
  // prefix_len("INFO") + 1; with a 48-byte prefix, len 1023 gives a 974-byte message.
  const std::string msg(len - prefix_len("INFO") - 1, 'x');
  vorn_log_write(1, "%s", msg.c_str());
}

// Grows the log by n bytes in whole lines of at most 1023 bytes.
void write_bytes(long n) {
  // Shortest line written here: the prefix, one message byte and the newline.
  const long min_line = static_cast<long>(prefix_len("INFO")) + 2;
  while (n > 0) {
    long len = n > 1023 ? 1023 : n;
    // Keeps any remainder big enough for a whole line. With min_line 50 and n 1030: len 1023 would
    // leave 7, so len becomes 973, leaving 57 for the last line.
    if (n - len != 0 && n - len < min_line) len -= min_line;  // leave room for a last whole line
    write_line_of(static_cast<size_t>(len));
    n -= len;
  }
}

// One init scenario: path_len 0 sets VORN_LOG to the empty string, and expected is what
// vorn_log_init should return, 0 or -1.
struct init_case {
  const char *name;
  std::optional<size_t> path_len;  // nullopt: VORN_LOG unset
  int expected;
};

// Lets gtest print the parameter by its name.
void PrintTo(const init_case &c, std::ostream *os) {
  *os << c.name;
}

class LogInit : public ::testing::TestWithParam<init_case> {};

// A path of exactly len bytes inside dir, made of directories that exist,
// so that a successful init can also write its line there.
std::string path_of_length(const temp_dir &dir, size_t len) {
  std::string path = dir.path();
  // Each pass adds "/" plus 99 'd', 100 bytes, while another would still leave room. E.g. a
  // 20-byte dir and len 255: 120, then 220, stop; "/" makes 221 and 34 'f' finish it. The leaf
  // stays at most 100 bytes.
  while (path.size() + 1 + 100 < len) {
    path += "/" + std::string(99, 'd');
    fs::create_directory(path);
  }
  path += "/";
  path += std::string(len - path.size(), 'f');
  return path;
}

TEST_P(LogInit, ReturnsStatusForPathLength) {
  const init_case c = GetParam();
  temp_dir dir;
  std::optional<std::string> log;
  if (c.path_len) log = *c.path_len == 0 ? std::string() : path_of_length(dir, *c.path_len);
  // init's result is mapped to 0 or 1 because an exit status cannot carry -1.
  const child_result r = in_child(log, [] { return vorn_log_init() == 0 ? 0 : 1; });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.expected == 0 ? 0 : 1);
  // Neither success nor failure writes anything on standard error.
  EXPECT_EQ(r.err, "");
  if (c.expected == 0) {
    bool whole = false;
    // A successful init leaves exactly its own line in the file.
    const auto lines = parse_file(*log, &whole);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, k_init_message);
  } else if (log && !log->empty()) {
    EXPECT_FALSE(exists(*log));
  }
}

// Paths up to 255 bytes are accepted; 256 and longer, an empty value and an unset variable all
// make init return -1.
INSTANTIATE_TEST_SUITE_P(Paths, LogInit,
                         ::testing::Values(init_case{"Unset", std::nullopt, -1},
                                           init_case{"Empty", 0, -1}, init_case{"Bytes255", 255, 0},
                                           init_case{"Bytes256", 256, -1},
                                           init_case{"Bytes300", 300, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LogLine, HasExactPrefixWithProcessAndKernelThreadIds) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  // Bounds taken in the parent around the child's run; every stamp must fall between them.
  const time_t before = time(nullptr);
  const child_result r = in_child(log, [] {
    vorn_log_init();
    vorn_log_write(0, "debug %d", 7);
    // Joining before the next write keeps the worker's line third in the file.
    std::thread([] { vorn_log_write(3, "from %s", "worker"); }).join();
    vorn_log_write(4, "exception");
    vorn_log_write(2, "warn");
    return 0;
  });
  const time_t after = time(nullptr);
  ASSERT_TRUE(r.exited);
  bool whole = false;
  const auto lines = parse_file(log, &whole);
  ASSERT_TRUE(whole);
  ASSERT_EQ(lines.size(), 5u);
  // The parent does not learn the child's pid, so the first line supplies it.
  const long pid = lines[0].pid;
  const std::vector<std::pair<std::string, std::string>> expected = {{"INFO", k_init_message},
                                                                     {"DEBUG", "debug 7"},
                                                                     {"ERROR", "from worker"},
                                                                     {"EXCEPTION", "exception"},
                                                                     {"WARN", "warn"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].first);
    EXPECT_EQ(lines[i].message, expected[i].second);
    EXPECT_EQ(lines[i].pid, pid);
    // Index 2 is the line written by the worker thread.
    if (i != 2) {
      EXPECT_EQ(lines[i].tid, pid) << "the first thread's id is the process id";
    }
  }
  EXPECT_NE(lines[2].tid, pid) << "a second thread carries its own kernel id";
  char lo[32], hi[32];
  struct tm tm;
  // The fixed-width stamp format makes string order match time order, so the bounds compare as
  // strings.
  strftime(lo, sizeof lo, "%Y-%m-%d %H:%M:%S", localtime_r(&before, &tm));
  strftime(hi, sizeof hi, "%Y-%m-%d %H:%M:%S", localtime_r(&after, &tm));
  EXPECT_GE(lines[0].stamp, std::string(lo));
  EXPECT_LE(lines[4].stamp, std::string(hi));
}

// The stamp is local time in the process's own zone, summer time or not.
class LogTimeZone : public ::testing::TestWithParam<const char *> {};

TEST_P(LogTimeZone, StampIsLocalTimeOfTheProcess) {
  const char *tz = GetParam();
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const time_t before = time(nullptr);
  const child_result r = in_child(log, [tz] {
    // TZ is set and tzset called before init, so every line of this child is stamped in that zone.
    setenv("TZ", tz, 1);
    tzset();
    vorn_log_init();
    vorn_log_write(1, "in the zone");
    return 0;
  });
  const time_t after = time(nullptr);
  ASSERT_TRUE(r.exited);
  const auto lines = parse_file(log, nullptr);
  // The init line plus the one written line.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto &line : lines) {
    EXPECT_GE(line.stamp, stamp_in_zone(before, tz)) << tz;
    EXPECT_LE(line.stamp, stamp_in_zone(after, tz)) << tz;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, LogTimeZone, ::testing::ValuesIn(k_test_zones),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return zone_name(info.param);
                         });

TEST(LogLine, InitLineIsAppendedBehindExistingContent) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  { std::ofstream(log) << "earlier\n"; }
  ASSERT_TRUE(in_child(log, [] { return vorn_log_init(); }).exited);
  const split_lines split = lines_of(read_file(log));
  ASSERT_EQ(split.lines.size(), 2u);
  EXPECT_EQ(split.lines[0], "earlier");
  // The init line is appended after the existing line rather than replacing it.
  EXPECT_NE(split.lines[1].find("[INFO]: log init success."), std::string::npos);
}

TEST(LogLine, LevelOutsideTableIsNamedUnknown) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  in_child(log, [] {
    vorn_log_init();
    // 5 is the first level past EXCEPTION (4); 0xFFFFFFFF is the largest 32-bit unsigned level.
    vorn_log_write(5, "five");
    vorn_log_write(0xFFFFFFFFu, "max");
    return 0;
  });
  const auto lines = parse_file(log, nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, "UNKNOWN");
  EXPECT_EQ(lines[2].level, "UNKNOWN");
}

TEST(LogLine, MessageWithNewlinesIsWrittenUnchanged) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  in_child(log, [] {
    vorn_log_init();
    vorn_log_write(1, "one\ntwo\n");
    return 0;
  });
  const std::string text = read_file(log);
  // The message's own newlines are written as they are, and the log still adds its newline, hence
  // the doubled newline at the end.
  EXPECT_NE(text.find("[INFO]: one\ntwo\n\n"), std::string::npos);
}

// A message the log's formatter leaves to the C library after it has read
// some of the arguments: the C library must be given them from the start.
TEST(LogLine, MessageLeftToTheCLibraryGetsEveryArgumentFromTheStart) {
  char expected[3][128];
  // The parent formats the same calls with snprintf to get the text each line must end with.
  snprintf(expected[0], sizeof expected[0], "%d %s %.3f", 7, "ab", 2.5);
  snprintf(expected[1], sizeof expected[1], "%lu|%5.1e|%d", 123456789ul, -0.03125, -4);
  snprintf(expected[2], sizeof expected[2], "%s%s%g", "x", "y", 1e-9);
  temp_dir dir;
  const std::string log = dir.file("x.log");
  in_child(log, [] {
    vorn_log_init();
    vorn_log_write(1, "%d %s %.3f", 7, "ab", 2.5);
    vorn_log_write(1, "%lu|%5.1e|%d", 123456789ul, -0.03125, -4);
    vorn_log_write(1, "%s%s%g", "x", "y", 1e-9);
    return 0;
  });
  const std::vector<std::string> lines = lines_of(read_file(log)).lines;
  // The init line plus the three formatted lines.
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const std::string tail = std::string("[INFO]: ") + expected[i];
    // ends_with skips the prefix, whose ids differ per process.
    EXPECT_TRUE(lines[i + 1].ends_with(tail)) << lines[i + 1];
  }
}

// One length scenario; line_len 0 means message_len is used as the message length, and written
// says whether the line must appear.
struct reject_case {
  const char *name;
  size_t message_len;  // beyond the prefix; SIZE_MAX: a line of exactly 1023/1024 bytes
  long line_len;       // the whole line with its newline, or 0 when message_len rules
  bool written;
};

void PrintTo(const reject_case &c, std::ostream *os) {
  *os << c.name;
}

class LogReject : public ::testing::TestWithParam<reject_case> {};

TEST_P(LogReject, AcceptsLinesUpTo1023Bytes) {
  const reject_case c = GetParam();
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [&] {
    vorn_log_init();
    // E.g. line_len 1024 with a 48-byte prefix gives 975 'm', which with prefix and newline makes
    // 1024 bytes.
    const size_t len = c.line_len != 0 ? c.line_len - prefix_len("INFO") - 1 : c.message_len;
    const std::string msg(len, 'm');
    vorn_log_write(1, "%s", msg.c_str());
    // The prefix's length depends on this process's ids: tell the parent the message's.
    std::ofstream(dir.file("message_len")) << len;
    return 0;
  });
  ASSERT_TRUE(r.exited);
  const split_lines split = lines_of(read_file(log));
  // A rejected line leaves no partial text behind.
  ASSERT_FALSE(split.torn);
  ASSERT_EQ(split.lines.size(), c.written ? 2u : 1u);
  if (c.written) {
    EXPECT_EQ(r.err, "");
    if (c.line_len != 0) {
      // lines_of strips the newline, so one is added back before comparing.
      EXPECT_EQ(static_cast<long>(split.lines[1].size()) + 1, c.line_len);
    }
    return;
  }
  const std::string prefix = "Failed to vsnprintf a text entry: (total_len) ";
  // rfind at position 0 checks that the error output starts with the prefix.
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // For the Empty case the length shown is 0, for Megabyte 1048576: an empty message is rejected
  // as well.
  EXPECT_EQ(r.err, prefix + read_file(dir.file("message_len")) + "\n")
      << "the diagnostic shows the full message length";
}

// 1023 bytes is the longest accepted line; 1024 bytes, an empty message and a megabyte are each
// refused with a diagnostic.
INSTANTIATE_TEST_SUITE_P(Lengths, LogReject,
                         ::testing::Values(reject_case{"Line1023", 0, 1023, true},
                                           reject_case{"Line1024", 0, 1024, false},
                                           reject_case{"Empty", 0, 0, false},
                                           reject_case{"Megabyte", 1 << 20, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LogReject, NullFormatDoesNothing) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [] {
    vorn_log_init();
    // A null format must produce neither a line nor a diagnostic.
    vorn_log_write(1, nullptr);
    return 0;
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(read_file(log)).lines.size(), 1u);
}

TEST(LogDrop, LinesBeforeInitOrAfterFailedInitGoNowhere) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [&] {
    // Writes and flushes before any init must not create the file.
    vorn_log_write(1, "before init");
    vorn_log_flush(nullptr);
    unsetenv("VORN_LOG");
    const int ret = vorn_log_init();
    vorn_log_write(1, "after failed init");
    // The handle got after a failed init is flushed too, and still nothing reaches the folder.
    vorn_log_flush(vorn_log_get());
    return ret == -1 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // An empty folder shows that no file was created at any step.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LogDrop, DirectoryAsLogDropsEveryLineSilently) {
  temp_dir dir;
  const child_result r = in_child(dir.path(), [] {
    const int ret = vorn_log_init();
    vorn_log_write(1, "dropped");
    vorn_log_flush(nullptr);
    // The exit status is init's result, so status 0 means a directory path is still accepted.
    return ret;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Brings the counted size to exactly the limit, in whole lines.
void fill_to_limit(const std::string &log) {
  // Flushing first makes the file's size on disk the counted size; the last flush lets the caller
  // read the new size.
  vorn_log_flush(nullptr);
  write_bytes(k_limit - file_size(log));
  vorn_log_flush(nullptr);
}

TEST(LogRotation, ExactlyTheLimitDoesNotRotateTheNextLineDoes) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [&] {
    vorn_log_init();
    fill_to_limit(log);
    // Distinct exit codes tell the parent which check failed.
    if (file_size(log) != k_limit || exists(log + ".bak0")) return 1;
    vorn_log_write(1, "the line past the limit");
    // Rotation moves the file aside and creates none; the next line does.
    if (exists(log)) return 2;
    // This write recreates the log file.
    vorn_log_write(1, "first of the new file");
    return 0;
  });
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  const split_lines bak = lines_of(read_file(log + ".bak0"));
  ASSERT_FALSE(bak.torn);
  EXPECT_EQ(parse_line(bak.lines.back())->message, "the line past the limit");
  // Subtracting the past line and its newline from the backup leaves exactly the limit, so nothing
  // rotated earlier.
  EXPECT_EQ(file_size(log + ".bak0") - static_cast<long>(bak.lines.back().size()) - 1, k_limit);
  const auto current = parse_file(log, nullptr);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].message, "first of the new file");
}

// Writes numbered lines of about 1000 bytes until `rotations` rotations
// happened. Right after a rotation there is no log file until the next line.
void write_numbered(const std::string &log, int rotations, bool flush_midway) {
  // "seq NNNNNN " plus 960 bytes is 971; with five-digit pid and tid the line is 50 + 971 + 1 =
  // 1022 bytes, under 1023.
  const std::string pad(960, 'p');
  int seen = 0;
  for (int i = 0; seen < rotations; ++i) {
    if (flush_midway && i == 50) vorn_log_flush(nullptr);
    vorn_log_write(1, "seq %06d %s", i, pad.c_str());
    // After a write, a missing log file means that write rotated it.
    if (!exists(log)) ++seen;
  }
}

int first_seq(const std::string &path) {
  const auto lines = parse_file(path, nullptr);
  // The six digits after "seq "; -1 for a file with no parsed line.
  return lines.empty() ? -1 : std::stoi(lines.front().message.substr(4, 6));
}

int last_seq(const std::string &path) {
  const auto lines = parse_file(path, nullptr);
  return lines.empty() ? -1 : std::stoi(lines.back().message.substr(4, 6));
}

TEST(LogRotation, ANewProcessContinuesAfterTheNewestBackup) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  in_child(log, [&] {
    vorn_log_init();
    write_numbered(log, 3, false);
    return 0;
  });
  ASSERT_TRUE(exists(log + ".bak0") && exists(log + ".bak1") && exists(log + ".bak2"))
      << "a fresh folder's first backup is number 0";
  EXPECT_FALSE(exists(log + ".bak3"));
  // Consecutive backups continue the sequence, so no line was lost or duplicated across a
  // rotation.
  EXPECT_EQ(first_seq(log + ".bak1"), last_seq(log + ".bak0") + 1);
  EXPECT_EQ(first_seq(log + ".bak2"), last_seq(log + ".bak1") + 1);
  const long first_pid = parse_file(log + ".bak0", nullptr).back().pid;

  // A second process with the same path must start numbering after bak2.
  in_child(log, [&] {
    vorn_log_init();
    write_numbered(log, 2, false);
    return 0;
  });
  EXPECT_EQ(parse_file(log + ".bak0", nullptr).back().pid, first_pid)
      << "the earlier process's backups are kept";
  EXPECT_EQ(parse_file(log + ".bak2", nullptr).back().pid, first_pid);
  ASSERT_TRUE(exists(log + ".bak3") && exists(log + ".bak4"));
  EXPECT_NE(parse_file(log + ".bak3", nullptr).back().pid, first_pid);
  EXPECT_EQ(first_seq(log + ".bak4"), last_seq(log + ".bak3") + 1);
  EXPECT_FALSE(exists(log + ".bak5"));
}

// Backups left as (number, modification time in seconds, nanoseconds); the
// first rotation of a process takes the number after the newest. Times
// only as fine as the kernel's tick tie, and then the backup numbered
// right after another is the newer.
TEST(LogRotation, TheFirstRotationTakesTheNumberAfterTheNewestBackup) {
  // Each case lists backups already present and the number the first rotation must take, modulo
  // 200. E.g. in the first case bak7 is newest at 3000, so 8 is taken and its old content
  // replaced.
  struct backup {
    int number;
    time_t sec;
    long nsec;
  };
  const struct {
    const char *name;
    std::vector<backup> left;
    int expected;
  } cases[] = {
      {"newest in the middle", {{0, 1000, 0}, {7, 3000, 0}, {8, 2000, 0}, {150, 1500, 0}}, 8},
      {"newest by nanoseconds", {{3, 2000, 5}, {4, 2000, 4}}, 4},
      {"the cycle's last", {{198, 1000, 0}, {199, 2000, 0}, {0, 500, 0}}, 0},
      {"one tick, numbered on", {{5, 2000, 0}, {6, 2000, 0}, {7, 2000, 0}, {2, 1000, 0}}, 8},
      {"one tick over the wrap", {{198, 2000, 0}, {199, 2000, 0}, {0, 2000, 0}, {1, 2000, 0}}, 2},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string log = dir.file("x.log");
    for (const backup &b : c.left) {
      const std::string name = log + ".bak" + std::to_string(b.number);
      { std::ofstream(name) << "left\n"; }
      // Both access and modification times are set to the case's values.
      const struct timespec times[2] = {{b.sec, b.nsec}, {b.sec, b.nsec}};
      ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0) << name;
    }
    in_child(log, [&] {
      vorn_log_init();
      // Two rotations: the first into expected, the second into the number after it.
      write_numbered(log, 2, false);
      return 0;
    });
    const std::string first = log + ".bak" + std::to_string(c.expected);
    const std::string second = log + ".bak" + std::to_string((c.expected + 1) % 200);
    const auto lines = parse_file(first, nullptr);
    ASSERT_FALSE(lines.empty()) << c.name << ": the first rotation did not write " << first;
    // The chosen backup starts with this process's init line, so an earlier file of that number
    // was replaced, not appended to.
    EXPECT_EQ(lines.front().message, k_init_message) << c.name;
    EXPECT_EQ(first_seq(second), last_seq(first) + 1) << c.name;
    for (const backup &b : c.left) {
      // Backups the two rotations did not touch keep their content.
      if (b.number == c.expected || b.number == (c.expected + 1) % 200) continue;
      EXPECT_EQ(read_file(log + ".bak" + std::to_string(b.number)), "left\n") << c.name;
    }
  }
}

TEST(LogRotation, FlushDoesNotMoveTheRotationPoint) {
  int last[2] = {};
  for (int flush = 0; flush < 2; ++flush) {
    temp_dir dir;
    const std::string log = dir.file("x.log");
    in_child(log, [&] {
      vorn_log_init();
      write_numbered(log, 1, flush == 1);
      return 0;
    });
    last[flush] = last_seq(log + ".bak0");
  }
  EXPECT_GT(last[0], 50);
  EXPECT_EQ(last[0], last[1]);
}

TEST(LogRotation, FileAlreadyOverTheLimitRotatesAfterTheInitLine) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  { std::ofstream(log) << std::string(k_limit + 5000, 'o') << '\n'; }
  const child_result r = in_child(log, [&] {
    vorn_log_init();
    // Exit 1 would mean the oversized file was not rotated right after init.
    return exists(log) ? 1 : 0;
  });
  ASSERT_EQ(r.status, 0);
  const split_lines bak = lines_of(read_file(log + ".bak0"));
  // The backup holds the old oversized line and then the init line.
  ASSERT_EQ(bak.lines.size(), 2u);
  EXPECT_EQ(parse_line(bak.lines[1])->message, k_init_message);
}

TEST(LogRotation, CycleWrapsAfter200Backups) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(
      log,
      [&] {
        vorn_log_init();
        // 201 rotations pass numbers 0 to 199 and then reuse 0; the longer timeout covers about 20
        // MB of writes.
        write_numbered(log, 201, false);
        return 0;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(r.exited);
  EXPECT_TRUE(exists(log + ".bak199"));
  EXPECT_FALSE(exists(log + ".bak200"));
  // bak0 was overwritten by the 201st rotation, continuing from bak199.
  EXPECT_EQ(first_seq(log + ".bak0"), last_seq(log + ".bak199") + 1)
      << "the 201st rotation wrote backup 0 again";
  EXPECT_EQ(first_seq(log + ".bak199"), last_seq(log + ".bak198") + 1);
}

TEST(LogRotation, LongPathsGetTheirWholeBackupName) {
  // Adding ".bak0" gives backup paths of 253, 254 and 260 bytes, the last longer than the 255
  // bytes init accepts for the log itself.
  for (size_t len : {248u, 249u, 255u}) {
    temp_dir dir;
    const std::string log = path_of_length(dir, len);
    const std::string leaf = fs::path(log).filename().string();
    ASSERT_LT(leaf.size(), 200u) << "the name itself stays short so that only the path is long";
    in_child(log, [&] {
      vorn_log_init();
      // Fills to the limit so that the next line rotates.
      fill_to_limit(log);
      vorn_log_write(1, "past");
      return 0;
    });
    EXPECT_TRUE(exists(log + ".bak0")) << len;
    EXPECT_EQ(parse_file(log + ".bak0", nullptr).back().message, "past") << len;
  }
}

}  // namespace
