#include "log_format_check.h"

#include <stdio.h>

#include <algorithm>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

namespace vorn_test {

namespace {

constexpr size_t k_guard = 16;  // bytes past the cap that must stay untouched
constexpr char k_guard_byte = static_cast<char>(0xA5);

std::string escape(const char *bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(bytes[i]);
    if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

// Both formatters into buffers of cap bytes and a guard; "" when they agree.
std::string compare_at(formatter f, const char *format, va_list ap, size_t cap) {
  std::vector<char> want(cap + k_guard, k_guard_byte);
  std::vector<char> got(cap + k_guard, k_guard_byte);
  va_list args;
  va_copy(args, ap);
  const int want_ret = vsnprintf(want.data(), cap, format, args);
  va_end(args);
  va_copy(args, ap);
  const int got_ret = f(got.data(), cap, format, args);
  va_end(args);

  const std::string where = "cap " + std::to_string(cap) + ": ";
  for (size_t i = cap; i < got.size(); ++i)
    if (got[i] != k_guard_byte) return where + "wrote past the cap, at byte " + std::to_string(i);
  if (got_ret != want_ret)
    return where + "returned " + std::to_string(got_ret) + ", vsnprintf " +
           std::to_string(want_ret);
  const auto diff = std::mismatch(want.begin(), want.end(), got.begin());
  if (diff.first != want.end())
    return where + "byte " + std::to_string(diff.first - want.begin()) + " differs: got \"" +
           escape(got.data(), cap) + "\", vsnprintf \"" + escape(want.data(), cap) + "\"";
  return "";
}

// The caps worth trying for a message of full length n: none, one byte (the
// terminator only), cut in the middle, cut by one byte, just fitting, roomy,
// and the log line's own size.
std::vector<size_t> caps_for(int n) {
  std::vector<size_t> caps = {0, 1, 2, 1024};
  if (n >= 0) {
    const size_t len = static_cast<size_t>(n);
    for (size_t cap : {len / 2, len, len + 1, len + 2}) caps.push_back(cap);
  }
  std::sort(caps.begin(), caps.end());
  caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
  return caps;
}

// --- the generator ---------------------------------------------------------

template <typename T, size_t N>
const T &pick(std::mt19937_64 &rng, const T (&items)[N]) {
  return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

bool chance(std::mt19937_64 &rng, double p) {
  return std::uniform_real_distribution<double>(0, 1)(rng) < p;
}

int between(std::mt19937_64 &rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

const std::string &long_text() {
  static const std::string text(300, 'z');
  return text;
}

const char *random_string(std::mt19937_64 &rng) {
  static const char *const strings[] = {
      "", "x", "hello", "10.0.0.1", "with\nnewline", "\xc3\xbc utf-8", nullptr, nullptr};
  return chance(rng, 0.1) ? long_text().c_str() : pick(rng, strings);
}

const wchar_t *random_wide_string(std::mt19937_64 &rng) {
  static const wchar_t *const strings[] = {L"", L"wide", L"\u00fc", nullptr};
  return pick(rng, strings);
}

std::uint64_t random_integer(std::mt19937_64 &rng) {
  static const std::uint64_t edges[] = {0,
                                        1,
                                        static_cast<std::uint64_t>(-1),
                                        7,
                                        8,
                                        9,
                                        10,
                                        15,
                                        16,
                                        99,
                                        100,
                                        127,
                                        128,
                                        255,
                                        256,
                                        32767,
                                        32768,
                                        65535,
                                        65536,
                                        INT_MAX,
                                        static_cast<std::uint64_t>(static_cast<long long>(INT_MIN)),
                                        0x80000000u,
                                        UINT_MAX,
                                        LLONG_MAX,
                                        static_cast<std::uint64_t>(LLONG_MIN),
                                        static_cast<std::uint64_t>(-100000),
                                        0xffffffffull,
                                        0x100000000ull,
                                        0x100000001ull};
  switch (between(rng, 0, 3)) {
    case 0:
      return rng();
    case 1:
      return static_cast<std::uint64_t>(between(rng, -1000000, 1000000));
    default:
      return pick(rng, edges);
  }
}

// Doubles of every kind: any bit pattern (subnormals, NaNs with a sign and
// a payload), values of ordinary size at every scale, exact ties at the
// places a precision rounds at, the neighbours of powers of ten (where
// rounding carries into a new digit and %g changes style), and the edges.
double random_double(std::mt19937_64 &rng) {
  static const double edges[] = {0.0,     -0.0,     0.5,       1.5,     2.5,      -2.25,
                                 1e300,   1e-300,   DBL_MAX,   DBL_MIN, -DBL_MIN, DBL_TRUE_MIN,
                                 NAN,     -NAN,     INFINITY,  -INFINITY, 0.1,    999999.5,
                                 9.5,     99.5,     0.00009999995, 1e22,  1e23,   5e-324};
  switch (between(rng, 0, 7)) {
    case 0: {
      const std::uint64_t bits = rng();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case 1: {  // a subnormal
      const std::uint64_t bits = (rng() & ((std::uint64_t{1} << 52) - 1)) | (rng() & (std::uint64_t{1} << 63));
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case 2:
      return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 3:
      return std::uniform_real_distribution<double>(-1, 1)(rng) * std::pow(10.0, between(rng, -30, 30));
    case 4:  // a binary fraction of few bits: an exact tie at some decimal place
      return std::ldexp(static_cast<double>(between(rng, -(1 << 20), 1 << 20)), -between(rng, 1, 12));
    case 5: {  // next to a power of ten, or half a unit below one
      const double p = std::pow(10.0, between(rng, -20, 22));
      const double v = chance(rng, 0.5) ? p - 0.5 * std::pow(10.0, between(rng, -20, 0)) * p : p;
      const int steps = between(rng, -2, 2);
      double near = v;
      for (int i = 0; i < (steps < 0 ? -steps : steps); ++i) near = std::nextafter(near, steps < 0 ? 0.0 : INFINITY);
      return near;
    }
    default:
      return pick(rng, edges);
  }
}

// Builds one format and its arguments. A plain case keeps to what the
// formatter writes itself, so that whole messages come out of it and not out
// of vsnprintf; any other case adds what it hands on: flags that mean nothing
// for their letter, sizes of text conversions, fields past its limit,
// floating point, letters the C library does not know.
class case_builder {
 public:
  case_builder(std::mt19937_64 &rng, generated_case &c, bool plain)
      : rng_(rng), c_(c), plain_(plain) {}

  // Adds one conversion and its arguments; false when it could take more
  // argument slots than the call passes.
  bool add_conversion() {
    if (ints_ + 3 > c_.ints.size()) return false;  // a '*' width, a '*' precision, the value
    const char letter = pick_letter();
    std::string conversion = "%";
    if (letter != '%' || !plain_) {
      add_flags(conversion, letter);
      add_width(conversion);
      if ((letter != 'c' && letter != 'p') || !plain_) add_precision(conversion);
    }
    if (is_float(letter)) {
      if (doubles_ == c_.doubles.size()) return false;
      c_.doubles[doubles_++] = random_double(rng_);
      // No other size: a long double would be read from memory.
      if (chance(rng_, 0.1)) conversion += 'l';
      conversion += letter;
    } else {
      const std::string size = pick_size(letter);
      conversion += size;
      conversion += letter;
      add_value(letter, size);
    }
    c_.format += conversion;
    return true;
  }

  void add_text() {
    static const char *const pieces[] = {"a",  "request ", " served in ", " us from ", "\n",
                                         "\t", "\xc3\xbc", "100",         "%%",        "x y z"};
    c_.format += pick(rng_, pieces);
  }

 private:
  static bool is_integer(char letter) { return std::strchr("diuoxX", letter) != nullptr; }
  static bool is_float(char letter) { return std::strchr("fFeEgGaA", letter) != nullptr; }

  void add_flags(std::string &conversion, char letter) {
    const char *flags = "-0+ #";
    if (plain_) {
      flags = letter == 'o' || letter == 'x' || letter == 'X' || is_float(letter) ? "-0+ #"
              : is_integer(letter)                                              ? "-0+ "
                                                                                : "-";
    }
    const int count = static_cast<int>(std::strlen(flags));
    for (int n = chance(rng_, 0.5) ? between(rng_, 1, 3) : 0; n > 0; --n)
      conversion += flags[between(rng_, 0, count - 1)];
  }

  void add_width(std::string &conversion) {
    const int kind = between(rng_, 0, 19);
    if (kind < 10) return;
    if (kind < 15) {
      conversion += std::to_string(between(rng_, 1, 30));
    } else if (kind < 18) {
      conversion += '*';
      add_star();
    } else {
      static const int wide[] = {100, 999, 4096, 4097};
      conversion += std::to_string(plain_ ? wide[between(rng_, 0, 2)] : pick(rng_, wide));
    }
  }

  void add_precision(std::string &conversion) {
    const int kind = between(rng_, 0, 19);
    if (kind < 11) return;
    conversion += '.';
    if (kind == 11) return;  // "." alone
    if (kind < 15) {
      conversion += std::to_string(between(rng_, 0, 25));
    } else if (kind == 15) {
      // Deep enough for every digit of a double: 767 significant ones, the
      // last of them 1074 places after the point.
      static const int deep[] = {17, 30, 60, 340, 770, 1080};
      conversion += std::to_string(pick(rng_, deep));
    } else if (kind < 19 || plain_) {
      conversion += '*';
      add_star();
    } else {
      conversion += "4097";
    }
  }

  // A '*' field's value: mostly small, sometimes negative, sometimes past
  // what the formatter writes itself.
  void add_star() {
    static const int edges[] = {0, -1, 300, 4096, -4096, 4097, -4097};
    const int v = !chance(rng_, 0.1) ? between(rng_, -30, 30)
                  : plain_           ? edges[between(rng_, 0, 4)]
                                     : pick(rng_, edges);
    c_.ints[ints_++] = static_cast<std::uint64_t>(static_cast<long long>(v));
  }

  std::string pick_size(char letter) {
    static const char *const sizes[] = {"hh", "h", "l", "ll", "z", "j", "t", "L", "q"};
    if (plain_ && !is_integer(letter)) return "";
    if (!chance(rng_, 0.4)) return "";
    return plain_ ? sizes[between(rng_, 0, 6)] : pick(rng_, sizes);
  }

  char pick_letter() {
    static const char common[] = {'d', 'i', 'u', 'x', 'X', 'o', 's', 'c', 'p', '%',
                                  'f', 'F', 'e', 'E', 'g', 'G', 'f', 'e', 'g'};
    // Letters the C library does not know print as they stand and take no
    // argument; positional and %n formats have their own tests.
    static const char rare[] = {'a', 'A', 'y', 'k', 'C', 'S'};
    return plain_ || chance(rng_, 0.8) ? pick(rng_, common) : pick(rng_, rare);
  }

  // The C library reads %s as a wide string under any size that makes an
  // integer long (l, ll, j, z, t), and %S always.
  static bool wide_string(char letter, const std::string &size) {
    return letter == 'S' || (letter == 's' && (size == "l" || size == "ll" || size == "j" ||
                                               size == "z" || size == "t"));
  }

  void add_value(char letter, const std::string &size) {
    std::uint64_t v;
    if (wide_string(letter, size)) {
      v = reinterpret_cast<std::uintptr_t>(random_wide_string(rng_));
    } else if (letter == 's') {
      v = reinterpret_cast<std::uintptr_t>(random_string(rng_));
    } else if (letter == 'p') {
      static const std::uint64_t pointers[] = {0, 1, 0x1000, 0x7fff12345678, ~0ULL};
      v = pick(rng_, pointers);
    } else if (letter == '%' || letter == 'y' || letter == 'k') {
      return;  // takes no argument
    } else {
      v = random_integer(rng_);
    }
    c_.ints[ints_++] = v;
  }

  std::mt19937_64 &rng_;
  generated_case &c_;
  const bool plain_;
  size_t ints_ = 0;
  size_t doubles_ = 0;
};

}  // namespace

std::string differences(formatter f, const char *format, va_list ap) {
  va_list args;
  va_copy(args, ap);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  for (size_t cap : caps_for(n)) {
    std::string d = compare_at(f, format, ap, cap);
    if (!d.empty()) return d;
  }
  return "";
}

std::string differences_of(formatter f, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result = differences(f, format, ap);
  va_end(ap);
  return result;
}

generated_case random_case(std::mt19937_64 &rng) {
  generated_case c;
  case_builder b(rng, c, chance(rng, 0.6));
  for (int n = between(rng, 0, 6); n > 0; --n) {
    if (chance(rng, 0.5)) b.add_text();
    if (!b.add_conversion()) break;
  }
  if (chance(rng, 0.5)) b.add_text();
  return c;
}

std::string differences_of(formatter f, const generated_case &c) {
  const auto &i = c.ints;
  const auto &d = c.doubles;
  return differences_of(f, c.format.c_str(), i[0], i[1], i[2], i[3], i[4], i[5], i[6], i[7], i[8],
                        i[9], i[10], i[11], i[12], i[13], i[14], i[15], d[0], d[1], d[2], d[3],
                        d[4], d[5], d[6], d[7]);
}

std::string describe(const generated_case &c) {
  std::string out = "format \"" + escape(c.format.data(), c.format.size()) + "\", slots";
  for (std::uint64_t v : c.ints) {
    char hex[24];
    snprintf(hex, sizeof hex, " %#llx", static_cast<unsigned long long>(v));
    out += hex;
  }
  return out;
}

}  // namespace vorn_test
