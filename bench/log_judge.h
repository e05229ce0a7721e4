// How the benchmark judges its targets over whole runs: the median of the
// runs' values against a goal. Apart from the printing, so that it is tested
// with the suite: a wrong median or verdict would misreport every benchmark.
#ifndef VORN_LOG_JUDGE_H
#define VORN_LOG_JUDGE_H

#include <string>
#include <vector>

#include "log_bench.h"

namespace bench {

// The middle of a few values; with an even count, the mean of the middle two.
double median_of(std::vector<double> v);

// Each field the middle of the child runs' values of it, each field on its
// own (with an even count, the upper of the middle two); all zero for none.
run_result median_run(const std::vector<run_result> &runs);

// A goal on a ratio of vorn_log_write's figure to the ceiling's: at least
// the goal for throughput, at most the goal for latency.
enum class bound { at_least, at_most };

struct judgement {
  bool complete;        // every run has a value (a missing row gives 0)
  double median;        // of the runs' values; 0 when not complete
  std::string verdict;  // "met", "not met", "not judged" (smoke) or "n/a"
};

judgement judge(const std::vector<double> &values, bound b, double goal, bool smoke);

// A ratio as the tables print it, "1.23x", or "n/a" for none. A median judged
// against a goal gets the decimals it takes to differ from the goal when it
// is not the goal, so that "1.50x, not met" never shows for a goal of 1.50x.
std::string ratio_text(double x);
std::string median_text(double median, double goal);

}  // namespace bench

#endif  // VORN_LOG_JUDGE_H
