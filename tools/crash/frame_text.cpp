#include "frame_text.h"

#include <stdio.h>

namespace vorn::crash {

namespace {

constexpr std::string_view k_cut = "...";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and 1 to 16 hex digits, nothing else.
bool parse_hex(std::string_view s, uint64_t &value) {
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  value = 0;
  for (char c : s.substr(2)) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// "symbol+0xOFF" or "+0xOFF", the sign '+' or '-'.
bool parse_symbol_offset(std::string_view inner, logged_frame &f) {
  const size_t sign = inner.find_last_of("+-");
  if (sign == std::string_view::npos) return false;
  uint64_t magnitude = 0;
  if (!parse_hex(inner.substr(sign + 1), magnitude) || magnitude > INT64_MAX) return false;
  f.symbol = std::string(inner.substr(0, sign));
  f.has_offset = true;
  f.offset =
      inner[sign] == '-' ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Everything before " [0xADDR]": "module(...)", or "module" alone as the
// descriptor-writing variant renders a module() frame.
void parse_head(std::string_view head, logged_frame &f) {
  if (head.empty()) {
    f.form = frame_form::address_only;
    return;
  }
  if (head.back() != ')') {
    if (head.find('(') != std::string_view::npos) return;  // torn inside the parentheses
    f.module = std::string(head);
    f.form = frame_form::module_only;
    return;
  }
  const size_t open = head.rfind('(');
  if (open == std::string_view::npos || open == 0) return;
  f.module = std::string(head.substr(0, open));
  const std::string_view inner = head.substr(open + 1, head.size() - open - 2);
  if (inner.empty()) {
    f.form = frame_form::module_only;
  } else if (parse_symbol_offset(inner, f)) {
    f.form = f.symbol.empty() ? frame_form::offset : frame_form::symbol;
    f.symbol_cut = f.symbol.find(k_cut) != std::string::npos;
  } else if (inner.find(k_cut) != std::string_view::npos) {
    // Cut so far that the offset went too: only the address is left to go by.
    f.symbol = std::string(inner);
    f.symbol_cut = true;
    f.form = frame_form::symbol;
  }
}

}  // namespace

logged_frame parse_frame(std::string_view text) {
  logged_frame f;
  f.text = std::string(text);
  if (text.empty() || text.back() != ']') return f;
  const size_t open = text.rfind('[');
  if (open == std::string_view::npos) return f;
  if (!parse_hex(text.substr(open + 1, text.size() - open - 2), f.address)) return f;
  f.has_address = true;
  // The space before the address is there or not, as the C library wrote
  // it. A trace written on glibc 2.41 by a layer that took the space for
  // missing parentheses holds a surplus "()" after the real ones.
  std::string_view head = text.substr(0, open);
  if (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (head.ends_with(") ()")) head.remove_suffix(3);
  parse_head(head, f);
  if (f.form == frame_form::unreadable) f.has_address = false;
  return f;
}

std::string offset_text(const logged_frame &f) {
  if (!f.has_offset) return "";
  char buf[32];
  const uint64_t magnitude =
      f.offset < 0 ? 0 - static_cast<uint64_t>(f.offset) : static_cast<uint64_t>(f.offset);
  snprintf(buf, sizeof buf, "%c0x%llx", f.offset < 0 ? '-' : '+',
           static_cast<unsigned long long>(magnitude));
  return buf;
}

}  // namespace vorn::crash
