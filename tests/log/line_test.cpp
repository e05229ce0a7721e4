// The line the log writes: its exact prefix with the process's and the
// kernel's thread ids, its stamp in the process's own time zone, the level
// named, the message as given, and the lengths it accepts. Each case runs in
// a child process with a fresh logger.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <time.h>

#include <string>

#include "case_name.h"
#include "log_test_support.h"
#include "vorn_log.h"
#include "zone_stamp.h"

using namespace vorn_test;

namespace {

using vorn_test::PrintTo;

TEST(LogLine, HasExactPrefixWithProcessAndKernelThreadIds) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const time_t before = time(nullptr);
  const child_result r = in_child(log, [] {
    vorn_log_init();
    vorn_log_write(0, "debug %d", 7);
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
    if (i != 2) {
      EXPECT_EQ(lines[i].tid, pid) << "the first thread's id is the process id";
    }
  }
  EXPECT_NE(lines[2].tid, pid) << "a second thread carries its own kernel id";
  char lo[32], hi[32];
  struct tm tm;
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
    setenv("TZ", tz, 1);
    tzset();
    vorn_log_init();
    vorn_log_write(1, "in the zone");
    return 0;
  });
  const time_t after = time(nullptr);
  ASSERT_TRUE(r.exited);
  const auto lines = parse_file(log, nullptr);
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
  ASSERT_TRUE(write_file(log, "earlier\n"));
  ASSERT_TRUE(in_child(log, [] { return vorn_log_init(); }).exited);
  const split_lines split = lines_of(read_file(log));
  ASSERT_EQ(split.lines.size(), 2u);
  EXPECT_EQ(split.lines[0], "earlier");
  EXPECT_NE(split.lines[1].find("[INFO]: log init success."), std::string::npos);
}

TEST(LogLine, LevelOutsideTableIsNamedUnknown) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  in_child(log, [] {
    vorn_log_init();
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
  EXPECT_NE(text.find("[INFO]: one\ntwo\n\n"), std::string::npos);
}

// A message the log's formatter leaves to the C library after it has read
// some of the arguments: the C library must be given them from the start.
TEST(LogLine, MessageLeftToTheCLibraryGetsEveryArgumentFromTheStart) {
  char expected[3][128];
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
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const std::string tail = std::string("[INFO]: ") + expected[i];
    EXPECT_TRUE(lines[i + 1].ends_with(tail)) << lines[i + 1];
  }
}

// The header's names for the levels, against the text each line shows.
TEST(LogLine, NamedLevelsShowTheirNames) {
  const std::vector<std::pair<unsigned, std::string>> levels = {
      {VORN_LOG_DEBUG, "DEBUG"},
      {VORN_LOG_INFO, "INFO"},
      {VORN_LOG_WARN, "WARN"},
      {VORN_LOG_ERROR, "ERROR"},
      {VORN_LOG_EXCEPTION, "EXCEPTION"}};
  temp_dir dir;
  const std::string log = dir.file("x.log");
  in_child(log, [&] {
    vorn_log_init();
    for (const auto &[level, name] : levels) vorn_log_write(level, "%s", name.c_str());
    return 0;
  });
  const auto lines = parse_file(log, nullptr);
  ASSERT_EQ(lines.size(), levels.size() + 1);
  for (size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(lines[i + 1].level, levels[i].second);
    EXPECT_EQ(lines[i + 1].message, levels[i].second);
  }
}

// A C wrapper of its own, as a host writes one: its values reach the log
// through vorn_log_vwrite.
__attribute__((format(printf, 2, 3))) void wrapped(unsigned level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vorn_log_vwrite(level, format, args);
  va_end(args);
}

// The values passed on, both for a format the log writes itself and for one
// it leaves to the C library after reading some of them; a null format is
// nothing, as for vorn_log_write.
TEST(LogLine, WrapperPassesItsValuesOnThroughVwrite) {
  char expected[3][128];
  snprintf(expected[0], sizeof expected[0], "%d %s %u", -3, "ab", 9u);
  snprintf(expected[1], sizeof expected[1], "%d %s %.3f", 7, "ab", 2.5);
  snprintf(expected[2], sizeof expected[2], "%lu|%5.1e|%d", 123456789ul, -0.03125, -4);
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [] {
    vorn_log_init();
    wrapped(VORN_LOG_WARN, "%d %s %u", -3, "ab", 9u);
    wrapped(VORN_LOG_WARN, "%d %s %.3f", 7, "ab", 2.5);
    wrapped(VORN_LOG_WARN, "%lu|%5.1e|%d", 123456789ul, -0.03125, -4);
    // Through a pointer: the compiler would refuse a null format at the call.
    void (*const vwrite)(unsigned, const char *, va_list) = vorn_log_vwrite;
    va_list none{};
    vwrite(VORN_LOG_WARN, nullptr, none);
    return 0;
  });
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(read_file(log)).lines;
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const std::string tail = std::string("[WARN]: ") + expected[i];
    EXPECT_TRUE(lines[i + 1].ends_with(tail)) << lines[i + 1];
  }
}

struct reject_case {
  const char *name;
  size_t message_len;  // beyond the prefix; SIZE_MAX: a line of exactly 1023/1024 bytes
  long line_len;       // the whole line with its newline, or 0 when message_len rules
  bool written;
};

class LogReject : public ::testing::TestWithParam<reject_case> {};

TEST_P(LogReject, AcceptsLinesUpTo1023Bytes) {
  const reject_case c = GetParam();
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [&] {
    vorn_log_init();
    const size_t len = c.line_len != 0 ? c.line_len - prefix_len("INFO") - 1 : c.message_len;
    const std::string msg(len, 'm');
    vorn_log_write(1, "%s", msg.c_str());
    // The prefix's length depends on this process's ids: tell the parent the message's.
    return write_file(dir.file("message_len"), std::to_string(len)) ? 0 : 1;
  });
  ASSERT_TRUE(r.exited);
  const split_lines split = lines_of(read_file(log));
  ASSERT_FALSE(split.torn);
  ASSERT_EQ(split.lines.size(), c.written ? 2u : 1u);
  if (c.written) {
    EXPECT_EQ(r.err, "");
    if (c.line_len != 0) {
      EXPECT_EQ(static_cast<long>(split.lines[1].size()) + 1, c.line_len);
    }
    return;
  }
  const std::string prefix = "Failed to vsnprintf a text entry: (total_len) ";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_EQ(r.err, prefix + read_file(dir.file("message_len")) + "\n")
      << "the diagnostic shows the full message length";
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogReject,
                         ::testing::Values(reject_case{"Line1023", 0, 1023, true},
                                           reject_case{"Line1024", 0, 1024, false},
                                           reject_case{"Empty", 0, 0, false},
                                           reject_case{"Megabyte", 1 << 20, 0, false}),
                         testing::PrintToStringParamName());

TEST(LogReject, NullFormatDoesNothing) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [] {
    vorn_log_init();
    vorn_log_write(1, nullptr);
    return 0;
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(read_file(log)).lines.size(), 1u);
}

}  // namespace
