// Lines fed straight to the crash finder, for the tests of how lines make
// up crashes: each "pid tid LEVEL message", at one time, in one log.
#ifndef VORN_TEST_CRASH_READER_FINDER_FEED_H
#define VORN_TEST_CRASH_READER_FINDER_FEED_H

#include <string>
#include <vector>

#include "crash_finder.h"
#include "log_line.h"

namespace crash_reader_test {

struct fed_line {
  long pid, tid;
  const char *level;
  std::string message;
};

inline std::vector<vorn::crash::crash> find(const std::vector<fed_line> &lines) {
  std::vector<vorn::crash::crash> found;
  vorn::crash::crash_finder finder([&](vorn::crash::crash &&c) { found.push_back(std::move(c)); });
  size_t number = 0;
  for (const fed_line &f : lines) {
    vorn::crash::log_line l;
    l.time = "2026-12-16 23:55:28";
    l.pid = f.pid;
    l.tid = f.tid;
    l.level = f.level;
    l.message = f.message;
    finder.add("log", ++number, l);
  }
  finder.finish();
  return found;
}

// The opening and closing marker of a trace of signal n.
inline std::string marker(int n) {
  return "################# trace_info_" + std::to_string(n) + " ##################";
}

}  // namespace crash_reader_test

#endif  // VORN_TEST_CRASH_READER_FINDER_FEED_H
