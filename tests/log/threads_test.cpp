// Many threads on one log: every line whole and none lost, also while the
// process ends under threads still writing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "vorn_log.h"

using namespace vorn_test;

namespace {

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
