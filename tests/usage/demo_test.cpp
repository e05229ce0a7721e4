// The demo's tour of the eight programs runs to its end wherever the suite
// runs: twoident's records are shown on the demo's own /dev/log where a mount
// namespace can be had, by root or inside a user namespace, and the tour
// falls back to listing its threads where none can.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "case_name.h"
#include "usage_support.h"

namespace {

using vorn_test::PrintTo;

using namespace vorn_usage_test;

struct demo_case {
  std::string name;
  std::vector<std::string> prefix;  // what the tour runs under
  std::string needs;                // a shell check that the case can run here
  std::string why_not;
};

class DemoPrograms : public testing::TestWithParam<demo_case> {};

TEST_P(DemoPrograms, TourRunsToItsEnd) {
  const demo_case &c = GetParam();
  if (!c.needs.empty() && !shell_succeeds(c.needs)) GTEST_SKIP() << c.why_not;
  std::vector<std::string> argv = c.prefix;
  argv.insert(argv.end(), {"/bin/bash", k_source + "/scripts/demo_programs.sh"});
  const child_ending e = run(argv, 90s, {"VORN_BUILD=" + k_build});
  ASSERT_EQ(e.exit_code, 0) << describe(e);
  const std::string all = e.out + e.err;
  for (const char *refusal : {"Operation not permitted", "cannot change root"}) {
    EXPECT_EQ(all.find(refusal), std::string::npos) << refusal << "\n" << describe(e);
  }
  // orphanfile, waited for at the end, wrote both its lines.
  EXPECT_NE(e.out.find("file unlinked\ndone\n"), std::string::npos) << describe(e);
  // Where this machine gives the tour a mount namespace, as root or inside a
  // user namespace, it must show the records rather than fall back.
  std::vector<std::string> ways = {"unshare --user --map-root-user --mount --propagation private"};
  if (geteuid() == 0) ways.push_back("unshare --mount --propagation private");
  bool can_mount = false;
  for (std::string way : ways) {
    for (auto it = c.prefix.rbegin(); it != c.prefix.rend(); ++it) way = *it + " " + way;
    can_mount = can_mount || shell_succeeds(way + " sh -c 'mount -t tmpfs tmpfs /dev'");
  }
  if (can_mount) {
    for (const char *record : {"main start.", "sub proc.", "main end."}) {
      EXPECT_NE(e.out.find(record), std::string::npos) << record << "\n" << describe(e);
    }
  } else {
    EXPECT_NE(e.out.find("shows the threads instead"), std::string::npos) << describe(e);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, DemoPrograms,
    testing::Values(
        demo_case{"as_the_caller", {}, "", ""},
        demo_case{
            "root_without_sys_admin",
            {"/usr/bin/setpriv", "--bounding-set", "-sys_admin"},
            "test \"$(id -u)\" = 0 && test -x /usr/bin/setpriv",
            "needs root and setpriv (util-linux), to drop CAP_SYS_ADMIN as a container does"}),
    testing::PrintToStringParamName());

// The demo's crash: the status and the explanation, and not the shell's own
// "Segmentation fault" line ahead of them.
TEST(DemoCrash, ExplainsTheCrashWithoutTheShellsLine) {
  const child_ending e =
      run({"/bin/bash", k_source + "/scripts/demo_crash.sh"}, 60s, {"VORN_BUILD=" + k_build});
  ASSERT_EQ(e.exit_code, 0) << describe(e);
  EXPECT_NE(e.out.find("exit status: 139 (128 + 11"), std::string::npos) << describe(e);
  for (const std::string &text : {e.out, e.err}) {
    EXPECT_EQ(text.find("Segmentation fault"), std::string::npos) << describe(e);
  }
}

}  // namespace
