// The hand-made formatting that the fatal path relies on must give exactly
// the bytes printf and the C library's calendar give.
#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <string>

#include "vorn_log_text.h"

namespace {

// put_int's return serves as the length, so the string holds just the characters written and needs
// no terminator.
std::string put(long v, int width) {
  char buf[64];
  return std::string(buf, vorn::text::put_int(buf, v, width));
}

TEST(LogText, IntegersMatchPrintfZeroPadding) {
  const long values[] = {0, 5, 9, 10, 99, 100, 2026, 12345, -1, -5, -123, LONG_MAX, LONG_MIN};
  for (long v : values) {
    for (int width : {1, 2, 4}) {
      char want[64];
      // With %0*ld, zeros go after the sign up to the width: -5 at width 4 gives "-005", while
      // 12345 at width 2 prints whole.
      snprintf(want, sizeof want, "%0*ld", width, v);
      EXPECT_EQ(put(v, width), want) << v << " width " << width;
    }
  }
}

TEST(LogText, CalendarMatchesTheCLibraryAcrossCenturiesAndLeapDays) {
  // Every ~9 days over four centuries, plus the edges of leap days and years.
  std::vector<int64_t> times;
  // The step is nine days plus one second, so the time of day also drifts by a second with each
  // sample.
  for (int64_t t = -4102444800LL; t < 7258118400LL; t += 777601) times.push_back(t);
  // Zero and -1 straddle the epoch, so a negative second must fall on the earlier day.
  for (int64_t t : {951782399LL, 951782400LL, 951868800LL, 1709164800LL, 0LL, -1LL, 4107542399LL})
    times.push_back(t);
  for (int64_t t : times) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const vorn::text::civil_time c = vorn::text::civil_from_seconds(t);
    const vorn::text::civil_time want = vorn::text::civil_from_tm(tm);
    ASSERT_EQ(c.year, want.year) << t;
    ASSERT_EQ(c.month, want.month) << t;
    ASSERT_EQ(c.day, want.day) << t;
    ASSERT_EQ(c.hour, want.hour) << t;
    ASSERT_EQ(c.minute, want.minute) << t;
    ASSERT_EQ(c.second, want.second) << t;
  }
}

TEST(LogText, StampMatchesThePrefixFormat) {
  const struct {
    vorn::text::civil_time c;
    long pid, tid;
  } cases[] = {{{2026, 12, 16, 23, 5, 7}, 812, 812},
               {{999, 1, 2, 0, 0, 0}, 1, 4194304},
               {{12026, 10, 31, 9, 59, 59}, 2147483647, 77}};
  for (const auto &k : cases) {
    char want[128];
    // %04d means year 999 becomes "0999" and 12026 stays five digits. The expected text stops at
    // the bracket that opens the level.
    snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d [pid:%ld][tid:%ld][",
             static_cast<int>(k.c.year), k.c.month, k.c.day, k.c.hour, k.c.minute, k.c.second,
             k.pid, k.tid);
    // The buffer is exactly k_stamp_cap, so the widest case must fit in it.
    char got[vorn::text::k_stamp_cap];
    const size_t n = vorn::text::format_stamp(got, k.c, k.pid, k.tid);
    EXPECT_EQ(std::string(got, n), want);
  }
}

}  // namespace
