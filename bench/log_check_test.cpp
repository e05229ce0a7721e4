// The benchmark's check of the files a run left, on small files written here
// in each line format: a check that let a lost, repeated, reordered or torn
// line through would time a logger that does not write what it was asked to.
#include "log_bench.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using bench::line_format;

// The pid differs from both tids, so a good file never trips the shared-id check.
constexpr pid_t k_pid = 4242;
constexpr long k_tids[] = {4243, 4244};  // one per writing thread
// 2 threads of 3 lines give a good file of 6 lines.
constexpr unsigned k_threads = 2, k_lines = 3;

// The line formats, spelled here again so that a wrong parser fails.
std::string line_of(line_format format, unsigned thread, unsigned seq, long pid, long tid,
                    const char *stamp = "2026-12-17 10:00:00") {
  const bench::message m = bench::message_for(thread, seq);
  char buf[256];
  // The spdlog line carries no pid or tid. Its milliseconds are seq % 1000, always printed as
  // three digits.
  if (format == line_format::ours)
    std::snprintf(buf, sizeof buf, "%s [pid:%ld][tid:%ld][INFO]: request %d served in %d us from %s",
                  stamp, pid, tid, m.request, m.micros, m.peer);
  else
    std::snprintf(buf, sizeof buf, "[%s.%03u] [bench] [info] request %d served in %d us from %s",
                  stamp, seq % 1000, m.request, m.micros, m.peer);
  return buf;
}

// Both threads' lines, interleaved, as a run of this size leaves them.
std::vector<std::string> good_lines(line_format format) {
  std::vector<std::string> lines;
  // Lines are interleaved by seq, then thread: t0 s0, t1 s0, t0 s1, and so on, so at(1, 1) is
  // index 3.
  for (unsigned seq = 0; seq < k_lines; ++seq)
    for (unsigned t = 0; t < k_threads; ++t)
      lines.push_back(line_of(format, t, seq, k_pid, k_tids[t]));
  return lines;
}

// Where in good_lines thread t's line seq sits.
std::size_t at(unsigned t, unsigned seq) { return seq * k_threads + t; }

struct check_case {
  const char *name;
  // A case is skipped for a format whose flag is false: pid and tid cases apply only to ours, and
  // logger-name and level cases only to spdlog's.
  bool ours, spdlog_default;  // the formats the case applies to
  // Edits the good file: its lines, and whether the last one ends with '\n'.
  std::function<void(line_format, std::vector<std::string> &, bool &)> edit;
  const char *error;  // a part of the expected error; "" when the file passes
};

