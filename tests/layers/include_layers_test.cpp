// The libraries' sources depend one way: each folder includes only its own
// headers and those of the folders below it, and no header reaches itself
// again through its includes. A newcomer reads the layers bottom up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first: a folder may include from its own row and the rows above.
struct layer {
  const char *folder;  // under src/
  int level;
};

constexpr layer k_layers[] = {
    {"mnt/base", 0},    // locks, deadlines, bounds, the thread's stack, the fatal thread
    {"mnt/log", 1},     // the rotating log
    {"mnt/exception", 2},  // the fatal-signal handling, which writes into the log
    {"mnt", 3},         // the start-up call that joins them
    {"frame", 4},       // the one entry a host calls
    {"preload", 4},     // the layer for a program never built with it
};

struct source {
  int level;
  std::vector<std::string> includes;  // the quoted ones, as written
};

const layer *layer_of(const fs::path &dir) {
  const std::string rel = fs::relative(dir, VORN_SOURCE_DIR).generic_string();
  for (const layer &l : k_layers) {
    if (rel == l.folder) return &l;
  }
  return nullptr;
}

// Every source of the libraries by file name (names are unique across them).
std::map<std::string, source> read_sources() {
  std::map<std::string, source> sources;
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto &entry : fs::recursive_directory_iterator(VORN_SOURCE_DIR)) {
    const fs::path &p = entry.path();
    if (p.extension() != ".h" && p.extension() != ".cpp") continue;
    const layer *l = layer_of(p.parent_path());
    if (l == nullptr) continue;
    source s{l->level, {}};
    std::ifstream in(p);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, include)) s.includes.push_back(m[1]);
    }
    EXPECT_TRUE(sources.emplace(p.filename().string(), s).second) << "two sources named " << p;
  }
  return sources;
}

TEST(IncludeLayers, EveryFolderIncludesOnlyItsOwnAndLowerLayers) {
  const std::map<std::string, source> sources = read_sources();
  ASSERT_GT(sources.count("vorn_exception_run.cpp"), 0u) << "the sources were not found";
  for (const auto &[name, s] : sources) {
    for (const std::string &inc : s.includes) {
      const auto it = sources.find(inc);
      ASSERT_NE(it, sources.end()) << name << " includes " << inc << ", which is no source of src/";
      EXPECT_LE(it->second.level, s.level) << name << " includes " << inc << " of a higher layer";
    }
  }
}

// Depth-first search for a header that reaches itself through its includes.
bool reaches(const std::map<std::string, source> &sources, const std::string &from,
             const std::string &target, std::set<std::string> &seen,
             std::vector<std::string> &path) {
  const auto it = sources.find(from);
  if (it == sources.end()) return false;
  for (const std::string &inc : it->second.includes) {
    path.push_back(inc);
    if (inc == target) return true;
    if (seen.insert(inc).second && reaches(sources, inc, target, seen, path)) return true;
    path.pop_back();
  }
  return false;
}

TEST(IncludeLayers, NoHeaderReachesItselfThroughItsIncludes) {
  const std::map<std::string, source> sources = read_sources();
  for (const auto &[name, s] : sources) {
    if (!name.ends_with(".h")) continue;
    std::set<std::string> seen;
    std::vector<std::string> path{name};
    std::string shown;
    if (reaches(sources, name, name, seen, path)) {
      for (const std::string &p : path) shown += p + " -> ";
      ADD_FAILURE() << "an include loop: " << shown.substr(0, shown.size() - 4);
    }
  }
}

}  // namespace
