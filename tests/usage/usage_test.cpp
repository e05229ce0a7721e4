// What a newcomer meets first, each run as a child with a deadline: the
// demo's tour of the eight programs as root where root may not mount, the
// fault host's message for an action missing an argument, and the output
// that the README, docs/ and the manual pages show, against a real run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using namespace std::chrono_literals;
using vorn_test::child_ending;
using vorn_test::child_process;

const std::string k_source = VORN_SOURCE_DIR;
const std::string k_build = VORN_BUILD_DIR;

std::string describe(const child_ending &e) {
  std::ostringstream s;
  s << "exit " << e.exit_code << ", signal " << e.term_signal << (e.timed_out ? ", timed out" : "")
    << "\n--- stdout\n" << e.out << "--- stderr\n" << e.err;
  return s.str();
}

child_ending run(const std::vector<std::string> &argv, std::chrono::milliseconds deadline,
                 const std::vector<std::string> &env = {}) {
  child_process child({.argv = argv, .env = vorn_test::environment_with(env)}, deadline);
  return child.finish();
}

// A command in a shell, for the checks that the tests' machine can do what
// a case needs.
bool shell_succeeds(const std::string &command) {
  return run({"/bin/sh", "-c", command + " >/dev/null 2>&1"}, 10s).exit_code == 0;
}

// ---------------------------------------------------------------------------
// vorn-host: an action short of an argument names that argument and shows
// the action's whole form, as its usage spells it.

struct missing_case {
  std::string action;
  std::string message;
};

void PrintTo(const missing_case &c, std::ostream *os) { *os << c.action; }

class HostMissingArgument : public testing::TestWithParam<missing_case> {};

TEST_P(HostMissingArgument, NamesTheArgumentAndShowsTheForm) {
  const child_ending e = run({VORN_HOST_PATH, "noframe", GetParam().action}, 10s);
  EXPECT_EQ(e.exit_code, 2) << describe(e);
  EXPECT_EQ(e.out, "vorn-host: " + GetParam().message + "\n") << describe(e);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, HostMissingArgument,
    testing::Values(
        missing_case{"crash", "crash: missing SIG: the form is crash:SIG:THREAD:STATE[:DEPTH]"},
        missing_case{"crash:SEGV:other",
                     "crash: missing STATE: the form is crash:SIG:THREAD:STATE[:DEPTH]"},
        missing_case{"threads:4", "threads: missing N: the form is threads:T:N"},
        missing_case{"log", "log: missing N: the form is log:N[:LEN]"},
        missing_case{"smallstack:16", "smallstack: missing USED: the form is smallstack:KIB:USED[:log]"},
        missing_case{"dlcall", "dlcall: missing PATH: the form is dlcall:PATH:SYMBOL"}));

// ---------------------------------------------------------------------------
// The demo's tour of the eight programs runs to its end wherever the suite
// runs: twoident's records are shown on the demo's own /dev/log where a mount
// namespace can be had, by root or inside a user namespace, and the tour
// falls back to listing its threads where none can.

struct demo_case {
  std::string name;
  std::vector<std::string> prefix;  // what the tour runs under
  std::string needs;                // a shell check that the case can run here
  std::string why_not;
};

void PrintTo(const demo_case &c, std::ostream *os) { *os << c.name; }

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
        demo_case{"root_without_sys_admin",
                  {"/usr/bin/setpriv", "--bounding-set", "-sys_admin"},
                  "test \"$(id -u)\" = 0 && test -x /usr/bin/setpriv",
                  "needs root and setpriv (util-linux), to drop CAP_SYS_ADMIN as a container does"}),
    [](const testing::TestParamInfo<demo_case> &info) { return info.param.name; });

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

// ---------------------------------------------------------------------------
// The README a newcomer reads first: short, and naming every package the
// two commands install, from vorn.sh's own lists.

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The packages of vorn.sh's lists whose names match `lists` (build, test).
std::vector<std::string> packages_vorn_sh_installs(const std::string &lists = "\\w+") {
  const std::string script = read_file(k_source + "/vorn.sh");
  const std::regex list("(^|\n)" + lists + R"(_packages=\(([^)]*)\))");
  std::vector<std::string> names;
  for (std::sregex_iterator it(script.begin(), script.end(), list), end; it != end; ++it) {
    std::istringstream words((*it)[2].str());
    for (std::string name; words >> name;) names.push_back(name);
  }
  return names;
}

TEST(Readme, TableNamesEveryPackageVornShInstalls) {
  const std::vector<std::string> names = packages_vorn_sh_installs();
  ASSERT_GT(names.size(), 8u) << "no package lists found in vorn.sh";
  // The words of the README's tables, where the packages are listed.
  std::set<std::string> words;
  std::istringstream readme(read_file(k_source + "/README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("|", 0) != 0) continue;
    std::replace(line.begin(), line.end(), '`', ' ');
    std::istringstream in(line);
    for (std::string word; in >> word;) words.insert(word);
  }
  for (const std::string &name : names) EXPECT_TRUE(words.count(name)) << name;
}

TEST(Readme, IsReadInFiveMinutes) {
  const std::string readme = read_file(k_source + "/README.md");
  EXPECT_LE(std::count(readme.begin(), readme.end(), '\n'), 250);
}

// An ordinary user missing packages gets lines to run that work with sudo
// and without it, each naming every missing package.
TEST(VornSh, HintForAnOrdinaryUserWorksWithoutSudo) {
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "as root, needs setpriv (util-linux) to run vorn.sh as an ordinary user";
  }
  vorn_test::temp_dir fake("vorn-usage", vorn_test::folder_access::others_may_search);
  // A dpkg-query that finds nothing installed.
  std::ofstream(fake / "dpkg-query") << "#!/bin/sh\nexit 1\n";
  chmod((fake / "dpkg-query").c_str(), 0755);
  // A copy, as the tree may sit where the ordinary user cannot read (root's
  // home); it stops before it needs anything beside it.
  std::ofstream(fake / "vorn.sh") << read_file(k_source + "/vorn.sh");
  std::vector<std::string> argv = {"/bin/bash", fake / "vorn.sh", "demo"};
  if (root) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"});
  }
  const char *path = getenv("PATH");
  const child_ending e = run(argv, 30s, {"PATH=" + fake.path() + ":" + (path ? path : "/usr/bin:/bin")});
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

// ---------------------------------------------------------------------------
// The output the README, docs/ and the manual pages show is what a real run
// of this build prints, times, ids, addresses and the system's own frames
// aside.

TEST(Samples, ShownOutputMatchesARealRun) {
  if (!VORN_SAMPLES) {
    GTEST_SKIP() << "the samples are read by vorn-crash and vorn-run, which need libdw and "
                    "a build without sanitizers";
  }
  const child_ending e =
      run({"/bin/bash", k_source + "/scripts/sample_output.sh", "--check", k_build}, 90s);
  EXPECT_EQ(e.exit_code, 0) << describe(e);
}

}  // namespace
