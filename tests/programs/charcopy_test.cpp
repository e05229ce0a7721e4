#include "program_run.h"

#include <gtest/gtest.h>

#include <random>

namespace vorn_test {
namespace {

struct charcopy_case {
  const char *name;
  std::string input;
};

std::string random_bytes(size_t n) {
  std::mt19937 gen(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char &ch : s) ch = static_cast<char>(byte(gen));
  return s;
}

class CharcopyTest : public ::testing::TestWithParam<charcopy_case> {
 protected:
  temp_dir dir;
};

TEST_P(CharcopyTest, WritesMinusOneThenTheInput) {
  const charcopy_case &c = GetParam();
  write_file(dir / "input", c.input);

  run_result r = run(program_path("charcopy"),
                     {.args = {"ignored"}, .cwd = dir.path(), .stdin_path = dir / "input"});

  // Compared as a whole: a megabyte mismatch is summarised, not printed.
  EXPECT_TRUE(r.out == "-1\n" + c.input)
      << "output of " << r.out.size() << " bytes, expected " << c.input.size() + 3;
  EXPECT_EQ(r.exit_code, 0);
}

const charcopy_case charcopy_cases[] = {
    {"Empty", ""},
    {"NoFinalNewline", "abc"},
    {"Lines", "one\ntwo\n"},
    {"ZeroAndFFBytes", std::string("\x00\xff"
                                   "a\xff\x00",
                                   5)},
    {"FFLast", "x\xff"},
    {"MegabyteOfRandomBytes", random_bytes(1 << 20)},
};

INSTANTIATE_TEST_SUITE_P(Cases, CharcopyTest, ::testing::ValuesIn(charcopy_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
