// Rust names in both manglings, read as a Rust programmer writes them, and a
// real Rust program's trace read with them. The expected names follow from
// the grammars by hand; a damaged name is shown as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "demangle.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

TEST(Demangle, RustNamesInBothManglings) {
  struct {
    const char *mangled;
    const char *shown;
  } const cases[] = {
      // v0: nested paths, crate disambiguators left out.
      {"_RNvNtCs1234_3std9panicking15panic_with_hook", "std::panicking::panic_with_hook"},
      {"_RINvCs1_4main5crashlE", "main::crash::<i32>"},
      {"_RNCNvCs1_4main4mains_0", "main::main::{closure#1}"},
      {"_RNCNvCs1_4main4main0", "main::main::{closure#0}"},
      {"_RNvMCs1_4mainNtCs1_4main3Foo3bar", "<main::Foo>::bar"},
      {"_RNvXCs1_4mainNtCs1_4main3FooNtNtCs2_4core3fmt7Display3fmt",
       "<main::Foo as core::fmt::Display>::fmt"},
      // A back-reference to the type at position 14 (base-62 "d" is 13, plus one).
      {"_RINvCs1_4main1fNtCs1_4main1SBd_E", "main::f::<main::S, main::S>"},
      {"_RINvCs1_4main1fRShTlmEE", "main::f::<&[u8], (i32, u32)>"},
      {"_RINvCs1_4main1fKj1f_E", "main::f::<31>"},
      {"_RINvCs1_4main1fNtCs1_4main1SECs9_5other", "main::f::<main::S>"},
      {"_RNvCs1_4main4main.llvm.1234", "main::main"},
      // legacy: the hash left out, the escapes undone.
      {"_ZN3std2rt10lang_start28_$u7b$$u7b$closure$u7d$$u7d$17ha86af84d9cc65291E",
       "std::rt::lang_start::{{closure}}"},
      {"_ZN66_$LT$alloc..vec..Vec$LT$T$GT$$u20$as$u20$core..ops..drop..Drop$GT$4drop17h0123456789abcdefE",
       "<alloc::vec::Vec<T> as core::ops::drop::Drop>::drop"},
      {"_ZN4main4main17h0123456789abcdefE.llvm.42", "main::main"},
      // C++ stays C++'s; a damaged name stays as it is.
      {"_ZN3foo3barEv", "foo::bar()"},
      {"_ZN3foo3bar17hnothexnothexnotE", "_ZN3foo3bar17hnothexnothexnotE"},
      {"_RNvC", "_RNvC"},
      {"_RB_", "_RB_"},
      {"_RNvCs1_4main10too_short", "_RNvCs1_4main10too_short"},
      {"_RINvCs1_4main1fBZZZZZZZZZZZZZ_E", "_RINvCs1_4main1fBZZZZZZZZZZZZZ_E"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vorn::crash::demangle(c.mangled), c.shown) << c.mangled;
  }
}

// However deep a hostile name nests, the reader ends and shows it as it is.
TEST(Demangle, DeepNestingEnds) {
  std::string deep = "_R";
  for (int i = 0; i < 1000; ++i) deep += "RS";
  deep += "h";
  EXPECT_EQ(vorn::crash::demangle("_RINvCs1_4main1f" + deep.substr(2) + "E"),
            "_RINvCs1_4main1f" + deep.substr(2) + "E");
}

struct rust_case {
  const char *name;
  const char *fault;   // the function of the fault frame
  const char *caller;  // the frame after it
};

class RustHost : public testing::TestWithParam<rust_case> {};

// A real Rust program's crash: its own functions and the standard library's
// named without a mangled name, a hash or an escape left.
TEST_P(RustHost, FramesNamedAsRustWritesThem) {
  const rust_case &c = GetParam();
  if (std::string(RUST_HOSTS_WHY_NOT) != "") GTEST_SKIP() << "no Rust host: " << RUST_HOSTS_WHY_NOT;
  const std::string host = std::string(RUST_HOST_DIR) + "/rust_host_" + c.name;
  ASSERT_TRUE(std::filesystem::exists(host)) << host;
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result run = run_host({.log = log, .actions = {"null:main"}, .program = host});
  ASSERT_TRUE(ended_as_planned(run, {"null:main"})) << run.describe();
  const child_result tool = run_tool({"--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  const json crash = crash_of(tool);
  const std::vector<const json *> frames = frames_past_handler(crash);
  // Unoptimized, the standard library's write_volatile is a frame of its own above the host's.
  size_t at = 0;
  while (at < frames.size() && (*frames[at])["function"].string != c.fault) ++at;
  ASSERT_LT(at + 1, frames.size()) << tool.out;
  EXPECT_EQ((*frames[at])["line"].integer(), crash_line(RUST_HOST_SOURCE, "rust-null"));
  EXPECT_EQ((*frames[at + 1])["function"].string, c.caller) << tool.out;
  EXPECT_EQ((*frames[at + 1])["line"].integer(), crash_line(RUST_HOST_SOURCE, "rust-poke"));
  const std::regex hash("::h[0-9a-f]{16}");
  size_t std_frames = 0;
  for (const json *f : frames) {
    const std::string &name = (*f)["function"].string;
    EXPECT_NE(name.rfind("_R", 0), 0u) << name;
    EXPECT_NE(name.rfind("_ZN", 0), 0u) << name;
    EXPECT_FALSE(std::regex_search(name, hash)) << name;
    EXPECT_EQ(name.find('$'), std::string::npos) << name;
    if (name.rfind("std::", 0) == 0 || name.find("<std::") != std::string::npos) ++std_frames;
  }
  EXPECT_GE(std_frames, 1u) << "the standard library's start-up frames: " << tool.out;
}

INSTANTIATE_TEST_SUITE_P(
    Manglings, RustHost,
    testing::Values(rust_case{"v0", "rust_host::write_through::<u64>", "<rust_host::Holder>::poke"},
                    rust_case{"legacy", "rust_host::write_through", "rust_host::Holder::poke"}),
    [](const testing::TestParamInfo<rust_case> &info) { return std::string(info.param.name); });

}  // namespace
