// The message of a log line, formatted without stdio for the conversions
// callers use: integers, strings, characters, pointers and floating point,
// with the flags, width and precision that make sense for them. The bytes
// and the returned length are those vsnprintf gives for the same arguments.
// The whole format is read before anything is written: a format holding a
// conversion this unit does not write itself goes to vsnprintf whole, and
// no byte of it is formatted twice.
#ifndef VORN_LOG_FORMAT_H
#define VORN_LOG_FORMAT_H

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vorn_log_decimal.h"

namespace vorn::text {

namespace formatting {

// Widths and precisions above this go to vsnprintf: no message needs them,
// and near INT_MAX the count overflows in ways only the C library defines.
constexpr int k_max_field = 4096;

enum class arg_size : unsigned char { none, hh, h, l, ll, j, z, t };

// One conversion as the format spells it.
struct conversion {
  bool left = false;   // '-'
  bool zero = false;   // '0'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool width_star = false;      // the width is the next argument
  bool precision_star = false;  // so is the precision, after the width
  bool bare = false;  // "%d", "%s", "%lu" and their like: no flag, width or precision
  arg_size size = arg_size::none;
  char kind = 0;  // 0 ends the format
  int width = 0;
  int precision = -1;  // -1 when none is given
};

// The caller's arguments; a struct so that helpers can share one list.
struct arg_list {
  va_list ap;
};

// Copies n bytes, given as two words of sizeof(Word) bytes from each end;
// for sizeof(Word) <= n <= 2 * sizeof(Word) they overlap or meet.
template <typename Word>
inline void copy_ends(char *to, const char *from, size_t n) {
  Word head, tail;
  memcpy(&head, from, sizeof head);
  memcpy(&tail, from + n - sizeof tail, sizeof tail);
  memcpy(to, &head, sizeof head);
  memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// The text between two conversions and most string arguments are a few
// bytes long: copied as words, without the call to memcpy that would
// otherwise cost as much as the copy for every one of them.
inline void copy_bytes(char *to, const char *from, size_t n) {
  if (n >= 8 && n <= 16) return copy_ends<uint64_t>(to, from, n);
  if (n >= 4 && n < 8) return copy_ends<uint32_t>(to, from, n);
  memcpy(to, from, n);
}

// Keeps what vsnprintf keeps of the output, its first cap - 1 bytes, and
// counts the whole of it.
class sink {
 public:
  sink(char *out, size_t cap) : out_(out), room_(cap > 0 ? cap - 1 : 0) {}

  void put(const char *s, size_t n) {
    if (n != 0 && len_ < room_) copy_bytes(out_ + len_, s, n < room_ - len_ ? n : room_ - len_);
    len_ += n;
  }
  void put(char c) {
    if (len_ < room_) out_[len_] = c;
    ++len_;
  }
  void fill(char c, size_t n) {
    if (n != 0 && len_ < room_) memset(out_ + len_, c, n < room_ - len_ ? n : room_ - len_);
    len_ += n;
  }
  // Where n more bytes go when all of them fit, counted as written; null
  // when they would be cut.
  char *claim(size_t n) {
    if (len_ > room_ || room_ - len_ < n) return nullptr;
    char *at = out_ + len_;
    len_ += n;
    return at;
  }
  // Terminates what was kept; only for a cap of at least 1.
  void finish() { out_[len_ < room_ ? len_ : room_] = '\0'; }
  size_t length() const { return len_; }

 private:
  char *out_;
  size_t room_;
  size_t len_ = 0;
};

// Sets the flag that ch names; false when ch names none.
inline bool read_flag(char ch, conversion &c) {
  bool *const flag = ch == '-'   ? &c.left
                     : ch == '0' ? &c.zero
                     : ch == '+' ? &c.plus
                     : ch == ' ' ? &c.space
                     : ch == '#' ? &c.alt
                                 : nullptr;
  if (flag == nullptr) return false;
  *flag = true;
  return true;
}

// Decimal digits of a width or precision; false past k_max_field.
inline bool read_field(const char *&p, int &out) {
  int v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > k_max_field) return false;
  }
  out = v;
  return true;
}

inline bool read_width(const char *&p, conversion &c) {
  if (*p != '*') return read_field(p, c.width);
  ++p;
  c.width_star = true;
  return true;
}

inline bool read_precision(const char *&p, conversion &c) {
  if (*p != '.') return true;
  ++p;
  if (*p != '*') return read_field(p, c.precision);  // "." alone is precision 0
  ++p;
  c.precision_star = true;
  return true;
}

inline const char *read_size(const char *p, arg_size &size) {
  const bool doubled = p[0] != '\0' && p[1] == p[0];
  switch (*p) {
    case 'h':
      size = doubled ? arg_size::hh : arg_size::h;
      return p + 1 + doubled;
    case 'l':
      size = doubled ? arg_size::ll : arg_size::l;
      return p + 1 + doubled;
    case 'j':
      size = arg_size::j;
      return p + 1;
    case 'z':
      size = arg_size::z;
      return p + 1;
    case 't':
      size = arg_size::t;
      return p + 1;
    default:
      return p;
  }
}

// Reads the conversion that follows a '%' from the format alone; returns
// what follows it, or null when the rest of the format cannot be read here
// (a positional argument, say).
inline const char *read_conversion(const char *p, conversion &c) {
  while (read_flag(*p, c)) ++p;
  if (!read_width(p, c) || !read_precision(p, c)) return nullptr;
  p = read_size(p, c.size);
  c.kind = *p;
  if (c.kind == '\0') return nullptr;
  if (c.left) c.zero = false;
  return p + 1;
}

// The width and precision a conversion takes from the arguments, read when
// its turn comes. False past k_max_field, which only the value shows: the
// one case in which the message goes to vsnprintf after formatting began.
inline bool read_stars(conversion &c, arg_list &args) {
  if (c.width_star) {
    const int w = va_arg(args.ap, int);
    if (w < -k_max_field || w > k_max_field) return false;
    if (w < 0) c.left = true;  // a negative width read from the arguments means '-'
    c.width = w < 0 ? -w : w;
    if (c.left) c.zero = false;
  }
  if (c.precision_star) {
    const int v = va_arg(args.ap, int);
    if (v > k_max_field) return false;
    c.precision = v < 0 ? -1 : v;  // a negative one read from the arguments means none
  }
  return true;
}

static_assert(sizeof(size_t) == sizeof(long) && sizeof(ptrdiff_t) == sizeof(long) &&
                  sizeof(intmax_t) == sizeof(long long),
              "the integer sizes of the x86-64 ABI");

// The argument of a signed conversion, narrowed to the size the format says.
inline long long read_signed(arg_list &args, arg_size size) {
  switch (size) {
    case arg_size::hh:
      return static_cast<signed char>(va_arg(args.ap, int));
    case arg_size::h:
      return static_cast<short>(va_arg(args.ap, int));
    case arg_size::none:
      return va_arg(args.ap, int);
    case arg_size::l:
    case arg_size::z:
    case arg_size::t:
      return va_arg(args.ap, long);
    case arg_size::ll:
    case arg_size::j:
      return va_arg(args.ap, long long);
  }
  return 0;
}

inline unsigned long long read_unsigned(arg_list &args, arg_size size) {
  switch (size) {
    case arg_size::hh:
      return static_cast<unsigned char>(va_arg(args.ap, unsigned));
    case arg_size::h:
      return static_cast<unsigned short>(va_arg(args.ap, unsigned));
    case arg_size::none:
      return va_arg(args.ap, unsigned);
    case arg_size::l:
    case arg_size::z:
    case arg_size::t:
      return va_arg(args.ap, unsigned long);
    case arg_size::ll:
    case arg_size::j:
      return va_arg(args.ap, unsigned long long);
  }
  return 0;
}

// "00" to "99": decimal digits two at a time, for half the divisions.
struct digit_pairs {
  char text[200];
  constexpr digit_pairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
inline constexpr digit_pairs k_digit_pairs;

// Two decimal digits of v < 100, or four of v < 10000, written at p.
inline void put_two_digits(char *p, uint32_t v) {
  memcpy(p, &k_digit_pairs.text[2 * v], 2);
}
inline void put_four_digits(char *p, uint32_t v) {
  const uint32_t high = v / 100;
  put_two_digits(p, high);
  put_two_digits(p + 2, v - 100 * high);
}

// Writes the decimal digits of v so that they end at end; returns where
// they start. Four digits a step, so that an eight-digit value waits on two
// divisions in a row rather than four: the two within a step do not wait
// for the next step's.
template <typename Unsigned>
inline char *put_decimal(Unsigned v, char *end) {
  char *p = end;
  for (; v >= 10000; v /= 10000) {
    p -= 4;
    put_four_digits(p, static_cast<uint32_t>(v % 10000));
  }
  uint32_t head = static_cast<uint32_t>(v);
  if (head >= 100) {
    p -= 2;
    put_two_digits(p, head % 100);
    head /= 100;
  }
  if (head >= 10) {
    p -= 2;
    put_two_digits(p, head);
  } else {
    *--p = static_cast<char>('0' + head);
  }
  return p;
}

// The decimal digits of v ending at end, as put_decimal writes them; a
// value that fits 32 bits is divided as one, the cheaper instruction.
inline char *put_decimal_digits(unsigned long long v, char *end) {
  return v <= UINT32_MAX ? put_decimal(static_cast<uint32_t>(v), end) : put_decimal(v, end);
}

// Writes the digits of v in the base of the conversion letter so that they
// end at end; returns where they start.
inline char *put_digits(unsigned long long v, char kind, char *end) {
  char *p = end;
  if (kind == 'o') {
    do *--p = static_cast<char>('0' + (v & 7));
    while ((v >>= 3) != 0);
  } else if (kind == 'x' || kind == 'X') {
    const char *digits = kind == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    do *--p = digits[v & 15];
    while ((v >>= 4) != 0);
  } else {
    p = put_decimal_digits(v, end);
  }
  return p;
}

inline size_t decimal_length(unsigned long long v) {
  size_t n = 1;
  for (;; v /= 10000, n += 4) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
  }
}

// Pads a field of len bytes, written by body, to the conversion's width.
template <typename Body>
inline void put_padded(sink &out, const conversion &c, size_t len, Body body) {
  const size_t width = static_cast<size_t>(c.width);
  const size_t pad = width > len ? width - len : 0;
  if (!c.left) out.fill(' ', pad);
  body();
  if (c.left) out.fill(' ', pad);
}

// A number's sign and digits through a buffer of their own, of which the
// output keeps what fits.
inline void put_through_buffer(sink &out, char kind, unsigned long long magnitude, char sign) {
  char buf[24];  // 22 octal digits of a 64-bit value, or a sign and 20 decimal ones
  char *const end = buf + sizeof buf;
  char *first = put_digits(magnitude, kind, end);
  if (sign != 0) *--first = sign;
  out.put(first, static_cast<size_t>(end - first));
}

// A decimal number's sign and digits, straight into the output when they
// fit there whole, as a bare "%d" or "%u" and most others are written.
inline void put_decimal_value(sink &out, unsigned long long magnitude, char sign) {
  const size_t len = (sign != 0) + decimal_length(magnitude);
  char *const at = out.claim(len);
  if (at == nullptr) return put_through_buffer(out, 'd', magnitude, sign);
  put_decimal_digits(magnitude, at + len);
  if (sign != 0) *at = sign;
}

// A number with neither width, precision nor '#', as most are.
inline void put_plain_number(sink &out, char kind, unsigned long long magnitude, char sign) {
  if (kind != 'o' && kind != 'x' && kind != 'X') return put_decimal_value(out, magnitude, sign);
  put_through_buffer(out, kind, magnitude, sign);
}

// An integer: sign, "0x" prefix, zeros up to the precision, digits; zeros
// up to the width instead of spaces when '0' is given without a precision.
inline void put_number(sink &out, const conversion &c, unsigned long long magnitude, char sign) {
  if (c.width == 0 && c.precision < 0 && !c.alt)
    return put_plain_number(out, c.kind, magnitude, sign);
  char buf[24];
  char *const end = buf + sizeof buf;
  const char *first = c.precision == 0 && magnitude == 0 ? end : put_digits(magnitude, c.kind, end);
  const size_t digits = static_cast<size_t>(end - first);
  const size_t precision = c.precision < 0 ? 0 : static_cast<size_t>(c.precision);
  size_t zeros = precision > digits ? precision - digits : 0;
  // '#' with 'o' makes the first digit a zero, raising the precision only as far as that needs.
  if (c.alt && c.kind == 'o' && zeros == 0 && (digits == 0 || *first != '0')) zeros = 1;
  const bool hex_prefix = c.alt && (c.kind == 'x' || c.kind == 'X') && magnitude != 0;
  size_t len = (sign != 0) + (hex_prefix ? 2 : 0) + zeros + digits;
  const size_t width = static_cast<size_t>(c.width);
  if (c.zero && c.precision < 0 && width > len) {
    zeros += width - len;
    len = width;
  }
  put_padded(out, c, len, [&] {
    if (sign != 0) out.put(sign);
    if (hex_prefix) out.put(c.kind == 'x' ? "0x" : "0X", 2);
    out.fill('0', zeros);
    out.put(first, digits);
  });
}

inline void put_string(sink &out, const conversion &c, const char *s) {
  // A null string prints as "(null)", or as nothing when the precision cuts that short.
  if (s == nullptr) s = c.precision < 0 || c.precision >= 6 ? "(null)" : "";
  const size_t len = c.precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(c.precision));
  put_padded(out, c, len, [&] { out.put(s, len); });
}

