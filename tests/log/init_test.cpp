// When the log starts: the status of its start for each length of the path
// VORN_LOG names, and lines written with no log started, or with a folder
// for a log, going nowhere. Each case runs in a child process with a fresh
// logger.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "log_test_support.h"
#include "vorn_log.h"

using namespace vorn_test;

namespace {

using vorn_test::PrintTo;

struct init_case {
  const char *name;
  std::optional<size_t> path_len;  // nullopt: VORN_LOG unset
  int expected;
};

class LogInit : public ::testing::TestWithParam<init_case> {};

TEST_P(LogInit, ReturnsStatusForPathLength) {
  const init_case c = GetParam();
  temp_dir dir;
  std::optional<std::string> log;
  if (c.path_len) log = *c.path_len == 0 ? std::string() : path_of_length(dir, *c.path_len);
  const child_result r = in_child(log, [] { return vorn_log_init() == 0 ? 0 : 1; });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, c.expected == 0 ? 0 : 1);
  EXPECT_EQ(r.err, "");
  if (c.expected == 0) {
    bool whole = false;
    const auto lines = parse_file(*log, &whole);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, k_init_message);
  } else if (log && !log->empty()) {
    EXPECT_FALSE(exists(*log));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LogInit,
                         ::testing::Values(init_case{"Unset", std::nullopt, -1},
                                           init_case{"Empty", 0, -1}, init_case{"Bytes255", 255, 0},
                                           init_case{"Bytes256", 256, -1},
                                           init_case{"Bytes300", 300, -1}),
                         testing::PrintToStringParamName());

TEST(LogDrop, LinesBeforeInitOrAfterFailedInitGoNowhere) {
  temp_dir dir;
  const std::string log = dir.file("x.log");
  const child_result r = in_child(log, [&] {
    vorn_log_write(1, "before init");
    vorn_log_flush(nullptr);
    unsetenv("VORN_LOG");
    const int ret = vorn_log_init();
    vorn_log_write(1, "after failed init");
    vorn_log_flush(vorn_log_get());
    return ret == -1 ? 0 : 1;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LogDrop, DirectoryAsLogDropsEveryLineSilently) {
  temp_dir dir;
  const child_result r = in_child(dir.path(), [] {
    const int ret = vorn_log_init();
    vorn_log_write(1, "dropped");
    vorn_log_flush(nullptr);
    return ret;
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
