// The log under load and in a real daemon's life: many threads, fork, two
// processes sharing one file, and a disk that refuses writes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "vorn_log.h"

namespace {

using namespace vorn_test;

TEST(LogThreads, EightThreadsWriteWholeLinesAndNoneIsLost) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  constexpr int k_threads = 8;
  constexpr int k_lines = 4000;
  const child_result r = in_child(log, [] {
    vorn_log_init();
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < k_lines; ++i)
          vorn_log_write(1, "thread %d line %d %s", t, i, "payload");
      });
    }
    for (auto &th : threads) th.join();
    return 0;
  });
  ASSERT_TRUE(r.exited);
  // 32000 lines of ~75 bytes rotate a few times; gather the file and its backups.
  std::map<int, std::set<int>> seen;
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    bool whole = false;
    for (const log_line &l : parse_file(entry.path().string(), &whole)) {
      int t = -1, i = -1;
      if (sscanf(l.message.c_str(), "thread %d line %d", &t, &i) == 2) {
        EXPECT_TRUE(seen[t].insert(i).second) << "line written twice";
      }
    }
    EXPECT_TRUE(whole) << entry.path();
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(k_threads));
  for (const auto &[t, lines] : seen) EXPECT_EQ(lines.size(), static_cast<size_t>(k_lines)) << t;
}

// The exit status of a child, -1 when it had to be killed after limit.
int wait_bounded(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  if (!wait_child(pid, limit, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(LogFork, LinesBeforeForkAppearOnceAndBothProcessesLog) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [] {
    vorn_log_init();
    for (int i = 0; i < 20; ++i) vorn_log_write(1, "before fork %d", i);
    const pid_t pid = fork();
    if (pid == 0) {
      vorn_log_write(1, "child says hello");
      exit(0);  // the child's stream is flushed by exit: nothing of the parent's may come with it
    }
    vorn_log_write(1, "parent after fork");
    return wait_bounded(pid, std::chrono::seconds(10));
  });
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  bool whole = false;
  const auto lines = parse_file(log, &whole);
  EXPECT_TRUE(whole);
  std::map<std::string, int> count;
  std::set<long> pids;
  for (const auto &l : lines) {
    ++count[l.message];
    pids.insert(l.pid);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(count["before fork " + std::to_string(i)], 1) << i;
  EXPECT_EQ(count["child says hello"], 1);
  EXPECT_EQ(count["parent after fork"], 1);
  EXPECT_EQ(pids.size(), 2u) << "the child logs under its own process id";
  for (const auto &l : lines) {
    if (l.message == "child says hello") {
      EXPECT_EQ(l.tid, l.pid) << "and its own thread id";
    }
  }
}

TEST(LogFork, ForkWhileAnotherThreadWritesLeavesTheChildFreeToLog) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(
      log,
      [] {
        vorn_log_init();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
          while (!stop.load()) vorn_log_write(1, "writer keeps writing");
        });
        int failures = 0;
        for (int k = 0; k < 50; ++k) {
          const pid_t pid = fork();
          if (pid == 0) {
            vorn_log_write(1, "child %d", k);
            vorn_log_flush(nullptr);
            _exit(0);
          }
          if (wait_bounded(pid, std::chrono::seconds(5)) != 0) ++failures;
        }
        stop = true;
        writer.join();
        return failures;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << "children that hung or failed";
  // The writer rotates many times over (and its children rotate on their own
  // count), so backups are reused and not every child's line survives; what
  // survives is whole.
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    bool whole = false;
    parse_file(entry.path().string(), &whole);
    EXPECT_TRUE(whole) << entry.path();
  }
}

TEST(LogShared, TwoProcessesAppendingToOneFileNeverTearALine) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  // Each process writes ~45 KB: together below the rotation limit, so the
  // file holds everything, and many times the stream's buffer, so their
  // writes interleave.
  constexpr int k_lines = 450;
  const child_result r = in_child(log, [] {
    vorn_log_init();
    const pid_t pid = fork();
    const char *who = pid == 0 ? "child" : "parent";
    for (int i = 0; i < k_lines; ++i)
      vorn_log_write(1, "%s %04d %s", who, i, std::string(60, who[0]).c_str());
    if (pid == 0) exit(0);
    return wait_bounded(pid, std::chrono::seconds(20));
  });
  ASSERT_EQ(r.status, 0);
  bool whole = false;
  const auto lines = parse_file(log, &whole);
  EXPECT_TRUE(whole) << "a line was torn";
  std::map<std::string, int> per;
  for (const auto &l : lines) {
    const std::string who = l.message.substr(0, l.message.find(' '));
    if (who == "child" || who == "parent") {
      ++per[who];
      EXPECT_EQ(l.message.size(), who.size() + 1 + 4 + 1 + 60) << l.message;
    }
  }
  EXPECT_EQ(per["child"], k_lines);
  EXPECT_EQ(per["parent"], k_lines);
}

