#include "crash_list.h"

#include <stdlib.h>

#include <map>
#include <regex>

namespace vorn::run {

std::vector<listed_crash> parse_crash_list(const std::string &text) {
  // "3  2026-12-17 04:12:27  pid 25942  tid 25943  signal 11 SIGSEGV"
  static const std::regex k_line(R"(^\d+  ((.*)  pid (\d+)  tid (\d+)  signal (\d+)\b.*)$)");
  std::vector<listed_crash> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, k_line)) continue;
    listed_crash c;
    c.key = m[1];
    c.pid = static_cast<pid_t>(strtol(m[3].str().c_str(), nullptr, 10));
    c.signal = static_cast<int>(strtol(m[5].str().c_str(), nullptr, 10));
    out.push_back(c);
  }
  return out;
}

std::vector<listed_crash> added_crashes(const std::vector<listed_crash> &before,
                                        const std::vector<listed_crash> &after) {
  std::map<std::string, int> old;
  for (const listed_crash &c : before) ++old[c.key];
  std::vector<listed_crash> out;
  for (const listed_crash &c : after) {
    auto it = old.find(c.key);
    if (it != old.end() && it->second > 0) {
      --it->second;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vorn::run