// For example, "a line lost" erases index 2 (thread 0, seq 1), so thread 0 next shows seq 2 where
// 1 is due. Popping the last line removes thread 1's seq 2, leaving it 2 of 3.
const check_case k_cases[] = {
    {"every line once, in order", true, true, [](line_format, auto &, bool &) {}, ""},
    {"a line lost", true, true,
     [](line_format, auto &l, bool &) { l.erase(l.begin() + at(0, 1)); },
     "line lost, repeated or out of order"},
    {"a line repeated", true, true,
     [](line_format, auto &l, bool &) { l.insert(l.begin() + at(1, 1), l[at(1, 1)]); },
     "line lost, repeated or out of order"},
    {"a thread's lines out of order", true, true,
     [](line_format, auto &l, bool &) { std::swap(l[at(0, 1)], l[at(0, 2)]); },
     "line lost, repeated or out of order"},
    {"a thread's last line missing", true, true,
     [](line_format, auto &l, bool &) { l.pop_back(); }, "thread 1 has 2 of its 3 lines"},
    {"the last line torn", true, true, [](line_format, auto &, bool &newline) { newline = false; },
     "torn last line"},
    {"a line cut short inside its message", true, true,
     [](line_format, auto &l, bool &) { l[at(1, 0)].resize(l[at(1, 0)].size() - 4); },
     "wrong message"},
    {"two lines run together", true, true,
     [](line_format, auto &l, bool &) {
       // Thread 1's line is appended after thread 0's peer, so the message no longer matches
       // exactly.
       l[at(0, 1)] += l[at(1, 1)];
       l.erase(l.begin() + at(1, 1));
     },
     "wrong message"},
    {"a line of the other format", true, true,
     [](line_format f, auto &l, bool &) {
       const line_format other =
           f == line_format::ours ? line_format::spdlog_default : line_format::ours;
       l[at(0, 0)] = line_of(other, 0, 0, k_pid, k_tids[0]);
     },
     "not in the line format"},
    {"a time outside the run", true, true,
     [](line_format f, auto &l, bool &) {
       // This stamp is an hour past the one-second window that check builds around the default
       // stamp.
       l[at(1, 2)] = line_of(f, 1, 2, k_pid, k_tids[1], "2026-12-17 11:00:00");
     },
     "time outside the run"},
    {"a wrong pid", true, false,
     [](line_format f, auto &l, bool &) { l[at(0, 2)] = line_of(f, 0, 2, k_pid + 1, k_tids[0]); },
     "wrong pid"},
    {"a thread id that changes", true, false,
     [](line_format f, auto &l, bool &) { l[at(1, 2)] = line_of(f, 1, 2, k_pid, 999); },
     "thread id changed"},
    {"a thread id shared by two threads", true, false,
     [](line_format, auto &l, bool &) {
       // Thread 0's line at index 0 records its tid first, so thread 1's line at index 1 shows the
       // same id.
       for (unsigned seq = 0; seq < k_lines; ++seq)
         l[at(1, seq)] = line_of(line_format::ours, 1, seq, k_pid, k_tids[0]);
     },
     "thread id shared"},
    {"another logger's name", false, true,
     [](line_format, auto &l, bool &) {
       // 7 is the length of "[bench]".
       l[at(0, 1)].replace(l[at(0, 1)].find("[bench]"), 7, "[bench2]");
     },
     "not in the line format"},
    {"another level", false, true,
     [](line_format, auto &l, bool &) {
       // 6 is the length of "[info]".
       l[at(1, 1)].replace(l[at(1, 1)].find("[info]"), 6, "[warning]");
     },
     "not in the line format"},
    {"milliseconds of two digits", false, true,
     [](line_format, auto &l, bool &) { l[at(0, 0)].erase(l[at(0, 0)].find('.') + 1, 1); },
     "not in the line format"},
};

class check_output : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorn-log-check-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's own buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string check(line_format format, const std::vector<std::string> &lines, bool newline) {
    {
      std::ofstream out(dir_ + "/" + bench::log_name, std::ios::binary | std::ios::trunc);
      for (std::size_t i = 0; i < lines.size(); ++i)
        out << lines[i] << (i + 1 < lines.size() || newline ? "\n" : "");
    }
    // The default stamp, read as local time as the checker reads it. The month is 11 because
    // struct tm counts from 0.
    std::tm stamp{};
    stamp.tm_year = 2026 - 1900;
    stamp.tm_mon = 11;
    stamp.tm_mday = 17;
    stamp.tm_hour = 10;
    stamp.tm_isdst = -1;
    const std::time_t when = std::mktime(&stamp);
    // Single file names with no init line. check_output reads only the names, the format and the
    // init flag, so the null members go unused.
    const bench::subject s{"checked", bench::file_names::single, format, false,
                           nullptr,   nullptr,                   nullptr, nullptr};
    // The expected pid and counts, and a window of one second either side of the stamp.
    return bench::check_output(s, dir_, {k_pid, k_threads, k_lines, when - 1, when + 1});
  }

  std::string dir_;
};

TEST_F(check_output, finds_each_fault_in_each_line_format) {
  for (line_format format : {line_format::ours, line_format::spdlog_default}) {
    const bool ours = format == line_format::ours;
    for (const check_case &c : k_cases) {
      if (!(ours ? c.ours : c.spdlog_default)) continue;
      SCOPED_TRACE(std::string(ours ? "our line: " : "spdlog's default line: ") + c.name);
      std::vector<std::string> lines = good_lines(format);
      bool newline = true;
      c.edit(format, lines, newline);
      const std::string error = check(format, lines, newline);
      if (*c.error == '\0')
        EXPECT_EQ(error, "");
      else
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
