// How a child ended, as a failed expectation shows it: its end, then what
// it wrote on each stream, each cut at a length a terminal still scrolls.
#ifndef VORN_TEST_SUPPORT_CHILD_ENDING_TEXT_H
#define VORN_TEST_SUPPORT_CHILD_ENDING_TEXT_H

#include <chrono>
#include <sstream>
#include <string>

#include "child_process.h"

namespace vorn_test {

inline constexpr std::size_t k_stream_shown = 20000;

// `deadline` names the time a killed child had; zero leaves it out.
inline std::string describe(const child_ending &e,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(0)) {
  std::ostringstream s;
  if (e.timed_out) {
    s << "killed at its deadline";
    if (deadline.count() != 0) s << " of " << deadline.count() << " ms";
  } else if (e.term_signal != 0) {
    s << "killed by signal " << e.term_signal;
  } else {
    s << "exit status " << e.exit_code;
  }
  s << "\n--- stdout\n"
    << e.out.substr(0, k_stream_shown) << "--- stderr\n"
    << e.err.substr(0, k_stream_shown);
  return s.str();
}

}  // namespace vorn_test

#endif  // VORN_TEST_SUPPORT_CHILD_ENDING_TEXT_H
