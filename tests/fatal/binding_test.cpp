// How the two libraries are bound, read from the built files with readelf
// and nm: the needed libraries, the names, what each exports, and that
// neither brings start-up or shut-down code of its own.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The reason doubles as the skip message; null lets the tests run.
constexpr const char *k_sanitized =
    "a sanitizer build puts its runtime first among the needed libraries and registers "
    "its own constructors in every object";
#else
constexpr const char *k_sanitized = nullptr;
#endif

// Returns the shell command's stdout. A failed popen gives an empty string, so the readers below
// then find no entries, and the exit status is never read.
std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

// The dynamic section: tag name -> values in order ("NEEDED" -> names).
std::multimap<std::string, std::string> dynamic_section(const std::string &lib) {
  std::multimap<std::string, std::string> tags;
  for (const std::string &line : lines(output_of("readelf -dW " + lib))) {
    const size_t open = line.find('(');
    const size_t close = line.find(')', open);
    // Entry rows of "readelf -dW" start with a space and "0x". An example is " 0x...01 (NEEDED)
    // Shared library: [libc.so.6]", which gives tag NEEDED and value libc.so.6, while "(INIT)
    // 0x1000" keeps "0x1000".
    if (line.find("0x") != 1 || open == std::string::npos) continue;
    const std::string tag = line.substr(open + 1, close - open - 1);
    std::string value = line.substr(close + 1);
    value.erase(0, value.find_first_not_of(' '));
    const size_t bracket = value.find('[');
    if (bracket != std::string::npos)
      value = value.substr(bracket + 1, value.find(']') - bracket - 1);
    tags.emplace(tag, value);
  }
  return tags;
}

// All values of one tag, in the order readelf listed them.
std::vector<std::string> values(const std::multimap<std::string, std::string> &tags,
                                const std::string &tag) {
  std::vector<std::string> v;
  auto [from, to] = tags.equal_range(tag);
  for (auto it = from; it != to; ++it) v.push_back(it->second);
  return v;
}

unsigned long number(const std::string &text) {
  // Base 0 accepts both "0x1000" and "4096". Text that does not start with a number throws.
  return std::stoul(text, nullptr, 0);
}

// Names of the symbols a library defines in its dynamic symbol table.
std::set<std::string> exported(const std::string &lib) {
  std::set<std::string> names;
  for (const std::string &line : lines(output_of("nm -D --defined-only --format=posix " + lib))) {
    // In POSIX format the name is the first field.
    names.insert(line.substr(0, line.find(' ')));
  }
  return names;
}

std::set<std::string> imported_vorn(const std::string &lib) {
  std::set<std::string> names;
  for (const std::string &line : lines(output_of("nm -D --undefined-only --format=posix " + lib))) {
    // Only undefined names beginning with "vorn_" are kept.
    if (line.rfind("vorn_", 0) == 0) names.insert(line.substr(0, line.find(' ')));
  }
  return names;
}

// Address -> name of the functions in the full symbol table.
std::map<unsigned long, std::string> functions_by_address(const std::string &lib) {
  std::map<unsigned long, std::string> by_address;
  for (const std::string &line : lines(output_of("nm --defined-only --format=posix " + lib))) {
    std::istringstream in(line);
    std::string name, type, address;
    in >> name >> type >> address;
    // Only text symbols (t, T) are kept, keyed by their hex address. When two names share an
    // address, the last one listed wins.
    if (type == "t" || type == "T") by_address[std::stoul(address, nullptr, 16)] = name;
  }
  return by_address;
}

// Targets of the relative relocations that fill [start, start + size).
std::vector<unsigned long> relocated_slots(const std::string &lib, unsigned long start,
                                           unsigned long size) {
  std::vector<unsigned long> targets;
  for (const std::string &line : lines(output_of("readelf -rW " + lib))) {
    std::istringstream in(line);
    std::string offset, info, type, addend;
    // Rows without four fields, such as headers, are skipped, along with every type other than
    // R_X86_64_RELATIVE. For RELATIVE rows the fourth field is the target address.
    if (!(in >> offset >> info >> type >> addend) || type != "R_X86_64_RELATIVE") continue;
    const unsigned long at = std::stoul(offset, nullptr, 16);
    // The range is half open: start itself is included, and start + size is not.
    if (at >= start && at < start + size) targets.push_back(std::stoul(addend, nullptr, 16));
  }
  return targets;
}

