// The log's message formatter must give exactly the bytes and the length
// vsnprintf gives, at every cap: checked on a table of edge values, on the
// formats it hands to vsnprintf, and on random formats from a fixed seed.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "log_format_check.h"
#include "vorn_log_format.h"

namespace {

using vorn_test::differences;

void expect_same(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string d = differences(vorn::text::format_message, format, ap);
  va_end(ap);
  EXPECT_EQ(d, "") << "format \"" << format << "\"";
}

int format(char *out, size_t cap, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int ret = vorn::text::format_message(out, cap, fmt, ap);
  va_end(ap);
  return ret;
}

TEST(LogFormat, IntegerEdgesMatchVsnprintf) {
  expect_same("%d %i", INT_MIN, INT_MAX);
  expect_same("%u %u %x %X %o", UINT_MAX, 0u, UINT_MAX, 0xabcdefu, 8u);
  expect_same("%ld %lu %lx", LONG_MIN, ULONG_MAX, LONG_MAX);
  expect_same("%lld %llu", LLONG_MIN, ULLONG_MAX);
  expect_same("%zu %zd %jd %td", SIZE_MAX, static_cast<ssize_t>(-1), INTMAX_MIN, PTRDIFF_MIN);
  expect_same("%hd %hu %hhd %hhu", 40000, -1, 200, 257);
  expect_same("%.0d|%.0u|%.0x|%.d", 0, 0u, 0u, 0);  // zero at precision 0 prints nothing
  expect_same("%+.0d|% .0d|%5.0d|%-5.0d|", 0, 0, 0, 0);
  expect_same("%#x %#X %#o %#.0o %#.0x %#5.0o|", 0u, 255u, 0u, 0u, 0u, 0u);
  expect_same("%#08x %#8.3o %#o %#.3o", 255u, 8u, 8u, 8u);
  expect_same("%05d %-05d| %05.3d %+05d % 05d", -42, 42, 7, 42, 42);
  expect_same("%+d % d %+ d % +d %+u % x", 5, 5, 5, 5, 5u, 5u);
  expect_same("%020lld|%-20lld|%.20lld", LLONG_MIN, LLONG_MIN, LLONG_MIN);
  expect_same("%*d|%-*d|%0*d|%*d", 6, 42, 6, 42, -6, 42, 0, 42);
  expect_same("%.*d|%.*d|%.*d|%*.*d", 5, 42, -5, 42, -1, 0, 8, 4, -42);
  // Every digit count, at both of its ends.
  for (unsigned long long p = 10;; p *= 10) {
    expect_same("%llu %llu %lld %d", p - 1, p, -static_cast<long long>(p - 1),
                static_cast<int>(p - 1));
    if (p > ULLONG_MAX / 10) break;
  }
  expect_same("%llu", ULLONG_MAX);
}

TEST(LogFormat, TextEdgesMatchVsnprintf) {
  const char *null_text = nullptr;
  expect_same("%s|%s|", "", "request");
  expect_same("%s|%10s|%-10s|", null_text, null_text, null_text);
  expect_same("%.3s|%.5s|%.6s|%.7s|", null_text, null_text, null_text, null_text);
  expect_same("%.3s|%.0s|%10.2s|%-*.*s|", "abcdef", "abc", "abcdef", 8, 3, "abcdef");
  expect_same("%c", 0);  // the NUL is written and counted
  expect_same("a%cb%5c|%-5c|", 0, 'x', 'y');
  expect_same("%c%c", 0xff, 0x141);
  expect_same("%p %p %20p| %-20p|", nullptr, &errno, nullptr, &errno);
  expect_same("%%|100%% sure|%%%d%%", 7);
  expect_same("line one\nline two\n");
  expect_same("");
}

TEST(LogFormat, MessagesAtTheLineLimitMatchVsnprintf) {
  // differences() tries every cap around a message's length; these are the
  // log line's own: 1023 bytes fit a 1024-byte buffer, 1024 are cut by one.
  const std::string fits(1023, 'm');
  const std::string over(1024, 'm');
  expect_same("%s", fits.c_str());
  expect_same("%s", over.c_str());
  expect_same("%1023d", 5);
  expect_same("%1024d", 5);
  expect_same("%s%d", fits.c_str() + 3, 123);
}

TEST(LogFormat, ACapOfZeroWritesNothingAndCountsAll) {
  EXPECT_EQ(format(nullptr, 0, "abc%d%s", 12345, "xyz"), 11);
  EXPECT_EQ(format(nullptr, 0, ""), 0);
}

// The formatter writes these itself: what it returns when it leaves a
// message to the C library.
int own_format(char *out, size_t cap, const char *fmt, ...) {
  vorn::text::arg_list args;
  va_start(args.ap, fmt);
  const int ret = vorn::text::format_common(out, cap, fmt, args);
  va_end(args.ap);
  return ret;
}

// Floating point through the formatter's own conversion, at the places
// where an inexact one goes wrong: ties (rounded half to even on the exact
// binary value), carries into a new digit, subnormals, the largest and
// smallest values at full precision, infinities, NaNs and negative zero,
// every flag, and %g choosing its style after rounding.
TEST(LogFormat, FloatingPointMatchesVsnprintfExactly) {
  const struct {
    const char *format;
    double value;
  } cases[] = {
      {"%.0f|%.0f|%.0f|%.0f", 0.5},        {"%.1f %.2f %.3f", 0.25},
      {"%.2f %.1f", 1.005},                {"%.0f %.0e %.0g", 2.5},
      {"%.3f ms", 12.3455},                {"%.3f", 0.0005},
      {"%.3f", 0.00051},                   {"%.2f %.1f %.0f", 9.995},
      {"%f %e %g", 999999.5},              {"%#g %#.3g %#.1g", 999999.5},
      {"%#.2g %#.10g", 99.5},              {"%g %G %.3g", 0.0000999999},
      {"%g %#g %.0g %#.0g", 0.0001},       {"%g %e %f", 1e-5},
      {"%.17g %.20e", 0.1},                {"%.60f", 0.1},
      {"%.1080f", 4.9406564584124654e-324}, {"%.770e", 2.2250738585072009e-308},
      {"%e %g %.3e", 4.9406564584124654e-324}, {"%f", 1.7976931348623157e308},
      {"%e %.16e %g %.17g", 1.7976931348623157e308}, {"%.0f %f", 1e22},
      {"%.0f %.3e", 1e23},                 {"%f %e %g %F %E %G", -0.0},
      {"%.3f %.0f %g", -0.0004},           {"%f %e %g", INFINITY},
      {"%F %E %G %5f %-6e| %+g % g %05f", -INFINITY}, {"%f %E %g %+G %05f %-5f|", NAN},
      {"%f %F", -NAN},                     {"%+f %+e % g %-12.3f| %012.3e %0+10.2f", 3.14159},
      {"%#.0f %#.0e %#g %#.3G", 3.0},      {"%10.4f|%-10.4f|%010.4f|%+010.4f", -7.25},
      {"%lf %le %lg", 123456.789},         {"%*.*f|%-*.*e|", 12.0},
      {"%.19f %.20f %.25f", 1.0 / 3},      {"%.19f", 18446744.073709552},
      {"%.0f %.3f", 9007199254740993.0},   {"%f %.15f", 18446744073709551616.0},
  };
  for (const auto &c : cases) {
    if (std::string(c.format).find('*') != std::string::npos) {
      expect_same(c.format, 12, 3, c.value, 12, 3, c.value);
      continue;
    }
    expect_same(c.format, c.value, c.value, c.value, c.value, c.value, c.value, c.value);
    char buf[2048];
    EXPECT_NE(own_format(buf, sizeof buf, c.format, c.value, c.value, c.value, c.value, c.value,
                         c.value, c.value),
              vorn::text::k_needs_vsnprintf)
        << c.format << " was left to the C library";
  }
}

// A format the formatter cannot write whole is known as such before any
// byte of it is written: the C library then formats it once.
TEST(LogFormat, AFormatLeftToTheCLibraryIsKnownBeforeAnyByteIsWritten) {
  const struct {
    const char *format;
  } cases[] = {{"abc %d %s %a"}, {"%d %Lf"}, {"%s %n"}, {"%d %1$d"}, {"%d %'d"}, {"%.4097f"}};
  for (const auto &c : cases) {
    char buf[64];
    memset(buf, 'Q', sizeof buf);
    long double unused = 0;
    int count = 0;
    EXPECT_EQ(own_format(buf, sizeof buf, c.format, 12, "text", &count, unused),
              vorn::text::k_needs_vsnprintf)
        << c.format;
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Q')) << c.format;
  }
}

TEST(LogFormat, FormatsLeftToTheCLibraryMatchVsnprintf) {
  expect_same("%a %A %.3a", 1.5, -2.25, 1e300);
  expect_same("%Lf %LG", 1.5L, -0.25L);
  expect_same("%d %s %a %c", -3, "mixed", 2.5, 'q');  // a %a after the fast ones
  expect_same("%1$d %1$d %2$s", 7, "positional");
  expect_same("%2$s %1$*3$d|", 4, "x", 6);
  expect_same("%ls %lc %S %C", L"wide", L'w', L"\u00fc", L'x');
  expect_same("%5% %-% %l%");
  expect_same("%y %k %");
  expect_same("abc%d %s %", 12, "written before the C library fails");
  expect_same("%'d %Id %qd %Lx", 1234567, 12, 5LL, 255LL);
  expect_same("%05s %+s % c %#c %.2c %#p %+p %.8p %010p", "ab", "ab", 'x', 'y', 'z', &errno, &errno,
              &errno, &errno);
  expect_same("%#d %#u %hhhd", 3, 3u, 1);
  expect_same("%4097d|%.4097d|%*d|%.*d", 1, 2, 5000, 3, 5000, 4);
  expect_same("%*d|%.*d", -5000, 1, INT_MIN, 2);
  errno = ENOENT;
  expect_same("%m after %d", 5);
  int written_mine = -1;
  int written_theirs = -1;
  char buf[64];
  format(buf, sizeof buf, "abc%d%n", 42, &written_mine);
  snprintf(buf, sizeof buf, "abc%d%n", 42, &written_theirs);
  EXPECT_EQ(written_mine, written_theirs);
}

TEST(LogFormat, RandomFormatsMatchVsnprintf) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 5000; ++i) {
    const vorn_test::generated_case c = vorn_test::random_case(rng);
    const std::string d = vorn_test::differences_of(vorn::text::format_message, c);
    ASSERT_EQ(d, "") << "case " << i << ": " << vorn_test::describe(c);
  }
}

