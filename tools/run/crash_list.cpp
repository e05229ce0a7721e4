#include "crash_list.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string_view>

namespace vorn::run {

namespace {

// The value of "name" in one line of JSON as vorn-crash writes it: a number,
// or a string without escapes (a time); empty when the line has none.
std::string_view json_value(std::string_view line, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  return rest.substr(0, rest.find_first_of(",}"));
}

long json_number(std::string_view line, std::string_view name) {
  const std::string value(json_value(line, name));
  return value.empty() ? -1 : strtol(value.c_str(), nullptr, 10);
}

// What a log holds from the first line of a trace on.
constexpr char k_trace_mark[] = "trace_info_";
// The backups vorn-crash reads beside a log: LOG.bak0 on.
constexpr char k_backup_suffix[] = ".bak";

bool file_holds(const std::string &path, std::string_view text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read in blocks that overlap by the text's length, so none is cut.
  char buf[1 << 16];
  size_t kept = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = read(fd, buf + kept, sizeof buf - kept);
    if (n <= 0) break;
    const size_t have = kept + static_cast<size_t>(n);
    if (std::string_view(buf, have).find(text) != std::string_view::npos) {
      found = true;
      break;
    }
    kept = have < text.size() ? have : text.size() - 1;
    memmove(buf, buf + have - kept, kept);
  }
  close(fd);
  return found;
}

}  // namespace

std::vector<listed_crash> parse_crash_list(const std::string &text) {
  std::vector<listed_crash> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (json_value(line, "kind") != "listed") continue;
    listed_crash c;
    c.pid = static_cast<pid_t>(json_number(line, "pid"));
    c.signal = static_cast<int>(json_number(line, "signal"));
    const long tid = json_number(line, "tid");
    if (c.pid <= 0 || c.signal <= 0 || tid <= 0) continue;
    c.key = std::string(json_value(line, "time")) + " pid " + std::to_string(c.pid) + " tid " +
            std::to_string(tid) + " signal " + std::to_string(c.signal);
    out.push_back(c);
  }
  return out;
}

bool log_holds_trace(const std::string &log) {
  if (file_holds(log, k_trace_mark)) return true;
  for (int n = 0;; ++n) {
    const std::string backup = log + k_backup_suffix + std::to_string(n);
    if (access(backup.c_str(), F_OK) != 0) return false;
    if (file_holds(backup, k_trace_mark)) return true;
  }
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
