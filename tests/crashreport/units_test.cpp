// The pieces of vorn-crash that decide alone: the shapes of a frame line,
// the log's prefix and marker, the order of the backups, and how lines make
// up crashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash_finder.h"
#include "frame_text.h"
#include "log_files.h"
#include "log_line.h"

using namespace vorn::crash;

namespace {

// One expected reading of a trace frame line: its shape, module, symbol, whether the symbol ends
// in a "..." cut, the signed offset and the address.
struct frame_case {
  const char *text;
  frame_form form;
  const char *module;
  const char *symbol;
  bool cut;
  long long offset;
  unsigned long long address;
};

// The rows cover a symbol with offset, an offset alone, a negative "-0x8" read as -8, empty or
// absent parentheses, a bare address, and cut symbols. They also cover a module path that itself
// holds " (b)", where the last parenthesised group before the address is the one read.
TEST(FrameText, EveryShapeTheTraceWrites) {
  const frame_case cases[] = {
      {"./host(_ZN3app7run_jobERNS_3JobE+0x28) [0x55b1f3fb5430]", frame_form::symbol, "./host",
       "_ZN3app7run_jobERNS_3JobE", false, 0x28, 0x55b1f3fb5430},
      {"./build/host(+0x1430) [0x55b1f3fb5430]", frame_form::offset, "./build/host", "", false,
       0x1430, 0x55b1f3fb5430},
      {"/opt/x(sym-0x8) [0x401000]", frame_form::symbol, "/opt/x", "sym", false, -8, 0x401000},
      {"./static() [0x401136]", frame_form::module_only, "./static", "", false, 0, 0x401136},
      {"./static[0x401136]", frame_form::module_only, "./static", "", false, 0, 0x401136},
      {"[0x7ffd4e1c]", frame_form::address_only, "", "", false, 0, 0x7ffd4e1c},
      {"./host(_ZN3app...verylongname+0x28) [0x55]", frame_form::symbol, "./host",
       "_ZN3app...verylongname", true, 0x28, 0x55},
      {"./host(_ZN3app7run...) [0x55]", frame_form::symbol, "./host", "_ZN3app7run...", true, 0,
       0x55},
      {"/a (b)/lib.so(f+0x1) [0x2]", frame_form::symbol, "/a (b)/lib.so", "f", false, 1, 2},
      // Without the space, as the trace wrote frames on glibc 2.36 and older.
      {"./pie(exported_fn+0x19)[0x561bcc8a6192]", frame_form::symbol, "./pie", "exported_fn",
       false, 0x19, 0x561bcc8a6192},
      {"/lib/x86_64-linux-gnu/libc.so.6(+0x2724a)[0x7f153273324a]", frame_form::offset,
       "/lib/x86_64-linux-gnu/libc.so.6", "", false, 0x2724a, 0x7f153273324a},
      {"./host(_ZN3app...verylongname+0x28)[0x55]", frame_form::symbol, "./host",
       "_ZN3app...verylongname", true, 0x28, 0x55},
      // The surplus "()" a trace written on glibc 2.41 carried before the
      // layer read that release's shape.
      {"/root/vorn/build/lib/libvornmnt.so(vorn_exception_trace+0x417) () [0x7fec467a5877]",
       frame_form::symbol, "/root/vorn/build/lib/libvornmnt.so", "vorn_exception_trace", false,
       0x417, 0x7fec467a5877},
      {"./pieplain(+0x1192) () [0x55cf2aa29192]", frame_form::offset, "./pieplain", "", false,
       0x1192, 0x55cf2aa29192},
  };
  // Every row ends in a bracketed address, so every parse must report one.
  for (const frame_case &c : cases) {
    const logged_frame f = parse_frame(c.text);
    EXPECT_EQ(f.form, c.form) << c.text;
    EXPECT_EQ(f.module, c.module) << c.text;
    EXPECT_EQ(f.symbol, c.symbol) << c.text;
    EXPECT_EQ(f.symbol_cut, c.cut) << c.text;
    EXPECT_EQ(f.offset, c.offset) << c.text;
    EXPECT_EQ(f.address, c.address) << c.text;
    EXPECT_TRUE(f.has_address) << c.text;
  }
}

// Rejected texts: empty, plain words, empty or non-hex addresses, no address, a 17-hex-digit
// address, an unclosed parenthesis, no module, an offset without "0x", and a lone bracket.
TEST(FrameText, WhatIsNoFrame) {
  for (const char *text :
       {"", "hello", "[0x]", "[0xzz]", "mod(f+0x1)", "mod(f+0x1) [0x12345678901234567]",
        "mod(f+0x1 [0x1]", "(f+0x1) [0x1]", "mod(f+1) [0x1]", "]"}) {
    const logged_frame f = parse_frame(text);
    EXPECT_EQ(f.form, frame_form::unreadable) << text;
    EXPECT_FALSE(f.has_address) << text;
  }
}

// Prefix shape: date, time, [pid:N][tid:N][LEVEL], then ": ". The message keeps any later ": ".
TEST(LogLine, PrefixAndMarker) {
  log_line l;
  ASSERT_TRUE(parse_log_line("2026-12-16 23:55:28 [pid:5648][tid:5650][EXCEPTION]: a: b", l));
  EXPECT_EQ(l.time, "2026-12-16 23:55:28");
  EXPECT_EQ(l.pid, 5648);
  EXPECT_EQ(l.tid, 5650);
  EXPECT_EQ(l.level, "EXCEPTION");
  EXPECT_EQ(l.message, "a: b");
  // Rejected: an empty tid, a time without seconds, no colon after the level, a leading character,
  // and a pid of nineteen digits.
  for (const char *bad :
       {"2026-12-16 23:55:28 [pid:5648][tid:][INFO]: x", "2026-12-16 23:55 [pid:1][tid:1][INFO]: x",
        "2026-12-16 23:55:28 [pid:1][tid:1][INFO] x",
        "x2026-12-16 23:55:28 [pid:1][tid:1][INFO]: x",
        "2026-12-16 23:55:28 [pid:1234567890123456789][tid:1][INFO]: x"}) {
    EXPECT_FALSE(parse_log_line(bad, l)) << bad;
  }
  // The number between "trace_info_" and the closing hashes becomes the signal, and a minus sign
  // is allowed.
  int signal = 0;
  EXPECT_TRUE(parse_marker("################# trace_info_11 ##################", signal));
  EXPECT_EQ(signal, 11);
  EXPECT_TRUE(parse_marker("################# trace_info_-3 ##################", signal));
  EXPECT_EQ(signal, -3);
  // Rejected: a trailing space, a leading zero, no number, "-0", an overlong number, and shorter
  // hash runs.
  for (const char *bad :
       {"################# trace_info_11 ################## ",
        "################# trace_info_011 ##################",
        "################# trace_info_ ##################",
        "################# trace_info_-0 ##################",
        "################# trace_info_99999999999 ##################", "## trace_info_11 ##"}) {
    EXPECT_FALSE(parse_marker(bad, signal)) << bad;
  }
}

// Numbers of the backups in the order order_backups gives them.
std::vector<int> order(const std::vector<backup_file> &backups) {
  // Reduces the ordered backups to their numbers so one vector comparison checks the order.
  std::vector<int> numbers;
  for (const backup_file &b : order_backups(backups)) numbers.push_back(b.number);
  return numbers;
}

// Modification time is built as whole seconds times 1e9 plus a nanosecond part. The path is left
// empty.
backup_file backup(int number, long long mtime_s, long long mtime_ns_part, time_t last_line) {
  return backup_file{"", number, mtime_s * 1000000000LL + mtime_ns_part, last_line};
}

TEST(BackupOrder, AsWritten) {
  // Base time in seconds; the cases offset it by a few seconds or a day.
  const long long t = 1800000000;
  // 0..2 rewritten by a later cycle; 3..4 older.
  EXPECT_EQ(order({backup(0, t + 5, 0, t + 5), backup(1, t + 6, 0, t + 6),
                   backup(2, t + 7, 0, t + 7), backup(3, t, 0, t), backup(4, t + 1, 0, t + 1)}),
            (std::vector<int>{3, 4, 0, 1, 2}));
  // One burst within one clock tick, across the end of the cycle.
  EXPECT_EQ(
      order({backup(0, t, 7, t), backup(1, t, 7, t), backup(198, t, 7, t), backup(199, t, 7, t)}),
      (std::vector<int>{198, 199, 0, 1}));
  // With equal times and no gap in the numbers, the order is simply ascending.
  EXPECT_EQ(order({backup(5, t, 7, t), backup(3, t, 7, t), backup(4, t, 7, t)}),
            (std::vector<int>{3, 4, 5}));
  // Copied files: every modification time is the copy's; the lines' times order them.
  const long long copied = t + 86400;
  // Every modification time is a day later. The expected order 1, 2, 0 follows the last-line times
  // t+2, t+5, t+9.
  EXPECT_EQ(order({backup(0, copied, 3, t + 9), backup(1, copied, 1, t + 2),
                   backup(2, copied, 2, t + 5)}),
            (std::vector<int>{1, 2, 0}));
}

// Lines fed to the finder; "pid tid LEVEL message".
struct fed_line {
  // The fields of one log line, without its time.
  long pid, tid;
  const char *level;
  std::string message;
};

// Feeds each line under source "log", numbered from 1, with one fixed time. finish then reports
// traces still open, and crashes are collected in the order the callback gives them.
std::vector<crash> find(const std::vector<fed_line> &lines) {
  std::vector<crash> found;
  crash_finder finder([&](crash &&c) { found.push_back(std::move(c)); });
  size_t number = 0;
  for (const fed_line &f : lines) {
    log_line l;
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

std::string marker(int n) {
  return "################# trace_info_" + std::to_string(n) + " ##################";
}

// Thread 2 opens trace 11 and thread 1 opens trace 6, and each frame goes to its own thread's
// trace. Thread 1's INFO line cuts its trace short. Thread 2's repeated marker closes its trace as
// complete.
TEST(CrashFinder, InterleavedTracesOfTwoThreads) {
  const std::vector<crash> found = find({
      {1, 1, "INFO", "one"},
      {1, 2, "INFO", "two"},
      {1, 2, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", marker(6)},
      {1, 2, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 1, "EXCEPTION", "./a(+0x2) [0x2]"},
      {1, 1, "INFO", "the first thread goes on"},  // its trace was cut short
      {1, 2, "EXCEPTION", "./a(+0x3) [0x3]"},
      {1, 2, "EXCEPTION", marker(11)},
  });
  // Thread 2's crash comes first although thread 1's trace ended earlier.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].tid, 2);  // in the order they began
  EXPECT_TRUE(found[0].complete);
  EXPECT_EQ(found[0].frames, (std::vector<std::string>{"./a(+0x1) [0x1]", "./a(+0x3) [0x3]"}));
  // "before" holds the two ordinary lines that preceded the trace, from both threads, the last
  // being "two".
  ASSERT_EQ(found[0].before.size(), 2u);
  EXPECT_EQ(found[0].before[1].message, "two");
  EXPECT_EQ(found[1].tid, 1);
  EXPECT_EQ(found[1].signal, 6);
  EXPECT_FALSE(found[1].complete);
  EXPECT_EQ(found[1].frames, (std::vector<std::string>{"./a(+0x2) [0x2]"}));
}

// A marker counts only at EXCEPTION level and only as the whole message.
TEST(CrashFinder, MarkersThatAreNoCrash) {
  EXPECT_TRUE(find({{1, 1, "INFO", marker(11)},
                    {1, 1, "ERROR", marker(11)},
                    {1, 1, "EXCEPTION", "x " + marker(11)}})
                  .empty());
  // Another number on the same thread is a new trace; the first is cut short.
  const std::vector<crash> found = find({{1, 1, "EXCEPTION", marker(15)},
                                         {1, 1, "EXCEPTION", marker(11)},
                                         {1, 1, "EXCEPTION", marker(11)}});
  // Marker 15 is cut by marker 11 and left incomplete. The next 11 closes the second trace.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].complete);
  EXPECT_TRUE(found[1].complete);
}

// However many traces a damaged log opens and never closes, what is kept
// stays bounded and every crash still comes out, in order.
TEST(CrashFinder, ManyOpenTracesComeOutInOrder) {
  // Pid 7 opens 500 traces and never closes them. Pid 9 then writes a complete trace, and 1000
  // frames follow on thread 1 of pid 7.
  std::vector<fed_line> lines;
  for (long tid = 1; tid <= 500; ++tid) lines.push_back({7, tid, "EXCEPTION", marker(11)});
  lines.push_back({9, 9, "EXCEPTION", marker(6)});
  lines.push_back({9, 9, "EXCEPTION", marker(6)});
  for (int k = 0; k < 1000; ++k) lines.push_back({7, 1, "EXCEPTION", "./a(+0x1) [0x1]"});
  const std::vector<crash> found = find(lines);
  // 501 crashes: the 500 unclosed traces plus the pid 9 trace.
  ASSERT_EQ(found.size(), 501u);
  // seq rises strictly, so the crashes keep the order in which their traces began.
  for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].seq, found[i].seq);
  EXPECT_EQ(found[500].pid, 9);
  EXPECT_TRUE(found[500].complete);
  // Thread 1 was fed 1000 frames, yet no crash holds more than k_max_frames.
  for (const crash &c : found) EXPECT_LE(c.frames.size(), k_max_frames);
}

}  // namespace
