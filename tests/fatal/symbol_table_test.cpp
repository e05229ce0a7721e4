// Names read from a module's symbol table on disk, for the functions the
// loader does not export: only from the build that is mapped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "elf_build_id.h"
#include "vorn_exception_modules.h"

namespace {

// Internal linkage: -rdynamic exports it not, so only the table names it.
[[gnu::noinline]] int table_only_function(int x) {
  asm volatile("" ::: "memory");
  return x * 7 + 1;
}

std::vector<uint8_t> bytes_of_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The name the table gives vaddr (in the file's terms) in the file at path,
// when the file is proven the mapped module by `want`; empty otherwise.
// start gets the symbol's start.
std::string lookup(const std::string &path, const vorn::exception::mapped_identity &want,
                   uintptr_t vaddr, size_t cap, uintptr_t *start) {
  using namespace vorn::exception;
  struct stat st;
  const int fd = open_module_file(path.c_str(), &st);
  if (fd < 0) return "";
  ElfW(Ehdr) eh;
  symbol_table table;
  std::string name;
  if (read_header(fd, &eh) && is_mapped_module(fd, st, eh, want) && find_table(fd, eh, &table)) {
    symbol_match match;
    symbol_wanted wanted = {vaddr, &match};
    EXPECT_TRUE(match_all(fd, table, &wanted, 1));
    std::vector<char> out(cap);
    if (match.found) {
      name.assign(out.data(), read_symbol_name(fd, table, match.name, out.data(), cap));
      *start = match.start;
    }
  }
  close(fd);
  return name;
}

// How the file at the path relates to the mapped module.
enum class proof { right_build, wrong_build, mapped_inode, other_inode, inode_unknown };

struct lookup_case {
  const char *name;
  proof by;
  bool absolute;  // the path as the loader would give it for a library
  bool named;
};

TEST(SymbolTable, NamesAStaticFunctionOfTheMappedModuleOnly) {
  const auto *fn = reinterpret_cast<const char *>(&table_only_function);
  Dl_info info = {};
  void *extra = nullptr;
  ASSERT_NE(dladdr1(fn + 3, &info, &extra, RTLD_DL_LINKMAP), 0);
  EXPECT_EQ(info.dli_sname, nullptr) << "exported after all: " << info.dli_sname;
  const auto *map = static_cast<const struct link_map *>(extra);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string id_hex = vorn_test::elf_build_id(exe);
  ASSERT_FALSE(id_hex.empty()) << "the test program has no build-id";
  std::vector<uint8_t> right = bytes_of_hex(id_hex);
  std::vector<uint8_t> wrong = right;
  wrong[0] ^= 0xff;
  // The mapping's device and inode, as the trace reads them for a module
  // without a build-id: those of the file that runs.
  vorn::exception::mapped_identity mapped = {nullptr, 0, false, 0, 0, 0};
  ASSERT_TRUE(vorn::exception::mapping_inode(info.dli_fbase, &mapped));
  struct stat st;
  ASSERT_EQ(stat(exe, &st), 0);
  EXPECT_EQ(mapped.dev_major, major(st.st_dev));
  EXPECT_EQ(mapped.dev_minor, minor(st.st_dev));
  EXPECT_EQ(mapped.inode, st.st_ino);
  const lookup_case cases[] = {
      {"the mapped build", proof::right_build, true, true},
      {"another build at the path", proof::wrong_build, true, false},
      {"no build-id, the mapped inode", proof::mapped_inode, true, true},
      {"no build-id, another inode at the path", proof::other_inode, true, false},
      {"no build-id, the mapping's inode unknown", proof::inode_unknown, true, false},
      {"a name that is no path", proof::right_build, false, false},
  };
  for (const lookup_case &c : cases) {
    vorn::exception::mapped_identity want = mapped;
    if (c.by == proof::right_build || c.by == proof::wrong_build) {
      const std::vector<uint8_t> &id = c.by == proof::right_build ? right : wrong;
      want.id = id.data();
      want.id_len = id.size();
    }
    if (c.by == proof::other_inode) want.inode ^= 1;
    if (c.by == proof::inode_unknown) want.inode_known = false;
    uintptr_t start = 0;
    const std::string path = c.absolute ? exe : "vorn-test-program";
    const std::string name =
        lookup(path, want, reinterpret_cast<uintptr_t>(fn + 3) - map->l_addr, 256, &start);
    EXPECT_EQ(!name.empty(), c.named) << c.name;
    if (!c.named || name.empty()) continue;
    EXPECT_NE(name.find("table_only_function"), std::string::npos) << name;
    EXPECT_EQ(start + map->l_addr, reinterpret_cast<uintptr_t>(fn)) << c.name;
  }
  // A cut name is terminated within the room given.
  vorn::exception::mapped_identity want = mapped;
  want.id = right.data();
  want.id_len = right.size();
  uintptr_t start = 0;
  EXPECT_EQ(lookup(exe, want, reinterpret_cast<uintptr_t>(fn) - map->l_addr, 8, &start).size(), 7u);
}

// Only a regular file is opened for its table, and the open never waits: a
// FIFO at a module's path has no writer, and a blocking open would wait
// for one for ever (the test would time out).
TEST(SymbolTable, OpensOnlyRegularFilesWithoutBlocking) {
  vorn_test::temp_dir dir;
  const std::string fifo = dir / "plugin.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct stat st;
  for (const std::string &path : {fifo, std::string("/dev/null"), dir.path()}) {
    const int fd = vorn::exception::open_module_file(path.c_str(), &st);
    EXPECT_LT(fd, 0) << path;
    if (fd >= 0) close(fd);
  }
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const int fd = vorn::exception::open_module_file(exe, &st);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
