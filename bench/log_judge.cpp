// The benchmark's verdicts (log_judge.h).
#include "log_judge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace bench {

// Takes a copy so that sorting leaves the caller's order alone. For {0.80, 0.95, 0.84, 0.90}, it
// gives (0.84 + 0.90) / 2 = 0.87.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

run_result median_run(const std::vector<run_result> &runs) {
  if (runs.empty()) return {};
  // The member pointer picks one field, so each field is sorted on its own. For an even count,
  // v.size() / 2 takes the upper middle.
  auto middle = [&](std::uint64_t run_result::*field) {
    std::vector<std::uint64_t> v;
    for (const run_result &r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {middle(&run_result::elapsed_ns), middle(&run_result::p50_ns),
          middle(&run_result::p99_ns), middle(&run_result::p999_ns),
          middle(&run_result::clock_ns)};
}

judgement judge(const std::vector<double> &values, bound b, double goal, bool smoke) {
  // A value of 0 or less marks a run without its row, and the whole judgement becomes n/a.
  const bool complete =
      !values.empty() && *std::min_element(values.begin(), values.end()) > 0;
  if (!complete) return {false, 0, "n/a"};
  const double mid = median_of(values);
  // The goal itself is met on either bound.
  const bool met = b == bound::at_least ? mid >= goal : mid <= goal;
  return {true, mid, smoke ? "not judged" : met ? "met" : "not met"};
}

std::string ratio_text(double x) {
  if (x <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", x);
  return buf;
}

std::string median_text(double median, double goal) {
  if (median <= 0 || median == goal) return ratio_text(median);
  char shown[32], goal_shown[32];
  // Widens from 2 decimals until the median's text differs from the goal's, up to 6. For 1.4999
  // against 1.5, 2 and 3 decimals print the same, and 4 gives "1.4999x".
  for (int digits = 2;; ++digits) {
    std::snprintf(shown, sizeof shown, "%.*fx", digits, median);
    std::snprintf(goal_shown, sizeof goal_shown, "%.*fx", digits, goal);
    if (std::string(shown) != goal_shown || digits == 6) return shown;
  }
}

}  // namespace bench
