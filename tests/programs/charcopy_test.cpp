#include "program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

namespace vorn_test {
namespace {

// Where the program reads from and writes to; a folder cannot be read, the
// full device refuses every write, and a read-only descriptor every write too.
enum class input_from { file, folder };
enum class output_to { capture, full_device, read_only_descriptor };

struct charcopy_case {
  const char *name;
  std::string input;
  input_from in = input_from::file;
  output_to out = output_to::capture;
};

void PrintTo(const charcopy_case &c, std::ostream *os) {
  static const char *const outs[] = {"the test", "the full device", "a read-only descriptor"};
  *os << c.name << ": ";
  if (c.in == input_from::folder)
    *os << "input from a folder";
  else if (c.input.size() > 64)
    *os << c.input.size() << " bytes of input";
  else
    *os << "input " << quoted(c.input);
  *os << ", output to " << outs[static_cast<int>(c.out)];
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char &ch : s) ch = static_cast<char>(byte(gen));
  return s;
}

class CharcopyTest : public ::testing::TestWithParam<charcopy_case> {
 protected:
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

TEST_P(CharcopyTest, WritesMinusOneThenTheInput) {
  const charcopy_case &c = GetParam();
  write_file(dir / "input", c.input, 0644);
  int in = open(c.in == input_from::file ? (dir / "input").c_str() : dir.path().c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  spawn_options o{.args = {"ignored"},
                  .cwd = dir.path(),
                  .capture_stdout = c.out == output_to::capture,
                  .fds = {{0, in}}};
  int out = -1;
  if (c.out == output_to::full_device) out = open("/dev/full", O_WRONLY);
  if (c.out == output_to::read_only_descriptor) out = open("/dev/null", O_RDONLY);
  if (c.out != output_to::capture) {
    ASSERT_GE(out, 0);
    o.fds.push_back({1, out});
  }

  run_result r = run(program_path("charcopy"), o);
  // The descriptor shares its offset with the program's standard input.
  off_t consumed = lseek(in, 0, SEEK_CUR);
  close(in);
  if (out >= 0) close(out);

  if (c.out == output_to::capture) {
    std::string expected = "-1\n" + (c.in == input_from::file ? c.input : "");
    // Compared as a whole: a megabyte mismatch is summarised, not printed.
    EXPECT_TRUE(r.out == expected)
        << "output of " << r.out.size() << " bytes, expected " << expected.size();
  }
  if (c.in == input_from::file) {
    EXPECT_EQ(consumed, static_cast<off_t>(c.input.size()))
        << "the input should be read to its end";
  }
  EXPECT_EQ(r.err, "");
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
    // Failures go unnoticed: a read error ends the copy like the end of
    // input, and a refused write does not stop the reading.
    {"InputIsAFolder", "", input_from::folder},
    {"OutputDeviceFull", random_bytes(1 << 16), input_from::file, output_to::full_device},
    {"OutputNotWritable", "abc\n", input_from::file, output_to::read_only_descriptor},
};

INSTANTIATE_TEST_SUITE_P(Cases, CharcopyTest, ::testing::ValuesIn(charcopy_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
