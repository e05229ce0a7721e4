// vorn.sh as a user without the packages meets it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "usage_support.h"

namespace {

using namespace vorn_usage_test;

// An ordinary user missing packages gets lines to run that work with sudo
// and without it, each naming every missing package.
TEST(VornSh, HintForAnOrdinaryUserWorksWithoutSudo) {
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "as root, needs setpriv (util-linux) to run vorn.sh as an ordinary user";
  }
  vorn_test::temp_dir fake("vorn-usage", vorn_test::folder_access::others_may_search);
  // A dpkg-query that finds nothing installed.
  ASSERT_TRUE(vorn_test::write_file(fake / "dpkg-query", "#!/bin/sh\nexit 1\n"));
  chmod((fake / "dpkg-query").c_str(), 0755);
  // A copy, as the tree may sit where the ordinary user cannot read (root's
  // home); it stops before it needs anything beside it.
  ASSERT_TRUE(vorn_test::write_file(fake / "vorn.sh", read_file(k_source + "/vorn.sh")));
  std::vector<std::string> argv = {"/bin/bash", fake / "vorn.sh", "demo"};
  if (root) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const char *path = getenv("PATH");
  const child_ending e =
      run(argv, 30s, {"PATH=" + fake.path() + ":" + (path ? path : "/usr/bin:/bin")});
  EXPECT_EQ(e.exit_code, 1) << describe(e);
  std::string build_list;
  for (const std::string &name : packages_vorn_sh_installs("build")) {
    build_list += (build_list.empty() ? "" : " ") + name;
  }
  ASSERT_FALSE(build_list.empty()) << "no build_packages list in vorn.sh";
  EXPECT_NE(e.err.find("  sudo apt-get install " + build_list + "\n"), std::string::npos)
      << describe(e);
  EXPECT_NE(e.err.find("  su -c 'apt-get install " + build_list + "'\n"), std::string::npos)
      << describe(e);
}

}  // namespace
