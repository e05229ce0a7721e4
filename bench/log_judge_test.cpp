// The benchmark's verdict on its targets: the median of the runs against the
// goal, on the right side of it, and printed so that it reads as judged.
#include "log_judge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bench::bound;

struct judge_case {
  const char *name;
  std::vector<double> values;
  bound b;
  double goal;
  bool smoke;
  bool complete;
  double median;
  const char *verdict;
};

void PrintTo(const judge_case &c, std::ostream *os) { *os << c.name; }

class Judge : public ::testing::TestWithParam<judge_case> {};

TEST_P(Judge, TheMedianOfTheRunsAgainstTheGoal) {
  const judge_case c = GetParam();
  const bench::judgement j = bench::judge(c.values, c.b, c.goal, c.smoke);
  EXPECT_EQ(j.complete, c.complete);
  EXPECT_DOUBLE_EQ(j.median, c.median);
  EXPECT_EQ(j.verdict, c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Judge,
    ::testing::Values(
        // The middle run decides, not the best or the mean.
        judge_case{"OddCountTakesTheMiddleRun", {0.91, 0.70, 0.86}, bound::at_least, 0.85,
                   false, true, 0.86, "met"},
        judge_case{"OneGoodRunDoesNotCarryTwoBad", {0.99, 0.80, 0.84}, bound::at_least, 0.85,
                   false, true, 0.84, "not met"},
        judge_case{"EvenCountTakesTheMeanOfTheMiddleTwo", {0.80, 0.95, 0.84, 0.90},
                   bound::at_least, 0.85, false, true, 0.87, "met"},
        judge_case{"AtLeastIsMetOnTheGoal", {0.85, 0.85, 0.85}, bound::at_least, 0.85, false,
                   true, 0.85, "met"},
        judge_case{"AtMostIsMetOnTheGoal", {1.5, 1.2, 1.9}, bound::at_most, 1.5, false, true,
                   1.5, "met"},
        judge_case{"AtMostIsNotMetJustAbove", {1.502, 1.2, 1.9}, bound::at_most, 1.5, false,
                   true, 1.502, "not met"},
        judge_case{"LatencyBelowTheGoalIsMet", {0.62, 1.38, 1.94}, bound::at_most, 1.5, false,
                   true, 1.38, "met"},
        // A run without the row (0) leaves nothing to judge, whatever the others say.
        judge_case{"AMissingRowIsNotJudged", {0.9, 0, 0.9}, bound::at_least, 0.85, false, false,
                   0, "n/a"},
        judge_case{"NoRunsAreNotJudged", {}, bound::at_least, 0.85, false, false, 0, "n/a"},
        judge_case{"ASmokeRunJudgesNothing", {0.1}, bound::at_least, 0.85, true, true, 0.1,
                   "not judged"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(JudgeText, AMedianJustOffTheGoalIsNotPrintedAsTheGoal) {
  EXPECT_EQ(bench::median_text(1.502, 1.5), "1.502x");
  EXPECT_EQ(bench::median_text(1.4999, 1.5), "1.4999x");
  EXPECT_EQ(bench::median_text(0.8496, 0.85), "0.8496x");
  EXPECT_EQ(bench::median_text(1.5, 1.5), "1.50x");
  EXPECT_EQ(bench::median_text(1.38, 1.5), "1.38x");
  EXPECT_EQ(bench::median_text(0, 1.5), "n/a");
}

TEST(JudgeMedian, EachFieldOfTheChildRunsIsItsOwnMiddle) {
  // The fastest child run overall is not the one with the middle p99.9.
  const std::vector<bench::run_result> runs = {
      {300, 10, 100, 9000, 30}, {100, 30, 300, 1000, 10}, {200, 20, 200, 5000, 20}};
  const bench::run_result m = bench::median_run(runs);
  EXPECT_EQ(m.elapsed_ns, 200u);
  EXPECT_EQ(m.p50_ns, 20u);
  EXPECT_EQ(m.p99_ns, 200u);
  EXPECT_EQ(m.p999_ns, 5000u);
  EXPECT_EQ(m.clock_ns, 20u);
}

}  // namespace
