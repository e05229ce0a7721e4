// Numbers on either side of 2^32, where writing decimal digits may take a
// cheaper 32-bit division, through every length and with every kind of field
// around them: each must come out exactly as vsnprintf writes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "log_format_check.h"
#include "vorn_log_format.h"

namespace {

TEST(LogFormat, NumbersAroundTwoToThe32InEveryLengthAndWidthMatchVsnprintf) {
  constexpr std::uint64_t k_two_to_32 = std::uint64_t{1} << 32;
  const std::uint64_t values[] = {k_two_to_32 - 1, k_two_to_32,       k_two_to_32 + 1,
                                  0 - k_two_to_32 + 1, 0 - k_two_to_32, 0 - k_two_to_32 - 1};
  const char *const lengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t"};
  const char *const fields[] = {"",    "1",   "10",  "11",   "12",     "-12",    "012",
                                ".10", ".11", "+",   " ",    "#",      "#22",    "+.15",
                                "-+21.12", "0+14", "*", "-*", ".*", "*.*"};
  const char conversions[] = {'d', 'i', 'u', 'x', 'X', 'o'};
  for (const std::uint64_t v : values) {
    for (const char *length : lengths) {
      for (const char *field : fields) {
        for (const char conversion : conversions) {
          vorn_test::generated_case c;
          c.format = std::string("<%") + field + length + conversion + ">";
          // A star takes its number from the slots before the value's.
          size_t slot = 0;
          for (const char *p = field; *p != '\0'; ++p) {
            if (*p == '*') c.ints[slot++] = 11;
          }
          c.ints[slot] = v;
          EXPECT_EQ(vorn_test::differences_of(vorn::text::format_message, c), "")
              << vorn_test::describe(c) << " of " << v;
        }
      }
    }
  }
}

}  // namespace
