// The decimal digits of a double, exact: every binary double is a finite
// decimal fraction, and its digits are computed in full integer arithmetic
// (a fixed array of 32-bit limbs on the stack), then rounded half to even on
// the exact value, the way the C library rounds in the default rounding mode.
// No allocator, no floating-point arithmetic, no lock: any thread may use it,
// a signal handler's too.
#ifndef VORN_LOG_DECIMAL_H
#define VORN_LOG_DECIMAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace vorn::text::decimal {

// A double is m * 2^e with m < 2^53 and -1074 <= e <= 971.
constexpr int k_mantissa_bits = 53;
constexpr int k_min_exponent = -1074;
constexpr int k_max_exponent = 971;

// The integer part is below 2^1024 and the fraction has at most 1074 bits
// after the point: 34 limbs of 32 bits hold either.
constexpr int k_limb_bits = 32;
constexpr int k_limbs = (-k_min_exponent + k_limb_bits - 1) / k_limb_bits;
static_assert(k_limbs * k_limb_bits >= k_max_exponent + k_mantissa_bits);

// Nine decimal digits are the most that one limb-wide step carries out.
constexpr uint32_t k_chunk = 1000000000;
constexpr int k_chunk_digits = 9;

// No double has more than 767 significant decimal digits; a step may run
// one chunk past the digits asked for.
constexpr int k_max_significant = 767;
constexpr int k_digits_cap = 800;
static_assert(k_digits_cap >= k_max_significant + k_chunk_digits);

// The finite value m * 2^e split into its parts.
struct binary {
  bool negative;
  uint64_t mantissa;
  int exponent;
};

// What the bits of a double say.
enum class kind : unsigned char { finite, infinite, nan };

inline kind classify(double v, binary &out) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  out.negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) return fraction == 0 ? kind::infinite : kind::nan;
  out.mantissa = biased == 0 ? fraction : fraction | uint64_t{1} << 52;
  out.exponent = biased == 0 ? k_min_exponent : biased - 1075;
  return kind::finite;
}

// Significant digits d[0..count) as ASCII, the value 0.d[0]d[1]... * 10^exp10;
// sticky when nonzero digits follow those kept. No digits: the value is 0.
struct digits {
  int count;
  int exp10;
  bool sticky;
  char d[k_digits_cap];
};

// A multi-limb unsigned integer, least significant limb first.
struct big {
  int used;
  uint32_t limb[k_limbs + 1];
};

inline bool is_zero(const big &b) {
  for (int i = 0; i < b.used; ++i)
    if (b.limb[i] != 0) return false;
  return true;
}