// The check itself must see each kind of fault a formatter can have.
int one_byte_past_the_cap(char *out, size_t cap, const char *fmt, va_list ap) {
  const int ret = vorn::text::format_message(out, cap, fmt, ap);
  out[cap] = 'X';
  return ret;
}

int one_too_many(char *out, size_t cap, const char *fmt, va_list ap) {
  return vorn::text::format_message(out, cap, fmt, ap) + 1;
}

int last_byte_wrong(char *out, size_t cap, const char *fmt, va_list ap) {
  const int ret = vorn::text::format_message(out, cap, fmt, ap);
  if (ret > 0 && static_cast<size_t>(ret) < cap) out[ret - 1] ^= 1;
  return ret;
}

int terminator_missing(char *out, size_t cap, const char *fmt, va_list ap) {
  const int ret = vorn::text::format_message(out, cap, fmt, ap);
  if (ret >= 0 && static_cast<size_t>(ret) < cap) out[ret] = '#';
  return ret;
}

TEST(LogFormat, TheCheckCatchesEveryKindOfFault) {
  const struct {
    const char *name;
    vorn_test::formatter f;
    const char *want;
  } faults[] = {{"one byte past the cap", one_byte_past_the_cap, "wrote past the cap"},
                {"one too many", one_too_many, "returned 4, vsnprintf 3"},
                {"last byte wrong", last_byte_wrong, "byte 2 differs"},
                {"terminator missing", terminator_missing, "byte 3 differs"}};
  for (const auto &fault : faults) {
    const std::string d = vorn_test::differences_of(fault.f, "%d", 123);
    EXPECT_NE(d.find(fault.want), std::string::npos) << fault.name << ": " << d;
  }
}

// Numbers on either side of 2^32, where writing decimal digits may take a
// cheaper 32-bit division, through every length and with every kind of field
// around them: each must come out exactly as vsnprintf writes it.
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
