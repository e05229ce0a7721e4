/*
 * Splits a log line at its fixed prefix and parses the handler's marker, fault and module messages
 * using small cursor helpers. Each take_* helper checks the front of a string_view and removes
 * what it matched only when it succeeds, so a failed chain simply makes the caller return false.
 * parse_log_line returns views into the given text, which stay valid only while that text lives.
 * log_time_seconds reads a prefix's time as local time through mktime.
 */
#include "log_line.h"

#include <limits.h>

#include "vorn_log_line_format.h"

namespace vorn::crash {

namespace {

namespace format = vorn::line_format;

constexpr std::string_view k_marker_head = format::k_marker_head;
constexpr std::string_view k_marker_tail = format::k_marker_tail;
constexpr std::string_view k_no_build_id = format::k_no_build_id;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes exactly n digits.
bool take_digits(std::string_view &s, size_t n, int &value) {
  // Too short a view fails before any digit is read; for "2024-01" with n 4, value becomes 2024
  // and "-01" is left.
  if (s.size() < n) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!is_digit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view &s, std::string_view what) {
  if (s.substr(0, what.size()) != what) return false;
  s.remove_prefix(what.size());
  return true;
}

// A decimal id as "%ld" writes it; at most 18 digits, so it cannot overflow.
bool take_id(std::string_view &s, long &value) {
  const bool negative = take(s, "-");
  size_t n = 0;
  long v = 0;
  while (n < s.size() && is_digit(s[n])) {
    // n is 18 here only when an 18-digit id is followed by a 19th digit, which fails instead of
    // overflowing.
    if (n == 18) return false;
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  value = negative ? -v : v;
  return true;
}

// "YYYY-MM-DD hh:mm:ss"; the year has four digits until the year 10000.
bool take_time(std::string_view &s) {
  int v = 0;
  // Only the shape is checked and the values are thrown away; log_time_seconds checks the ranges.
  return take_digits(s, 4, v) && take(s, "-") && take_digits(s, 2, v) && take(s, "-") &&
         take_digits(s, 2, v) && take(s, " ") && take_digits(s, 2, v) && take(s, ":") &&
         take_digits(s, 2, v) && take(s, ":") && take_digits(s, 2, v);
}

bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// "0x" and lower-case hex without leading zeros, as the handler writes it.
bool take_hex(std::string_view &s, uint64_t &value) {
  if (!take(s, "0x")) return false;
  size_t n = 0;
  value = 0;
  while (n < s.size() && is_lower_hex(s[n])) {
    // Sixteen hex digits fill 64 bits, so a 17th fails.
    if (n == 16) return false;
    value = value << 4 | static_cast<uint64_t>(is_digit(s[n]) ? s[n] - '0' : s[n] - 'a' + 10);
    ++n;
  }
  // "0x" alone fails and so does a leading zero: "0x0" passes, "0x05" fails.
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  s.remove_prefix(n);
  return true;
}

// " (CAUSE)": any text without parentheses.
bool take_cause(std::string_view &s, std::string &cause) {
  if (!take(s, " (")) return false;
  const size_t close = s.find(')');
  // The first ')' closes the cause, so an empty "()" fails, and "(a (b))" fails on its inner '('.
  if (close == std::string_view::npos || close == 0) return false;
  const std::string_view text = s.substr(0, close);
  if (text.find('(') != std::string_view::npos) return false;
  cause = std::string(text);
  s.remove_prefix(close + 1);
  return true;
}

}  // namespace

bool parse_fault(std::string_view message, fault_info &out) {
  std::string_view s = message;
  if (!take(s, format::k_fault_head)) return false;
  fault_info f;
  // f reaches out only after the whole line parses, so out is unchanged on any failure.
  f.text = std::string(s);
  size_t name = 0;
  while (name < s.size() && s[name] >= 'A' && s[name] <= 'Z') ++name;
  // "SIG" needs at least one more capital: "SIG" alone fails, while "SIGSEGV" gives a name of 7.
  if (name <= 3 || s.substr(0, 3) != "SIG") return false;
  f.signal = std::string(s.substr(0, name));
  s.remove_prefix(name);
  // Each access word is tried on a copy, so a line without an address clause goes on from the
  // signal's end; a clause whose address is bad fails the whole line.
  for (const std::string_view access : {"reading", "writing", "executing"}) {
    std::string_view rest = s;
    if (take(rest, " ") && take(rest, access) && take(rest, " address ")) {
      if (!take_hex(rest, f.address)) return false;
      f.access = std::string(access);
      f.has_address = true;
      s = rest;
      break;
    }
  }
  // Any text left after the instruction address fails the line.
  if (!take_cause(s, f.cause) || !take(s, " at instruction ") || !take_hex(s, f.instruction) ||
      !s.empty()) {
    return false;
  }
  out = std::move(f);
  return true;
}

bool parse_module_line(std::string_view message, std::string &module, std::string &build_id) {
  std::string_view s = message;
  if (!take(s, format::k_module_head)) return false;
  constexpr std::string_view k_build_id = format::k_build_id_head;
  // The last occurrence is taken, so a path that holds the same text still splits at the id; at 0
  // means an empty path.
  const size_t at = s.rfind(k_build_id);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view id = s.substr(at + k_build_id.size());
  if (id != k_no_build_id) {
    // A build-id is whole bytes: a non-empty, even count of lower-case hex digits.
    if (id.empty() || id.size() % 2 != 0) return false;
    for (const char c : id) {
      if (!is_lower_hex(c)) return false;
    }
  }
  module = std::string(s.substr(0, at));
  build_id = id == k_no_build_id ? "" : std::string(id);
  return true;
}

bool parse_log_line(std::string_view text, log_line &out) {
  std::string_view s = text;
  if (!take_time(s)) return false;
  out.time = text.substr(0, text.size() - s.size());
  if (!take(s, format::k_pid_head) || !take_id(s, out.pid)) return false;
  if (!take(s, format::k_tid_head) || !take_id(s, out.tid)) return false;
  if (!take(s, format::k_level_head)) return false;
  constexpr std::string_view k_level_tail = format::k_level_tail;
  const size_t close = s.find(k_level_tail);
  // The level must have 1 to 16 characters before the tail.
  if (close == std::string_view::npos || close == 0 || close > 16) return false;
  out.level = s.substr(0, close);
  out.message = s.substr(close + k_level_tail.size());
  return true;
}

bool parse_marker(std::string_view message, int &signal) {
  std::string_view s = message;
  if (!take(s, k_marker_head)) return false;
  if (s.size() < k_marker_tail.size()) return false;
  std::string_view number = s.substr(0, s.size() - k_marker_tail.size());
  // The tail must end the message exactly; the number is what lies between head and tail.
  if (s.substr(number.size()) != k_marker_tail) return false;
  // As "%d" writes an int: no sign but '-', no leading zero, within range.
  const bool negative = take(number, "-");
  // With at most 10 digits, v cannot overflow long long before the range check; "007" fails.
  if (number.empty() || number.size() > 10 || (number[0] == '0' && number.size() > 1)) {
    return false;
  }
  long long v = 0;
  for (char c : number) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  // "2147483648" has 10 digits but is above INT_MAX, so it fails; "-0" fails too.
  if (v < INT_MIN || v > INT_MAX || (negative && v == 0)) return false;
  signal = static_cast<int>(v);
  return true;
}

time_t log_time_seconds(std::string_view time) {
  std::string_view s = time;
  struct tm tm = {};
  int year = 0, month = 0;
  // Unlike take_time, nothing may follow the time.
  if (!take_digits(s, 4, year) || !take(s, "-") || !take_digits(s, 2, month) || !take(s, "-") ||
      !take_digits(s, 2, tm.tm_mday) || !take(s, " ") || !take_digits(s, 2, tm.tm_hour) ||
      !take(s, ":") || !take_digits(s, 2, tm.tm_min) || !take(s, ":") ||
      !take_digits(s, 2, tm.tm_sec) || !s.empty()) {
    return -1;
  }
  // A second of 60 allows a leap second; the day is not checked against the month, so mktime turns
  // 2023-02-31 into 2023-03-03.
  if (month < 1 || month > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return -1;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // -1 lets mktime work out daylight saving from the local zone's rules.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace vorn::crash