inline unsigned long long magnitude_of(long long v) {
  return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

inline void put_signed_value(sink &out, long long v) {
  put_decimal_value(out, magnitude_of(v), v < 0 ? '-' : 0);
}

inline void put_signed(sink &out, const conversion &c, arg_list &args) {
  const long long v = read_signed(args, c.size);
  const unsigned long long magnitude = magnitude_of(v);
  const char sign = v < 0 ? '-' : c.plus ? '+' : c.space ? ' ' : 0;
  put_number(out, c, magnitude, sign);
}

inline void put_unsigned(sink &out, const conversion &c, arg_list &args) {
  put_number(out, c, read_unsigned(args, c.size), 0);  // '+' and ' ' apply to signed values only
}

inline void put_char(sink &out, const conversion &c, arg_list &args) {
  const char ch = static_cast<char>(va_arg(args.ap, int));
  put_padded(out, c, 1, [&] { out.put(ch); });
}

// "(nil)" for a null pointer, otherwise the address as "%#lx" would show it.
inline void put_pointer(sink &out, conversion c, arg_list &args) {
  const void *p = va_arg(args.ap, void *);
  if (p == nullptr) {
    put_padded(out, c, 5, [&] { out.put("(nil)", 5); });
    return;
  }
  c.kind = 'x';
  c.alt = true;
  put_number(out, c, reinterpret_cast<uintptr_t>(p), 0);
}

// ---------------------------------------------------------------------------
// Floating point: %f %e %g and their capitals.

// A field whose sign, when it has one, stands before the zeros that '0'
// pads with: spaces, sign, zeros, body, spaces. len counts the body only.
template <typename Body>
inline void put_signed_field(sink &out, const conversion &c, char sign, size_t len, bool zeros,
                             Body body) {
  len += sign != 0;
  const size_t width = static_cast<size_t>(c.width);
  const size_t pad = width > len ? width - len : 0;
  const bool zero_pad = zeros && c.zero;
  if (!c.left && !zero_pad) out.fill(' ', pad);
  if (sign != 0) out.put(sign);
  if (zero_pad) out.fill('0', pad);
  body();
  if (c.left) out.fill(' ', pad);
}

inline bool is_upper(char kind) {
  return kind == 'F' || kind == 'E' || kind == 'G';
}

// "inf" and "nan" (their capitals for %F %E %G), padded with spaces only.
inline void put_not_finite(sink &out, const conversion &c, char sign, decimal::kind k) {
  const bool upper = is_upper(c.kind);
  const char *text = k == decimal::kind::infinite ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
  put_signed_field(out, c, sign, 3, false, [&] { out.put(text, 3); });
}

// 10^0 to 10^19: every power of ten below 2^64.
struct powers_of_ten {
  uint64_t value[20];
  constexpr powers_of_ten() : value() {
    uint64_t p = 1;
    for (int i = 0; i < 20; ++i, p *= 10) value[i] = p;
  }
};
inline constexpr powers_of_ten k_powers_of_ten;
constexpr int k_fast_precision = 19;

// The digits of the places [from, to) of x, the place of its first digit
// being 0: zeros before the first digit and after the last.
inline void put_places(sink &out, const decimal::digits &x, int from, int to) {
  if (from >= to) return;
  const int lead_end = to < 0 ? to : 0;
  if (from < lead_end) {
    out.fill('0', static_cast<size_t>(lead_end - from));
    from = lead_end;
  }
  const int digits_end = to < x.count ? to : x.count;
  if (from < digits_end) {
    out.put(x.d + from, static_cast<size_t>(digits_end - from));
    from = digits_end;
  }
  if (from < to) out.fill('0', static_cast<size_t>(to - from));
}

// %f of digits already rounded at the precision's place; trailing zeros
// of the fraction dropped when trim is set (%g without '#').
inline void put_fixed_digits(sink &out, const conversion &c, char sign, const decimal::digits &x,
                             int precision, bool trim) {
  int places = precision;
  if (trim) {
    const int significant = x.count - x.exp10;
    places = significant < places ? (significant > 0 ? significant : 0) : places;
  }
  const bool point = places > 0 || c.alt;
  const int whole = x.exp10 > 0 ? x.exp10 : 1;
  const size_t len = static_cast<size_t>(whole) + point + static_cast<size_t>(places);
  put_signed_field(out, c, sign, len, true, [&] {
    if (x.exp10 > 0)
      put_places(out, x, 0, x.exp10);
    else
      out.put('0');
    if (point) out.put('.');
    put_places(out, x, x.exp10, x.exp10 + places);
  });
}

// %e of digits already rounded to precision + 1 significant ones.
inline void put_exponent_digits(sink &out, const conversion &c, char sign,
                                const decimal::digits &x, int precision, bool trim) {
  int places = precision;
  if (trim) places = x.count - 1 < places ? (x.count > 1 ? x.count - 1 : 0) : places;
  const bool point = places > 0 || c.alt;
  const int exponent = x.count == 0 ? 0 : x.exp10 - 1;
  const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  char tail[8];  // "e+308" at most
  size_t tail_len = 0;
  tail[tail_len++] = is_upper(c.kind) ? 'E' : 'e';
  tail[tail_len++] = exponent < 0 ? '-' : '+';
  if (magnitude >= 100) tail[tail_len++] = static_cast<char>('0' + magnitude / 100);
  tail[tail_len++] = static_cast<char>('0' + magnitude / 10 % 10);
  tail[tail_len++] = static_cast<char>('0' + magnitude % 10);
  const size_t len = 1 + point + static_cast<size_t>(places) + tail_len;
  put_signed_field(out, c, sign, len, true, [&] {
    out.put(decimal::digit_at(x, 0));
    if (point) out.put('.');
    put_places(out, x, 1, 1 + places);
    out.put(tail, tail_len);
  });
}

// %f when the value times 10^precision, rounded, fits 64 bits and the
// precision is at most 19: one 128-bit product, its rounding read off the
// bits shifted out. False when the exact conversion must do it.
inline bool put_fixed_fast(sink &out, const conversion &c, char sign, const decimal::binary &v,
                           int precision) {
  if (precision > k_fast_precision) return false;
  const uint64_t scale = k_powers_of_ten.value[precision];
  uint64_t whole;
  uint64_t fraction;
  if (v.exponent >= 0) {
    if (v.exponent > 63 - decimal::k_mantissa_bits) return false;
    whole = v.mantissa << v.exponent;
    fraction = 0;
  } else {
    const int shift = -v.exponent;
    const unsigned __int128 product = static_cast<unsigned __int128>(v.mantissa) * scale;
    unsigned __int128 scaled = 0;  // below 2^117: nothing is left of it past 127 places
    if (shift < 128) {
      scaled = product >> shift;
      const unsigned __int128 rest = product - (scaled << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
    }
    if ((scaled >> 64) != 0) return false;
    const uint64_t q = static_cast<uint64_t>(scaled);
    whole = q / scale;
    fraction = q - whole * scale;
  }
  const bool point = precision > 0 || c.alt;
  char buf[48];  // 20 whole digits, a point and 19 places
  char *const end = buf + sizeof buf;
  char *first = end;
  if (precision > 0) {
    first = put_decimal_digits(fraction, end);
    const size_t places = static_cast<size_t>(precision);
    while (static_cast<size_t>(end - first) < places) *--first = '0';
  }
  if (point) *--first = '.';
  first = put_decimal_digits(whole, first);
  const size_t len = static_cast<size_t>(end - first);
  put_signed_field(out, c, sign, len, true, [&] { out.put(first, len); });
  return true;
}

// Any finite value at any precision, through its exact decimal digits.
// Apart from the fast path: the digits take 800 bytes of stack.
[[gnu::noinline]] inline void put_float_exact(sink &out, const conversion &c, char sign,
                                              const decimal::binary &v, int precision) {
  decimal::digits x;
  const char kind = static_cast<char>(c.kind | 0x20);  // the letter in lower case
  if (kind == 'f') {
    decimal::to_digits(v, decimal::want{true, precision + 1}, x);
    decimal::round_to(x, x.exp10 + precision);
    put_fixed_digits(out, c, sign, x, precision, false);
    return;
  }
  if (kind == 'e') {
    decimal::to_digits(v, decimal::want{false, precision + 2}, x);
    decimal::round_to(x, precision + 1);
    put_exponent_digits(out, c, sign, x, precision, false);
    return;
  }
  // %g: the precision counts significant digits, and the exponent the value
  // has once rounded to them chooses between the two styles.
  const int significant = precision == 0 ? 1 : precision;
  decimal::to_digits(v, decimal::want{false, significant + 1}, x);
  const int unrounded = x.count == 0 ? 0 : x.exp10 - 1;
  decimal::round_to(x, significant);
  const int exponent = x.count == 0 ? 0 : x.exp10 - 1;
  if (exponent < significant && exponent >= -4)
    return put_fixed_digits(out, c, sign, x, significant - 1 - exponent, !c.alt);
  // The C library's own turn, kept so that the bytes stay its bytes: with
  // '#', a value that only its rounding carried out of the %f style (999999.5
  // at six digits) is written with no digit after the point, "1.e+06".
  const bool carried = unrounded < significant && unrounded >= -4;
  put_exponent_digits(out, c, sign, x, c.alt && carried ? 0 : significant - 1, !c.alt);
}

inline void put_float(sink &out, const conversion &c, arg_list &args) {
  const double value = va_arg(args.ap, double);
  decimal::binary v;
  const decimal::kind k = decimal::classify(value, v);
  const char sign = v.negative ? '-' : c.plus ? '+' : c.space ? ' ' : 0;
  if (k != decimal::kind::finite) return put_not_finite(out, c, sign, k);
  const int precision = c.precision < 0 ? 6 : c.precision;
  if ((c.kind == 'f' || c.kind == 'F') && put_fixed_fast(out, c, sign, v, precision)) return;
  put_float_exact(out, c, sign, v, precision);
}

// ---------------------------------------------------------------------------
// Which conversions this unit writes, decided from the format alone.

// Flags that mean nothing for a text conversion: the C library ignores them,
// but such a format is rare enough to leave to it.
inline bool text_flags_only(const conversion &c) {
  return !c.zero && !c.plus && !c.space && !c.alt && c.size == arg_size::none;
}

// "%%" only: what the C library makes of "%5%" is its own business.
inline bool bare_percent(const conversion &c) {
  return !c.left && !c.zero && !c.plus && !c.space && !c.alt && c.width == 0 && !c.width_star &&
         c.precision < 0 && !c.precision_star && c.size == arg_size::none;
}

inline bool is_float_letter(char kind) {
  return kind != 0 && strchr("fFeEgG", kind) != nullptr;
}

inline bool writes(const conversion &c) {
  // "%lf" is a double too; "%Lf" a long double, read from memory.
  if (is_float_letter(c.kind)) return c.size == arg_size::none || c.size == arg_size::l;
  switch (c.kind) {
    case 'd':
    case 'i':
    case 'u':
      return !c.alt;
    case 'o':
    case 'x':
    case 'X':
      return true;
    case 's':
      return text_flags_only(c);
    case 'c':
    case 'p':
      return text_flags_only(c) && c.precision < 0 && !c.precision_star;
    case '%':
      return bare_percent(c);
    default:
      return false;  // %a, %n, %m, wide characters, ...
  }
}

// Writes one conversion the plan accepted.
inline void put_conversion(sink &out, const conversion &c, arg_list &args) {
  if (is_float_letter(c.kind)) return put_float(out, c, args);
  switch (c.kind) {
    case 'd':
    case 'i':
      return put_signed(out, c, args);
    case 's':
      return put_string(out, c, va_arg(args.ap, const char *));
    case 'c':
      return put_char(out, c, args);
    case 'p':
      return put_pointer(out, c, args);
    case '%':
      return out.put('%');
    default:  // u o x X
      return put_unsigned(out, c, args);
  }
}

// The bare conversions most messages are made of, written without looking
// at flags, width or precision.
inline void put_bare(sink &out, const conversion &c, arg_list &args) {
  const bool is_long = c.size == arg_size::l;
  switch (c.kind) {
    case 'u':
      if (is_long) return put_decimal_value(out, va_arg(args.ap, unsigned long), 0);
      return put_decimal_value(out, va_arg(args.ap, unsigned), 0);
    case 's': {
      const char *s = va_arg(args.ap, const char *);
      if (s == nullptr) s = "(null)";
      return out.put(s, strlen(s));
    }
    default:  // d i
      if (is_long) return put_signed_value(out, va_arg(args.ap, long));
      return put_signed_value(out, va_arg(args.ap, int));
  }
}

// Reads a bare conversion ("%d", "%s", "%lu", ...) or a "%.3f" at p;
// returns what follows it, or null when the conversion is not one of them.
inline const char *read_bare(const char *p, conversion &c) {
  const char *letter = p;
  if (*p == 'l') {
    c.size = arg_size::l;
    ++letter;
  }
  const char k = *letter;
  if (k == 'd' || k == 'i' || k == 'u' || (k == 's' && letter == p)) {
    c.kind = k;
    c.bare = true;
    return letter + 1;
  }
  // "%.3f" and its like, the usual way to log a measure: a precision of one
  // digit and nothing else.
  if (p[0] == '.' && p[1] >= '0' && p[1] <= '9' && p[2] == 'f') {
    c.size = arg_size::none;
    c.precision = p[1] - '0';
    c.kind = 'f';
    return p + 3;
  }
  return nullptr;
}

// The format read once: the text before each conversion and the
// conversion, ended by the text after the last one (kind 0). A format of
// more conversions than this goes to vsnprintf.
constexpr size_t k_max_steps = 32;

struct step {
  const char *text;
  size_t text_len;
  conversion c;
};

// Left uninitialized: each step is written as the format is read, and a
// kilobyte of zeros a message would cost more than its formatting.
union plan {
  step steps[k_max_steps];
  plan() {}
};

// The end of the text before the next conversion.
inline const char *next_percent(const char *p) {
  // Most formats end on a conversion and some put two side by side: then
  // there is no text to look through before the next one.
  return *p == '%' || *p == '\0' ? p : strchrnul(p, '%');
}

// Reads the whole format, whose first '%' (or end) is at percent; false
// when any of it is not written here.
inline bool make_plan(const char *p, const char *percent, plan &out) {
  for (step *s = out.steps;; ++s, percent = next_percent(p)) {
    s->text = p;
    s->text_len = static_cast<size_t>(percent - p);
    if (*percent == '\0') {
      s->c.kind = 0;
      return true;
    }
    if (s == out.steps + k_max_steps - 1) return false;  // the last step only ends the format
    conversion c;
    p = read_bare(percent + 1, c);
    if (p == nullptr) {
      c = conversion{};
      p = read_conversion(percent + 1, c);
      if (p == nullptr || !writes(c)) return false;
    }
    s->c = c;
  }
}

// Writes the message the plan describes; false only when a width or
// precision read from the arguments is past what this unit writes.
inline bool write_plan(sink &out, const plan &pl, arg_list &args) {
  for (const step *s = pl.steps;; ++s) {
    out.put(s->text, s->text_len);
    if (s->c.kind == 0) return true;
    if (s->c.bare) {
      put_bare(out, s->c, args);
      continue;
    }
    conversion c = s->c;
    if (!read_stars(c, args)) return false;
    put_conversion(out, c, args);
  }
}

}  // namespace formatting

using formatting::arg_list;

// What format_common returns for a format only vsnprintf can write.
constexpr int k_needs_vsnprintf = -2;

// Writes what vsnprintf(out, cap, format, ...) writes and returns what it
// returns, the arguments read from args: the full length of the message
// even when cap cut it short. Returns k_needs_vsnprintf when the format
// holds a conversion this unit leaves to the C library, found before
// anything is formatted and any argument read; the caller then hands its
// arguments to vsnprintf. The only later refusals are a width or precision
// from the arguments past k_max_field and a message longer than INT_MAX.
// Allocates nothing.
//
// The list is read in place rather than copied: a copy made right after
// va_start waits for the stores va_start has just made, which costs a
// short message a quarter of its time.
inline int format_common(char *out, size_t cap, const char *format, arg_list &args) {
  formatting::sink sink(out, cap);
  const char *const percent = formatting::next_percent(format);
  if (*percent == '\0') {
    // A message with no conversion, as many are, is its format.
    sink.put(format, static_cast<size_t>(percent - format));
  } else {
    formatting::plan plan;
    if (!formatting::make_plan(format, percent, plan)) return k_needs_vsnprintf;
    if (!formatting::write_plan(sink, plan, args)) return k_needs_vsnprintf;
  }
  if (sink.length() > INT_MAX) return k_needs_vsnprintf;
  if (cap > 0) sink.finish();
  return static_cast<int>(sink.length());
}

// vsnprintf(out, cap, format, ap) itself, for a caller that holds a va_list
// already: format_common on a copy of it, vsnprintf on ap when needed.
inline int format_message(char *out, size_t cap, const char *format, va_list ap) {
  arg_list args;
  va_copy(args.ap, ap);
  const int len = format_common(out, cap, format, args);
  va_end(args.ap);
  return len != k_needs_vsnprintf ? len : vsnprintf(out, cap, format, ap);
}

}  // namespace vorn::text

#endif  // VORN_LOG_FORMAT_H
