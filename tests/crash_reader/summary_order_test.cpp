// --summary's times of a group do not depend on the order the logs are
// given in: FIRST is the earliest crash of the group and LAST the latest.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

// The time of the one crash in a log, as vorn-crash reads it.
std::string crash_time(const std::string &log) {
  const std::vector<json> crashes = json_lines(run_tool({"--all", "--json", log}).out);
  if (crashes.size() != 1) {
    ADD_FAILURE() << crashes.size() << " crashes in " << log;
    return "";
  }
  return crashes[0]["time"].string;
}

TEST(SummaryTimes, EarliestAndLatestWhicheverLogComesFirst) {
  temp_dir dir;
  const std::string older = dir / "older.log";
  const std::string newer = dir / "newer.log";
  for (const std::string &log : {older, newer}) {
    // A log's times are whole seconds: the second crash comes a second later.
    const time_t before = time(nullptr);
    while (log == newer && time(nullptr) == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const child_result host = run_host({.log = log, .actions = {"null:main"}});
    ASSERT_TRUE(ended_as_planned(host, {"null:main"})) << host.describe();
  }
  const std::string first = crash_time(older);
  const std::string last = crash_time(newer);
  ASSERT_LT(first, last);

  for (const std::vector<std::string> &logs :
       {std::vector<std::string>{newer, older}, std::vector<std::string>{older, newer}}) {
    const std::string order = logs[0] == newer ? "newest first" : "oldest first";
    std::vector<std::string> args = {"--summary", "--json"};
    args.insert(args.end(), logs.begin(), logs.end());
    const child_result tool = run_tool(args);
    ASSERT_EQ(tool.exit_code, 0) << order << "\n" << tool.describe();
    const std::vector<json> groups = json_lines(tool.out);
    ASSERT_EQ(groups.size(), 1u) << order << "\n" << tool.out;
    EXPECT_EQ(groups[0]["count"].integer(), 2) << order;
    EXPECT_EQ(groups[0]["first_time"].string, first) << order;
    EXPECT_EQ(groups[0]["last_time"].string, last) << order;

    args.erase(args.begin() + 1);
    const child_result text = run_tool(args);
    ASSERT_EQ(text.exit_code, 0) << order << "\n" << text.describe();
    const std::vector<std::string> lines = split_lines(text.out);
    ASSERT_GE(lines.size(), 4u) << order << "\n" << text.out;
    EXPECT_EQ(lines[3].rfind("      2  " + first + "  " + last + "  ", 0), 0u)
        << order << "\n" << text.out;
  }
}

}  // namespace
