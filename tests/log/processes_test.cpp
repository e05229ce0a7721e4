// The log across processes: lines before a fork appear once and both
// processes log, also when another thread wrote during the fork; two
// processes appending to one file never tear a line; and a program the host
// starts inherits no descriptor of the log.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "vorn_log.h"

using namespace vorn_test;

namespace {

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

}  // namespace
