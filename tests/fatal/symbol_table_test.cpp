// Names read from a module's symbol table on disk, for the functions the
// loader does not export: only from the build that is mapped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "elf_build_id.h"
#include "vorn_exception_symtab.h"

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

struct lookup_case {
  const char *name;
  bool right_build;  // the build-id the mapped program has
  bool absolute;     // the path as the loader would give it for a library
  bool named;
};

TEST(SymbolTable, NamesAStaticFunctionOfTheMappedBuildOnly) {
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
  const lookup_case cases[] = {
      {"the mapped build", true, true, true},
      {"another build at the path", false, true, false},
      {"a name that is no path", true, false, false},
  };
  for (const lookup_case &c : cases) {
    const std::vector<uint8_t> &id = c.right_build ? right : wrong;
    const vorn::exception::expected_build build = {id.data(), id.size()};
    char name[256];
    uintptr_t start = 0;
    const std::string path = c.absolute ? exe : "vorn-test-program";
    const size_t len = vorn::exception::symbol_for(
        path.c_str(), build, reinterpret_cast<uintptr_t>(fn + 3) - map->l_addr, name,
        sizeof name, &start);
    EXPECT_EQ(len > 0, c.named) << c.name;
    if (!c.named || len == 0) continue;
    EXPECT_NE(std::string(name, len).find("table_only_function"), std::string::npos) << name;
    EXPECT_EQ(start + map->l_addr, reinterpret_cast<uintptr_t>(fn)) << c.name;
  }
  // A cut name is terminated within the room given.
  const vorn::exception::expected_build build = {right.data(), right.size()};
  char small[8];
  uintptr_t start = 0;
  EXPECT_EQ(vorn::exception::symbol_for(exe, build, reinterpret_cast<uintptr_t>(fn) - map->l_addr,
                                        small, sizeof small, &start),
            sizeof small - 1);
  EXPECT_EQ(small[sizeof small - 1], '\0');
}

}  // namespace