// b = b * factor + carry; returns what is carried out of the top limb.
inline uint32_t multiply_add(big &b, uint32_t factor) {
  uint64_t carry = 0;
  for (int i = 0; i < b.used; ++i) {
    const uint64_t t = uint64_t{b.limb[i]} * factor + carry;
    b.limb[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  return static_cast<uint32_t>(carry);
}

// b = b / divisor; returns the remainder.
inline uint32_t divide(big &b, uint32_t divisor) {
  uint64_t rest = 0;
  for (int i = b.used - 1; i >= 0; --i) {
    const uint64_t t = rest << 32 | b.limb[i];
    b.limb[i] = static_cast<uint32_t>(t / divisor);
    rest = t % divisor;
  }
  while (b.used > 0 && b.limb[b.used - 1] == 0) --b.used;
  return static_cast<uint32_t>(rest);
}

// m << shift as a big integer.
inline void set_shifted(big &b, uint64_t m, int shift) {
  const int whole = shift / k_limb_bits;
  const int part = shift % k_limb_bits;
  for (int i = 0; i < whole; ++i) b.limb[i] = 0;
  const unsigned __int128 v = static_cast<unsigned __int128>(m) << part;
  b.limb[whole] = static_cast<uint32_t>(v);
  b.limb[whole + 1] = static_cast<uint32_t>(v >> 32);
  b.limb[whole + 2] = static_cast<uint32_t>(v >> 64);
  b.used = whole + 3;
  while (b.used > 0 && b.limb[b.used - 1] == 0) --b.used;
}

// Writes the nine digits of a chunk, leading zeros included, at p.
inline void put_chunk(char *p, uint32_t chunk) {
  for (int i = k_chunk_digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + chunk % 10);
    chunk /= 10;
  }
}

// Keeps at most limit digits of what was produced, the rest folded into sticky.
inline void keep_at_most(digits &out, int limit) {
  if (limit < 0) limit = 0;
  for (int i = limit; i < out.count; ++i)
    if (out.d[i] != '0') out.sticky = true;
  if (out.count > limit) out.count = limit;
}

// The digits of the integer part m * 2^e (e > 0) or m >> -e.
inline void integer_digits(const binary &v, digits &out) {
  out.count = 0;
  uint64_t small = 0;
  const bool fits = v.exponent <= 0 ? true : v.exponent <= 63 - k_mantissa_bits;
  if (fits) {
    small = v.exponent <= -64 ? 0 : v.exponent <= 0 ? v.mantissa >> -v.exponent
                                                    : v.mantissa << v.exponent;
    if (small == 0) return;
    char text[20];
    int n = 0;
    for (; small != 0; small /= 10) text[n++] = static_cast<char>('0' + small % 10);
    for (int i = 0; i < n; ++i) out.d[i] = text[n - 1 - i];
    out.count = n;
    return;
  }
  // Past 64 bits: nine digits a division, least significant first, into
  // the far end of the buffer, then moved to its start.
  big b;
  set_shifted(b, v.mantissa, v.exponent);
  int at = k_digits_cap;
  while (b.used > 0) {
    at -= k_chunk_digits;
    put_chunk(out.d + at, divide(b, k_chunk));
  }
  while (out.d[at] == '0') ++at;
  out.count = k_digits_cap - at;
  memmove(out.d, out.d + at, static_cast<size_t>(out.count));
}

// The fraction of m * 2^e (e < 0), as limbs whose top one ends at the
// binary point: multiplying by 10^9 then carries out the next nine digits.
inline void set_fraction(big &b, const binary &v) {
  const int bits = -v.exponent;
  const int limbs = (bits + k_limb_bits - 1) / k_limb_bits;
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  set_shifted(b, v.mantissa & mask, limbs * k_limb_bits - bits);
  for (int i = b.used; i < limbs; ++i) b.limb[i] = 0;
  b.used = limbs;
}

// How many significant digits a conversion wants: a count of them (%e, %g),
// or every digit down to a place after the point (%f).
struct want {
  bool fixed;
  int count;  // significant digits, or places after the point
};

inline int limit_of(const want &w, int exp10) {
  return w.fixed ? exp10 + w.count : w.count;
}

// The first digits of the finite value v, exact: as many as w asks for (or
// all of them when there are fewer), with sticky telling whether any
// nonzero digit follows.
inline void to_digits(const binary &v, const want &w, digits &out) {
  out.sticky = false;
  integer_digits(v, out);
  out.exp10 = out.count;
  big fraction;
  fraction.used = 0;
  if (v.exponent < 0) set_fraction(fraction, v);
  if (out.count > 0) {
    const int limit = limit_of(w, out.exp10);
    if (out.count >= limit) {
      keep_at_most(out, limit);
      if (!is_zero(fraction)) out.sticky = true;
      return;
    }
  }
  // The fraction's digits, nine at a time, the leading zeros of a value
  // below 1 counted in exp10 rather than kept.
  while (!is_zero(fraction)) {
    const uint32_t chunk = multiply_add(fraction, k_chunk);
    if (out.count == 0) {
      if (chunk == 0) {
        out.exp10 -= k_chunk_digits;
        if (limit_of(w, out.exp10) <= 0) break;
        continue;
      }
      char text[k_chunk_digits];
      put_chunk(text, chunk);
      int lead = 0;
      while (text[lead] == '0') ++lead;
      out.exp10 -= lead;
      out.count = k_chunk_digits - lead;
      memcpy(out.d, text + lead, static_cast<size_t>(out.count));
    } else {
      put_chunk(out.d + out.count, chunk);
      out.count += k_chunk_digits;
    }
    if (out.count >= limit_of(w, out.exp10)) break;
  }
  keep_at_most(out, limit_of(w, out.exp10));
  if (!is_zero(fraction)) out.sticky = true;
}

// The digit at place i of the kept digits, '0' past either end.
inline char digit_at(const digits &x, int i) {
  return i >= 0 && i < x.count ? x.d[i] : '0';
}

// Rounds to keep significant digits, half to even on the exact value;
// trailing zeros are dropped from the count. A carry out of the first
// digit makes "1" one place higher; rounding away every digit leaves 0.
inline void round_to(digits &x, int keep) {
  if (keep < x.count || x.sticky) {
    const char next = digit_at(x, keep);
    bool rest = x.sticky;
    for (int i = keep + 1; i < x.count && !rest; ++i) rest = x.d[i] != '0';
    const bool odd = keep > 0 && ((digit_at(x, keep - 1) - '0') & 1) != 0;
    const bool up = keep >= 0 && (next > '5' || (next == '5' && (rest || odd)));
    x.sticky = false;
    x.count = keep < 0 ? 0 : keep < x.count ? keep : x.count;
    if (up) {
      int i = keep - 1;
      while (i >= 0 && x.d[i] == '9') --i;
      if (i >= 0) {
        ++x.d[i];
        x.count = i + 1;
      } else {
        x.d[0] = '1';
        x.count = 1;
        ++x.exp10;
      }
    }
  }
  while (x.count > 0 && x.d[x.count - 1] == '0') --x.count;
  if (x.count == 0) x.exp10 = 0;  // zero has no place of its own
}


}  // namespace vorn::text::decimal

#endif  // VORN_LOG_DECIMAL_H