// The toolchain gives every shared object _init and _fini (crti) and one
// entry in each of the two arrays (crtbegin: frame_dummy registers the
// unwind tables, __do_global_dtors_aux releases them). The library's own
// code must add nothing to any of them.
void expect_only_toolchain_init_fini(const std::string &lib) {
  const auto tags = dynamic_section(lib);
  const auto functions = functions_by_address(lib);
  // "?" stands for an address that no text symbol names, so it never matches an expected name.
  auto name_at = [&](unsigned long address) {
    auto it = functions.find(address);
    return it == functions.end() ? std::string("?") : it->second;
  };
  // Exactly one INIT and one FINI entry, each pointing at the toolchain's _init and _fini.
  ASSERT_EQ(values(tags, "INIT").size(), 1u);
  EXPECT_EQ(name_at(number(values(tags, "INIT")[0])), "_init");
  ASSERT_EQ(values(tags, "FINI").size(), 1u);
  EXPECT_EQ(name_at(number(values(tags, "FINI")[0])), "_fini");
  const struct {
    const char *array, *size, *toolchain_entry;
  } arrays[] = {{"INIT_ARRAY", "INIT_ARRAYSZ", "frame_dummy"},
                {"FINI_ARRAY", "FINI_ARRAYSZ", "__do_global_dtors_aux"}};
  for (const auto &a : arrays) {
    // An absent array has no entries to check.
    if (values(tags, a.array).empty()) continue;
    const unsigned long start = number(values(tags, a.array)[0]);
    // readelf prints the array size in decimal followed by " (bytes)". stoul stops at the space.
    const unsigned long size = std::stoul(values(tags, a.size)[0]);
    const std::vector<unsigned long> slots = relocated_slots(lib, start, size);
    // Byte size divided by pointer size must equal the relocated slot count, so no slot is filled
    // any other way. For example, 8 bytes means one slot on a 64-bit build.
    EXPECT_EQ(slots.size() * sizeof(void *), size) << a.array << ": every slot is relocated";
    for (unsigned long target : slots) EXPECT_EQ(name_at(target), a.toolchain_entry) << a.array;
  }
  EXPECT_TRUE(values(tags, "PREINIT_ARRAY").empty());
}

TEST(Binding, FrameNeedsExactlyMntThenPthreadThenLibc) {
  // Sanitizer builds change the needed list, so this test is skipped there.
  if (k_sanitized) GTEST_SKIP() << k_sanitized;
  const auto tags = dynamic_section(VORN_FRAME_LIB);
  // A vector comparison, so the order of the NEEDED entries matters too.
  EXPECT_EQ(values(tags, "NEEDED"),
            (std::vector<std::string>{"libvornmnt.so.1", "libpthread.so.0", "libc.so.6"}));
}

// A host records the version it was built against, not the linker's plain name.
TEST(Binding, SharedObjectNamesCarryTheirVersion) {
  // VORN_FRAME_LIB and VORN_MNT_LIB are string macros naming the built libraries.
  EXPECT_EQ(values(dynamic_section(VORN_FRAME_LIB), "SONAME"),
            std::vector<std::string>{"libvornframe.so.1"});
  EXPECT_EQ(values(dynamic_section(VORN_MNT_LIB), "SONAME"),
            std::vector<std::string>{"libvornmnt.so.1"});
}

TEST(Binding, FrameExportsOnlyItsEntryAndImportsOnlyTheStartUp) {
  // Set equality: any extra export fails, and so does a missing one.
  EXPECT_EQ(exported(VORN_FRAME_LIB), std::set<std::string>{"vorn_frame_main"});
  // From names beginning with "vorn_", only vorn_mnt_init may be left for another object to
  // supply.
  EXPECT_EQ(imported_vorn(VORN_FRAME_LIB), std::set<std::string>{"vorn_mnt_init"});
}

TEST(Binding, MntExportsExactlyItsFunctions) {
  const std::set<std::string> expected = {"vorn_log_init",
                                          "vorn_log_write",
                                          "vorn_log_vwrite",
                                          "vorn_log_flush",
                                          "vorn_log_get",
                                          "_write_file",
                                          "_update_file",
                                          "_backup_file",
                                          "_get_file_size",
                                          "vorn_exception_init",
                                          "vorn_exception_proc",
                                          "vorn_exception_handle_add",
                                          "vorn_exception_trace",
                                          "vorn_mnt_init"};
  EXPECT_EQ(exported(VORN_MNT_LIB), expected);
}

TEST(Binding, FrameHasNoInitOrFiniCodeAtAll) {
  if (k_sanitized) GTEST_SKIP() << k_sanitized;
  const auto tags = dynamic_section(VORN_FRAME_LIB);
  // Unlike the mnt library, the frame library may carry none of these tags, not even the
  // toolchain's.
  for (const char *tag : {"INIT", "FINI", "INIT_ARRAY", "FINI_ARRAY", "PREINIT_ARRAY"}) {
    EXPECT_TRUE(values(tags, tag).empty()) << tag;
  }
}

TEST(Binding, MntHasNoInitOrFiniCodeOfItsOwn) {
  if (k_sanitized) GTEST_SKIP() << k_sanitized;
  expect_only_toolchain_init_fini(VORN_MNT_LIB);
}

}  // namespace
