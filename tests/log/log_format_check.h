// Differential check of the log's message formatter against vsnprintf: the
// same format and arguments through both, at caps around the message's
// length, comparing every byte of the buffer (guard bytes past the cap
// included) and the returned length. Shared by the unit tests and the soak.
#ifndef VORN_TESTS_LOG_FORMAT_CHECK_H
#define VORN_TESTS_LOG_FORMAT_CHECK_H

#include <stdarg.h>
#include <stddef.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace vorn_test {

// A formatter with vsnprintf's contract.
using formatter = int (*)(char *out, size_t cap, const char *format, va_list ap);

// Compares f with vsnprintf on one format and its arguments, at caps 0, 1,
// around the message's length and one roomy cap. Returns "" when every
// buffer byte and every result agree, otherwise what differed first.
std::string differences(formatter f, const char *format, va_list ap);
std::string differences_of(formatter f, const char *format, ...);

// Arguments of a generated format, as the x86-64 calling convention passes
// them: integers and pointers one 64-bit slot each, in order, doubles in the
// vector registers. A conversion reads its type from the next slot, the way
// the callee of a real call with those types would.
struct generated_case {
  std::string format;
  std::array<std::uint64_t, 16> ints{};
  std::array<double, 8> doubles{};
};

// A random format of literal text and conversions (flags, widths,
// precisions, sizes, letters the formatter writes and some it hands on),
// with edge values for its arguments.
generated_case random_case(std::mt19937_64 &rng);

// differences() for a generated case.
std::string differences_of(formatter f, const generated_case &c);

// The format, escaped for a report.
std::string describe(const generated_case &c);

}  // namespace vorn_test

#endif  // VORN_TESTS_LOG_FORMAT_CHECK_H
