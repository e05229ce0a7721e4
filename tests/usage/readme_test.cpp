// The README a newcomer reads first: short, and naming every package the
// two commands install, from vorn.sh's own lists.
#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "usage_support.h"

namespace {

using namespace vorn_usage_test;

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

}  // namespace
