// The module cache across crashes: however many module paths a folder of
// logs names, it keeps a bounded number open, and a module it let go reads
// the same when it is asked for again.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "modules.h"
#include "report_support.h"

using namespace crash_reader_test;
using vorn::crash::k_max_modules;
using vorn::crash::module;
using vorn::crash::module_cache;
using vorn::crash::module_options;

namespace {

size_t open_files() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

std::string main_function(module &m) {
  uint64_t at = 0;
  if (!m.symbol_address("main", at)) return "no symbol main";
  const auto &chain = m.functions(at);
  return chain.empty() ? "nothing at main" : chain.back().function;
}

TEST(ModuleCache, BoundedOpenFilesAndTheSameAnswersAfterEviction) {
  temp_dir dir;
  constexpr size_t k_paths = 4 * k_max_modules;
  // One copy in the scratch folder, then links to it there: the build may be
  // on another file system than the temporary folder.
  std::vector<std::string> paths = {dir / "host0"};
  std::filesystem::copy_file(crash_host(linkage::plain), paths[0]);
  for (size_t i = 1; i < k_paths; ++i) {
    paths.push_back(dir / ("host" + std::to_string(i)));
    std::filesystem::create_hard_link(paths[0], paths.back());
  }
  module_cache cache(module_options{});
  const size_t before = open_files();
  EXPECT_EQ(main_function(*cache.get(paths[0], nullptr)), "main");
  size_t most = 0;
  for (const std::string &p : paths) {
    const std::shared_ptr<module> m = cache.get(p, nullptr);
    ASSERT_EQ(m->path(), p) << m->problem();
    most = std::max(most, open_files());
  }
  EXPECT_LE(most, before + k_max_modules + 2) << "one file or so per module kept";
  EXPECT_EQ(main_function(*cache.get(paths[0], nullptr)), "main") << "read again after eviction";

  // A module the caller holds stays whole while the cache lets it go.
  const std::shared_ptr<module> held = cache.get(paths[1], nullptr);
  for (const std::string &p : paths) cache.get(p, nullptr);
  EXPECT_EQ(main_function(*held), "main");
}

}  // namespace
