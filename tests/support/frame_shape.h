// The strict form of one frame line, as backtrace_symbols writes it:
//   module(symbol+0xOFF) [0xADDR]   module(+0xOFF) [0xADDR]
//   module() [0xADDR]               [0xADDR]
// one space before the address, the parentheses whole and nothing else in
// them, the offset signed. A frame cut to fit a line keeps this form, "..."
// standing in its symbol.
#ifndef VORN_TEST_SUPPORT_FRAME_SHAPE_H
#define VORN_TEST_SUPPORT_FRAME_SHAPE_H

#include <regex>
#include <string>

namespace vorn_test {

inline bool looks_like_frame(const std::string &text) {
  static const std::regex frame(
      R"(^([^()\[\] ][^()\[\]]*\(([^()\s]*[+-]0x[0-9a-f]+)?\) )?\[0x[0-9a-f]+\]$)");
  return std::regex_match(text, frame);
}

}  // namespace vorn_test

#endif  // VORN_TEST_SUPPORT_FRAME_SHAPE_H
