// Rotation: the line that passes the limit moves the file aside to the
// next numbered backup, a new process continues after the newest backup,
// the cycle wraps after 200, long paths keep their whole backup name, and a
// device is never moved aside. Each case runs in a child process with a
// fresh logger.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <string>

#include "log_test_support.h"
#include "vorn_log.h"

using namespace vorn_test;

namespace {

constexpr long k_limit = 102400;

// Writes one INFO line of exactly len bytes, newline included.
void write_line_of(size_t len) {
  const std::string msg(len - prefix_len("INFO") - 1, 'x');
  vorn_log_write(1, "%s", msg.c_str());
}

// Grows the log by n bytes in whole lines of at most 1023 bytes.
void write_bytes(long n) {
  const long min_line = static_cast<long>(prefix_len("INFO")) + 2;
  while (n > 0) {
    long len = n > 1023 ? 1023 : n;
    if (n - len != 0 && n - len < min_line) len -= min_line;  // leave room for a last whole line
    write_line_of(static_cast<size_t>(len));
    n -= len;
  }
}

// Brings the counted size to exactly the limit, in whole lines.
void fill_to_limit(const std::string &log) {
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
    if (file_size(log) != k_limit || exists(log + ".bak0")) return 1;
    vorn_log_write(1, "the line past the limit");
    // Rotation moves the file aside and creates none; the next line does.
    if (exists(log)) return 2;
    vorn_log_write(1, "first of the new file");
    return 0;
  });
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  const split_lines bak = lines_of(read_file(log + ".bak0"));
  ASSERT_FALSE(bak.torn);
  EXPECT_EQ(parse_line(bak.lines.back())->message, "the line past the limit");
  EXPECT_EQ(file_size(log + ".bak0") - static_cast<long>(bak.lines.back().size()) - 1, k_limit);
  const auto current = parse_file(log, nullptr);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].message, "first of the new file");
}

// Writes numbered lines of about 1000 bytes until `rotations` rotations
// happened. Right after a rotation there is no log file until the next line.
void write_numbered(const std::string &log, int rotations, bool flush_midway) {
  const std::string pad(960, 'p');
  int seen = 0;
  for (int i = 0; seen < rotations; ++i) {
    if (flush_midway && i == 50) vorn_log_flush(nullptr);
    vorn_log_write(1, "seq %06d %s", i, pad.c_str());
    if (!exists(log)) ++seen;
  }
}

int first_seq(const std::string &path) {
  const auto lines = parse_file(path, nullptr);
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
  EXPECT_EQ(first_seq(log + ".bak1"), last_seq(log + ".bak0") + 1);
  EXPECT_EQ(first_seq(log + ".bak2"), last_seq(log + ".bak1") + 1);
  const long first_pid = parse_file(log + ".bak0", nullptr).back().pid;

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
      ASSERT_TRUE(write_file(name, "left\n"));
      const struct timespec times[2] = {{b.sec, b.nsec}, {b.sec, b.nsec}};
      ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0) << name;
    }
    in_child(log, [&] {
      vorn_log_init();
      write_numbered(log, 2, false);
      return 0;
    });
    const std::string first = log + ".bak" + std::to_string(c.expected);
    const std::string second = log + ".bak" + std::to_string((c.expected + 1) % 200);
    const auto lines = parse_file(first, nullptr);
    ASSERT_FALSE(lines.empty()) << c.name << ": the first rotation did not write " << first;
    EXPECT_EQ(lines.front().message, k_init_message) << c.name;
    EXPECT_EQ(first_seq(second), last_seq(first) + 1) << c.name;
    for (const backup &b : c.left) {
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
  ASSERT_TRUE(write_file(log, std::string(k_limit + 5000, 'o') + '\n'));
  const child_result r = in_child(log, [&] {
    vorn_log_init();
    return exists(log) ? 1 : 0;
  });
  ASSERT_EQ(r.status, 0);
  const split_lines bak = lines_of(read_file(log + ".bak0"));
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
        write_numbered(log, 201, false);
        return 0;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(r.exited);
  EXPECT_TRUE(exists(log + ".bak199"));
  EXPECT_FALSE(exists(log + ".bak200"));
  EXPECT_EQ(first_seq(log + ".bak0"), last_seq(log + ".bak199") + 1)
      << "the 201st rotation wrote backup 0 again";
  EXPECT_EQ(first_seq(log + ".bak199"), last_seq(log + ".bak198") + 1);
}

TEST(LogRotation, LongPathsGetTheirWholeBackupName) {
  for (size_t len : {248u, 249u, 255u}) {
    temp_dir dir;
    const std::string log = path_of_length(dir, len);
    const std::string leaf = fs::path(log).filename().string();
    ASSERT_LT(leaf.size(), 200u) << "the name itself stays short so that only the path is long";
    in_child(log, [&] {
      vorn_log_init();
      fill_to_limit(log);
      vorn_log_write(1, "past");
      return 0;
    });
    EXPECT_TRUE(exists(log + ".bak0")) << len;
    EXPECT_EQ(parse_file(log + ".bak0", nullptr).back().message, "past") << len;
  }
}

TEST(LogRotation, LogOnADeviceIsNeverMovedAside) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  temp_dir dir;
  const std::string dev = dir.file("null");
  ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  const child_result r = in_child(dev, [] {
    vorn_log_init();
    for (int i = 0; i < 4000; ++i) vorn_log_write(1, "line %d into the null device", i);
    return 0;
  });
  ASSERT_TRUE(r.exited);
  struct stat st;
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node stays where it is";
  EXPECT_FALSE(exists(dev + ".bak0"));
}

// A file system that fills up and later has room again. A small tmpfs in a

}  // namespace