TEST(LogFullDisk, DeviceThatRefusesWritesReportsAndNeverHangs) {
  const child_result r = in_child(std::string("/dev/full"), [] {
    if (vorn_log_init() != 0) return 1;
    // Several buffers' worth, and fewer bytes than a rotation takes.
    for (int i = 0; i < 1000; ++i) vorn_log_write(1, "line %d into nothing", i);
    vorn_log_flush(nullptr);
    return 0;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Failed to write the file path(/dev/full), len(0)\n"), std::string::npos)
      << r.err;
}

// A program the host starts holds nothing of the log: it could not rotate
// it, and it would keep a moved-away file alive for as long as it runs.
TEST(LogExec, ProgramsTheHostStartsInheritNoDescriptorOfTheLog) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const std::string listing = dir.file("fds.txt");
  const child_result r = in_child(log, [&] {
    if (vorn_log_init() != 0) return 1;
    vorn_log_write(1, "the file is open now");
    const std::string command = "ls -l /proc/self/fd/ > " + listing;
    return system(command.c_str()) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fds = read_file(listing);
  ASSERT_NE(fds.find(listing), std::string::npos) << "the listing names the open files: " << fds;
  EXPECT_EQ(fds.find(log), std::string::npos) << fds;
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
// private mount namespace, so nothing on the machine changes.
TEST(LogFullDisk, FullFileSystemLosesLinesButNeverTearsOneAndResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a private tmpfs";
  temp_dir dir;
  const std::string mnt = dir.file("small");
  fs::create_directory(mnt);
  const std::string log = mnt + "/x.log";
  const child_result r = in_child(log, [&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    // Take most of the room with a filler that can be removed later.
    {
      std::ofstream filler(mnt + "/filler", std::ios::binary);
      filler << std::string(40 * 1024, 'f');
    }
    vorn_log_init();
    for (int i = 0; i < 600; ++i)
      vorn_log_write(1, "before room returns %04d %s", i, std::string(50, 'b').c_str());
    vorn_log_flush(nullptr);
    unlink((mnt + "/filler").c_str());
    for (int i = 0; i < 100; ++i) vorn_log_write(1, "after room returns %04d", i);
    vorn_log_flush(nullptr);
    // The mount vanishes with this process: hand the log over to the parent.
    const std::string text = read_file(log);
    std::ofstream(mnt + ".copy", std::ios::binary) << text;
    return 0;
  });
  if (r.status == 77) GTEST_SKIP() << "private mount namespaces are not permitted here";
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Failed to write the file path(" + log + "), len("), std::string::npos)
      << r.err;
  bool whole = false;
  const auto lines = parse_file(mnt + ".copy", &whole);
  EXPECT_TRUE(whole) << "the full disk left half a line in the file";
  // A cut line followed by the next one would still parse: check each message.
  static const std::regex message(
      R"(^(log init success\.|before room returns \d{4} b{50}|after room returns \d{4})$)");
  int after = 0;
  for (const auto &l : lines) {
    EXPECT_TRUE(std::regex_match(l.message, message)) << l.message;
    after += l.message.rfind("after room returns", 0) == 0;
  }
  EXPECT_EQ(after, 100) << "logging resumes once there is room";
}

}  // namespace

namespace {

using namespace vorn_test;

// Threads that still log while the process ends: exit writes the stream out
// without the logger's lock, and exit_group stops each thread wherever it
// is, a write it cuts short leaving the start of a line. Long lines cross
// the file's page boundaries, where the kernel stops a write for a pending
// kill, most often.
class LogExit : public ::testing::TestWithParam<int> {};

TEST_P(LogExit, ThreadsStillWritingWhileTheProcessEndsLeaveWholeLines) {
  const int pad = GetParam();
  for (int round = 0; round < 10; ++round) {
    temp_dir dir;
    const std::string log = dir.file("x.log");
    const child_result r = in_child(log, [pad] {
      vorn_log_init();
      for (int t = 0; t < 4; ++t) {
        std::thread([t, pad] {
          const std::string tail = "still going" + std::string(static_cast<size_t>(pad), '.');
          for (int i = 0;; ++i) vorn_log_write(1, "writer %d line %d %s", t, i, tail.c_str());
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return 0;
    });
    ASSERT_TRUE(r.exited) << round;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
      bool whole = false;
      const auto lines = parse_file(entry.path().string(), &whole);
      ASSERT_TRUE(whole) << "round " << round << ": " << entry.path();
      static const std::regex message(
          R"(^(log init success\.|writer \d line \d+ still going\.*)$)");
      for (const auto &l : lines) ASSERT_TRUE(std::regex_match(l.message, message)) << l.message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LineLengths, LogExit, ::testing::Values(0, 900),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return "Pad" + std::to_string(info.param);
                         });

}  // namespace
