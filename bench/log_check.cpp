// Checks the files a run left: every line in the exact line format, no line
// torn, each thread's lines all there once and in the order it wrote them,
// and every rotation at the line that took the file past its limit.
#include "log_bench.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

namespace bench {

namespace {

namespace fs = std::filesystem;

// One file to check, with a sort key: the live file takes LONG_MAX so it sorts after every backup,
// and each backup takes its number or that number negated (see list_files).
struct log_file {
  long order;  // backups first, oldest first; the live file last
  fs::path path;
};

// Fields the line parsers fill; message is a view into the text of the file being read, so it is
// valid only while check_output holds that text.
struct parsed_line {
  std::tm when{};
  bool has_ids = false;  // spdlog's default line names no pid and no thread
  long pid = 0;
  long tid = 0;
  std::string_view message;
};

// Consumes text only when s starts with it. Callers chain these with ||, so on a failed chain s is
// left part-consumed and is discarded.
bool literal(std::string_view& s, std::string_view text) {
  if (s.substr(0, text.size()) != text) return false;
  s.remove_prefix(text.size());
  return true;
}

// Takes exactly count digits, no sign: for "2026-" and a count of 4, out becomes 2026 and s
// becomes "-". On a non-digit s is not consumed.
bool fixed_digits(std::string_view& s, int count, int& out) {
  if (s.size() < static_cast<std::size_t>(count)) return false;
  out = 0;
  for (int i = 0; i < count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

// Greedy, but stops after 12 digits, which bounds the value. A longer run leaves digits behind
// that make the next literal fail. It is true only when at least one digit was read.
bool number(std::string_view& s, long& out) {
  std::size_t n = 0;
  out = 0;
  while (n < s.size() && n < 12 && s[n] >= '0' && s[n] <= '9')
    out = out * 10 + (s[n++] - '0');
  s.remove_prefix(n);
  return n > 0;
}

// "%04d-%02d-%02d %02d:%02d:%02d": the date and time both line formats open with.
bool date_time(std::string_view& s, std::tm& t) {
  if (!fixed_digits(s, 4, t.tm_year) || !literal(s, "-") ||
      !fixed_digits(s, 2, t.tm_mon) || !literal(s, "-") ||
      !fixed_digits(s, 2, t.tm_mday) || !literal(s, " ") ||
      !fixed_digits(s, 2, t.tm_hour) || !literal(s, ":") ||
      !fixed_digits(s, 2, t.tm_min) || !literal(s, ":") ||
      !fixed_digits(s, 2, t.tm_sec))
    return false;
  // These are checked in printed units, before the conversion below. Second 60 is allowed for a
  // leap second.
  if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 ||
      t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return false;
  // Converts to struct tm's conventions: years since 1900 and months from 0. tm_isdst -1 lets
  // mktime decide daylight saving.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  return true;
}

// "<date time> [pid:%ld][tid:%ld][INFO]: " then the message.
bool parse_our_line(std::string_view s, parsed_line& out) {
  if (!date_time(s, out.when) || !literal(s, " [pid:") || !number(s, out.pid) ||
      !literal(s, "][tid:") || !number(s, out.tid) || !literal(s, "][INFO]: "))
    return false;
  // Only this format carries ids, so line_checker tests pid and tid only for these lines.
  out.has_ids = true;
  out.message = s;
  return true;
}

// "[<date time>.%03d] [bench] [info] " then the message.
bool parse_spdlog_default_line(std::string_view s, parsed_line& out) {
  // The milliseconds are read only to require three digits; their value is dropped.
  int millis = 0;
  if (!literal(s, "[") || !date_time(s, out.when) || !literal(s, ".") ||
      !fixed_digits(s, 3, millis) || !literal(s, "] [") ||
      !literal(s, spdlog_logger_name) || !literal(s, "] [info] "))
    return false;
  out.message = s;
  return true;
}

bool parse_line(line_format format, std::string_view s, parsed_line& out) {
  switch (format) {
    case line_format::ours:
      return parse_our_line(s, out);
    case line_format::spdlog_default:
      return parse_spdlog_default_line(s, out);
  }
  // Reached only for a format value outside the two cases.
  return false;
}

// "request %d served in %d us from %s", with the values message_for gives.
bool parse_request(std::string_view s, unsigned& thread, unsigned& seq) {
  long request = 0, micros = 0;
  if (!literal(s, "request ") || !number(s, request) ||
      !literal(s, " served in ") || !number(s, micros) ||
      !literal(s, " us from "))
    return false;
  // The request number packs both: request = thread * request_stride + seq, so for a stride of
  // 1000, request 2005 is thread 2, seq 5.
  thread = static_cast<unsigned>(request / request_stride);
  seq = static_cast<unsigned>(request % request_stride);
  message m = message_for(thread, seq);
  // The rest of the message must be exactly what message_for gives, so a cut line, or two lines
  // run together, fails here.
  return m.micros == micros && s == m.peer;
}

// A decimal number without leading zeros between two fixed texts.
bool number_between(std::string_view s, std::string_view head,
                    std::string_view tail, long& out) {
  if (!literal(s, head)) return false;
  // Rejects a leading zero before another digit ("01"), but not a lone "0". Comparing s to tail
  // whole means nothing may follow the tail.
  if (s.size() > 1 && s[0] == '0' && s[1] >= '0' && s[1] <= '9') return false;
  if (!number(s, out)) return false;
  return s == tail;
}

// Orders the files by age; an empty string when every name is expected.
std::string list_files(const std::string& dir, file_names names,
                       std::vector<log_file>& out) {
  const std::string stem = fs::path(log_name).stem().string();
  const std::string ext = fs::path(log_name).extension().string();
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    long n = 0;
    // Suffix backups sort by their number, so .bak0 comes first as the oldest. Stem backups are
    // negated, so the highest number comes first.
    if (name == log_name)
      out.push_back({LONG_MAX, e.path()});
    else if (names == file_names::suffix_backup &&
             number_between(name, std::string(log_name) + ".bak", "", n))
      out.push_back({n, e.path()});
    else if (names == file_names::stem_backup &&
             number_between(name, stem + ".", ext, n))
      out.push_back({-n, e.path()});
    else
      return "unexpected file " + name;
  }
  std::sort(out.begin(), out.end(),
            [](const log_file& a, const log_file& b) { return a.order < b.order; });
  if (out.empty()) return "no log file";
  if (names == file_names::single && out.size() != 1) return "more than one file";
  // More files than backup_names means backups wrapped and lines were lost, so no count could be
  // checked.
  if (out.size() > backup_names) return "backups wrapped: too many lines to check";
  if (names == file_names::suffix_backup)
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
      if (out[i].order != static_cast<long>(i)) return "backup numbers not 0, 1, 2, ...";
  return "";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the byte count equal to the file size that check_size judges.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A backup ends with the line that took it past the limit; the live file and
// every file of a sink that rotates before writing stay within it.
std::string check_size(const log_file& f, file_names names, std::size_t size,
                       std::size_t last_line) {
  bool backup = f.order != LONG_MAX;
  if (names == file_names::suffix_backup && backup) {
    // A backup of this scheme must be past the limit, and must have been within it before its last
    // line. With rotate_after 100 and a size of 120, a last line of 30 bytes passes (90 ≤ 100),
    // and one of 15 bytes fails (105 > 100).
    if (size <= rotate_after || size - last_line > rotate_after)
      return "rotated at " + std::to_string(size) + " bytes";
    return "";
  }
  // A single file never rotates, so it has no size limit here.
  if (names != file_names::single && size > rotate_after)
    return "holds " + std::to_string(size) + " bytes without rotating";
  return "";
}

// One checker runs over all files in age order, so each thread's sequence carries on across
// rotations. next_seq[t] is the seq thread t must write next. tids[t] is the first thread id seen
// for t, with 0 for none yet.
struct line_checker {
  const subject& s;
  const expected_output& want;
  std::vector<unsigned> next_seq;
  std::vector<long> tids;
  bool init_seen = false;

  std::string check(std::string_view text) {
    parsed_line p;
    if (!parse_line(s.format, text, p)) return "not in the line format";
    if (p.has_ids && p.pid != want.pid) return "wrong pid";
    // mktime reads the stamp as local time, the same reading the expected window was built with.
    std::time_t when = std::mktime(&p.when);
    if (when < want.earliest || when > want.latest) return "time outside the run";
    // When an init line is expected, the first line of all the files must be it. Its tid must
    // equal the pid, as a main thread's does on Linux.
    if (s.init_line && !init_seen) {
      init_seen = true;
      if (p.message != "log init success." || p.tid != want.pid)
        return "first line is not the init line of the main thread";
      return "";
    }
    unsigned thread = 0, seq = 0;
    if (!parse_request(p.message, thread, seq)) return "wrong message";
    if (thread >= want.threads) return "unknown thread";
    // Exact equality catches all three: a lost line jumps ahead, a repeat falls behind, and a swap
    // does either.
    if (seq != next_seq[thread]) return "line lost, repeated or out of order";
    ++next_seq[thread];
    return p.has_ids ? check_tid(thread, p.tid) : "";
  }

  std::string check_tid(unsigned thread, long tid) {
    if (tids[thread] == 0) {
      // A thread's first id may be neither the pid nor an id already taken by another thread. Once
      // recorded, it must stay the same.
      if (tid == want.pid || std::count(tids.begin(), tids.end(), tid) != 0)
        return "thread id shared with another thread";
      tids[thread] = tid;
    }
    return tids[thread] == tid ? "" : "thread id changed";
  }
};

}  // namespace

std::string check_output(const subject& s, const std::string& dir,
                         const expected_output& want) {
  std::vector<log_file> files;
  std::string error = list_files(dir, s.names, files);
  if (!error.empty()) return error;
  line_checker lines{s, want, std::vector<unsigned>(want.threads, 0),
                     std::vector<long>(want.threads, 0)};
  for (const log_file& f : files) {
    const std::string text = read_all(f.path);
    const std::string name = f.path.filename().string();
    // Every non-empty text ends in '\n', so find below always finds one and end is never npos.
    if (!text.empty() && text.back() != '\n') return name + ": torn last line";
    std::size_t at = 0, line_no = 0, last_len = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string_view line(text.data() + at, end - at);
      ++line_no;
      error = lines.check(line);
      if (!error.empty())
        return name + ":" + std::to_string(line_no) + ": " + error + ": " +
               std::string(line.substr(0, 160));
      // The length includes the newline, because check_size compares whole bytes.
      last_len = end + 1 - at;
      at = end + 1;
    }
    error = check_size(f, s.names, text.size(), last_len);
    if (!error.empty()) return name + ": " + error;
  }
  if (s.init_line && !lines.init_seen) return "no init line";
  // Counts rise by one per accepted line, so the full count means every line arrived.
  for (unsigned t = 0; t < want.threads; ++t)
    if (lines.next_seq[t] != want.lines_per_thread)
      return "thread " + std::to_string(t) + " has " +
             std::to_string(lines.next_seq[t]) + " of its " +
             std::to_string(want.lines_per_thread) + " lines";
  return "";
}

}  // namespace bench
