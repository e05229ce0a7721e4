// A stop signal the host ignores when the layer comes up stays ignored: a
// network server ignores SIGPIPE and lives on EPIPE, a program under nohup
// ignores SIGHUP, a background job of a shell ignores SIGINT and SIGQUIT.
// A stop signal the host left at its default is still the layer's. Each
// case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

struct ignored_case {
  int sig;
  bool ignored_first;  // the host ignores it before the layer comes up
};

const ignored_case k_ignored_cases[] = {
    {SIGPIPE, true},  {SIGHUP, true},   {SIGINT, true}, {SIGQUIT, true},
    {SIGTERM, true},  {SIGPIPE, false}, {SIGHUP, false},
};

class StopSignal : public ::testing::TestWithParam<ignored_case> {};

// "crash:SIG" raises the signal on the host's own thread (SIGPIPE by a write
// to a pipe whose reader is gone) and says "survived SIG" if it lives on.
TEST_P(StopSignal, IgnoredBeforeStartUpStaysIgnored) {
  const ignored_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const std::string name = signal_name(c.sig);
  std::vector<std::string> args;
  if (c.ignored_first) args.push_back("ignore:" + name);
  args.insert(args.end(), {"frame", "log:2", "crash:" + name + ":main:idle"});
  const host_result r = run_host({args, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const bool survived = r.out.find("survived " + std::to_string(c.sig) + "\n") != std::string::npos;
  EXPECT_EQ(survived, c.ignored_first) << r.describe();
  long markers = 0;
  for (const log_line &line : read_log(log_path)) {
    markers += line.message.find("trace_info_" + std::to_string(c.sig)) != std::string::npos;
  }
  EXPECT_EQ(markers, c.ignored_first ? 0 : 2) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Ignored, StopSignal, ::testing::ValuesIn(k_ignored_cases),
                         [](const ::testing::TestParamInfo<ignored_case> &info) {
                           return signal_name(info.param.sig) +
                                  (info.param.ignored_first ? "_ignored" : "_default");
                         });

}  // namespace
