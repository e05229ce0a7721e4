// The fatal path cannot convert the time itself (the conversion takes a
// lock the fault may hold); its stamps still show the process's local time,
// as the normal lines do, summer time or not. Each case is a real host
// process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"
#include "zone_stamp.h"

using namespace vorn_fatal_test;

namespace {

class FatalTimeZone : public ::testing::TestWithParam<const char *> {};

TEST_P(FatalTimeZone, TraceStampsAreLocalTimeLikeTheOtherLines) {
  const char *tz = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"log:3", "crash:SEGV:main:idle"}, log_path};
  o.env.push_back(std::string("TZ=") + tz);
  const time_t before = time(nullptr);
  const host_result r = run_host(o);
  const time_t after = time(nullptr);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_clean_end(r, log, SIGSEGV, t);
  const std::string lo = vorn_test::stamp_in_zone(before, tz);
  const std::string hi = vorn_test::stamp_in_zone(after, tz);
  for (const log_line &line : log) {
    EXPECT_GE(line.text.substr(0, 19), lo) << tz << ": " << line.text;
    EXPECT_LE(line.text.substr(0, 19), hi) << tz << ": " << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, FatalTimeZone, ::testing::ValuesIn(vorn_test::k_test_zones),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return vorn_test::zone_name(info.param);
                         });

}  // namespace
