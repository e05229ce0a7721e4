// vorn-host: an action short of an argument names that argument and shows
// the action's whole form, as its usage spells it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "usage_support.h"

namespace {

using namespace vorn_usage_test;

// One action handed to vorn-host after "noframe", and the text expected on stdout after the
// "vorn-host: " prefix.
struct missing_case {
  std::string action;
  std::string message;
};

// Lets gtest show a parameter by its action alone when it reports a failure.
void PrintTo(const missing_case &c, std::ostream *os) {
  *os << c.action;
}

class HostMissingArgument : public testing::TestWithParam<missing_case> {};

// Only the exit status 2 and the exact stdout line are checked; stderr is left alone.
TEST_P(HostMissingArgument, NamesTheArgumentAndShowsTheForm) {
  const child_ending e = run({VORN_HOST_PATH, "noframe", GetParam().action}, 10s);
  EXPECT_EQ(e.exit_code, 2) << describe(e);
  EXPECT_EQ(e.out, "vorn-host: " + GetParam().message + "\n") << describe(e);
}

// Each case gives fewer parts than its form asks for: "crash:SEGV:other" gives SIG and THREAD, so
// the next part, STATE, is the one named.
INSTANTIATE_TEST_SUITE_P(
    Actions, HostMissingArgument,
    testing::Values(
        missing_case{"crash", "crash: missing SIG: the form is crash:SIG:THREAD:STATE[:DEPTH]"},
        missing_case{"crash:SEGV:other",
                     "crash: missing STATE: the form is crash:SIG:THREAD:STATE[:DEPTH]"},
        missing_case{"threads:4", "threads: missing N: the form is threads:T:N"},
        missing_case{"log", "log: missing N: the form is log:N[:LEN]"},
        missing_case{"smallstack:16",
                     "smallstack: missing USED: the form is smallstack:KIB:USED[:log]"},
        missing_case{"dlcall", "dlcall: missing PATH: the form is dlcall:PATH:SYMBOL"}));

}  // namespace
