// Text building blocks of a log line that need neither the allocator, nor
// stdio, nor the time-zone lock: the normal write path and its handler-safe
// twin share them, so both produce the same bytes.
#ifndef VORN_LOG_TEXT_H
#define VORN_LOG_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "vorn_log_line_format.h"

namespace vorn::text {

// Longest decimal rendering of a 64-bit value, sign included.
constexpr size_t k_int_digits = 20;

// Writes v like printf("%0*ld", width, v): zero-padded to width characters,
// the sign counting toward the width. Returns the end of what it wrote.
inline char *put_int(char *out, long v, int width) {
  char digits[k_int_digits];
  unsigned long mag = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (v < 0) {
    *out++ = '-';
    --width;
  }
  for (int pad = width - n; pad > 0; --pad) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Hex digits as the lines spell addresses, offsets and build-ids: lowercase.
constexpr char k_hex_digits[] = "0123456789abcdef";

// Writes v in hex without "0x" or leading zeros ("0" for 0). Returns the
// end of what it wrote, at most 16 characters on.
inline char *put_hex_digits(char *out, uint64_t v) {
  char digits[16];
  size_t n = 0;
  do {
    digits[n++] = k_hex_digits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

inline char *put_text(char *out, const char *s, size_t len) {
  memcpy(out, s, len);
  return out + len;
}

// "0x" and the hex digits: an address as the lines spell it.
inline char *put_hex(char *out, uint64_t v) {
  return put_hex_digits(put_text(out, "0x", 2), v);
}

inline char *put_text(char *out, const char *s) {
  return put_text(out, s, strlen(s));
}

// The fields of a broken-down time that a line shows.
struct civil_time {
  long year;
  int month, day, hour, minute, second;
};

// Breaks seconds since the epoch (already shifted to local time) into the
// calendar, by arithmetic alone: days to civil date in the proleptic
// Gregorian calendar, valid for any 64-bit day count that fits a year in long.
inline civil_time civil_from_seconds(int64_t t) {
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return civil_time{static_cast<long>(y),
                    m,
                    d,
                    static_cast<int>(secs / 3600),
                    static_cast<int>(secs % 3600 / 60),
                    static_cast<int>(secs % 60)};
}

inline civil_time civil_from_tm(const struct tm &tm) {
  return civil_time{static_cast<long>(tm.tm_year) + 1900,
                    tm.tm_mon + 1,
                    tm.tm_mday,
                    tm.tm_hour,
                    tm.tm_min,
                    tm.tm_sec};
}

// The part of the prefix that stays the same for one thread within one
// second: "%04d-%02d-%02d %02d:%02d:%02d [pid:%ld][tid:%ld][".
constexpr size_t k_stamp_cap = 96;

inline size_t format_stamp(char *out, const civil_time &c, long pid, long tid) {
  char *p = out;
  p = put_int(p, c.year, 4);
  *p++ = '-';
  p = put_int(p, c.month, 2);
  *p++ = '-';
  p = put_int(p, c.day, 2);
  *p++ = ' ';
  p = put_int(p, c.hour, 2);
  *p++ = ':';
  p = put_int(p, c.minute, 2);
  *p++ = ':';
  p = put_int(p, c.second, 2);
  p = put_text(p, line_format::k_pid_head);
  p = put_int(p, pid, 1);
  p = put_text(p, line_format::k_tid_head);
  p = put_int(p, tid, 1);
  p = put_text(p, line_format::k_level_head);
  return static_cast<size_t>(p - out);
}

static_assert(k_stamp_cap >= 5 * 3 + k_int_digits + 2 + (sizeof(line_format::k_pid_head) - 1) + (sizeof(line_format::k_tid_head) - 1) +
                                  sizeof(line_format::k_level_head) + 2 * k_int_digits,
              "the stamp buffer holds the widest stamp");

}  // namespace vorn::text

#endif  // VORN_LOG_TEXT_H
