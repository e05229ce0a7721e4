// The lines of the log as the reader parses them: every shape of a frame
// line the trace writes and what is none, the prefix and the markers, and
// the module lines after the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_text.h"
#include "log_line.h"

using namespace vorn::crash;

namespace {

// One expected parse of a frame line: its form, module and symbol text, whether the symbol counts
// as cut (the cases whose symbol holds "..."), the signed offset and the run-time address.
struct frame_case {
  const char *text;
  frame_form form;
  const char *module;
  const char *symbol;
  bool cut;
  long long offset;
  unsigned long long address;
};

// Covers each form: symbol plus offset, module plus offset with an empty symbol, and a minus sign,
// so sym-0x8 gives -8. It also covers a module alone with or without "()", a bare bracketed
// address, and a module path holding a space and parentheses. Lines with no space before the
// bracket, or with a surplus "()" before it, parse the same as the spaced ones.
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
      {"./pie(exported_fn+0x19)[0x561bcc8a6192]", frame_form::symbol, "./pie", "exported_fn", false,
       0x19, 0x561bcc8a6192},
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
  // Every accepted shape ends in a bracketed address, so has_address must be set for each case.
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

// Each text lacks a piece the shapes above need: hex digits in the address, a closing parenthesis,
// a module before it, a 0x on the offset, or any address. The address 0x12345678901234567 has
// seventeen hex digits, which is more than 64 bits hold.
TEST(FrameText, WhatIsNoFrame) {
  for (const char *text :
       {"", "hello", "[0x]", "[0xzz]", "mod(f+0x1)", "mod(f+0x1) [0x12345678901234567]",
        "mod(f+0x1 [0x1]", "(f+0x1) [0x1]", "mod(f+1) [0x1]", "]"}) {
    const logged_frame f = parse_frame(text);
    EXPECT_EQ(f.form, frame_form::unreadable) << text;
    EXPECT_FALSE(f.has_address) << text;
  }
}

TEST(ReaderLogLine, PrefixAndMarker) {
  log_line l;
  // The prefix splits into time, pid, tid and level, and the message after the first "]: " keeps
  // its own colon.
  ASSERT_TRUE(parse_log_line("2026-12-16 23:55:28 [pid:5648][tid:5650][EXCEPTION]: a: b", l));
  EXPECT_EQ(l.time, "2026-12-16 23:55:28");
  EXPECT_EQ(l.pid, 5648);
  EXPECT_EQ(l.tid, 5650);
  EXPECT_EQ(l.level, "EXCEPTION");
  EXPECT_EQ(l.message, "a: b");
  // Rejected: an empty tid, a time without seconds, no colon after the level, a byte before the
  // time, and a nineteen-digit pid.
  for (const char *bad :
       {"2026-12-16 23:55:28 [pid:5648][tid:][INFO]: x", "2026-12-16 23:55 [pid:1][tid:1][INFO]: x",
        "2026-12-16 23:55:28 [pid:1][tid:1][INFO] x",
        "x2026-12-16 23:55:28 [pid:1][tid:1][INFO]: x",
        "2026-12-16 23:55:28 [pid:1234567890123456789][tid:1][INFO]: x"}) {
    EXPECT_FALSE(parse_log_line(bad, l)) << bad;
  }
  int signal = 0;
  // The signal number is signed, so a negative value such as -3 is read.
  EXPECT_TRUE(parse_marker("################# trace_info_11 ##################", signal));
  EXPECT_EQ(signal, 11);
  EXPECT_TRUE(parse_marker("################# trace_info_-3 ##################", signal));
  EXPECT_EQ(signal, -3);
  // Rejected: a trailing space, a leading zero, no digits, -0, an eleven-digit number, and a line
  // with shorter runs of hashes.
  for (const char *bad :
       {"################# trace_info_11 ################## ",
        "################# trace_info_011 ##################",
        "################# trace_info_ ##################",
        "################# trace_info_-0 ##################",
        "################# trace_info_99999999999 ##################", "## trace_info_11 ##"}) {
    EXPECT_FALSE(parse_marker(bad, signal)) << bad;
  }
}

// The path may hold spaces and even the words "build-id"; "none" reads as an empty id. An
// uppercase id, an id with an odd count of digits, an empty id, or an empty path is refused.
TEST(ModuleLine, PathAndBuildId) {
  const struct {
    const char *message;
    bool read;
    const char *module = "";
    const char *id = "";
  } cases[] = {
      {"module: /usr/bin/myhost build-id 3f9c0a1b", true, "/usr/bin/myhost", "3f9c0a1b"},
      {"module: /opt/x/libfoo.so build-id none", true, "/opt/x/libfoo.so", ""},
      {"module: ./my host build-id 00ff", true, "./my host", "00ff"},
      {"module: /a/build-id b/x build-id 0a", true, "/a/build-id b/x", "0a"},
      {"module: /usr/bin/myhost build-id 3F9C", false},
      {"module: /usr/bin/myhost build-id 3f9", false},
      {"module: /usr/bin/myhost build-id ", false},
      {"module:  build-id 00", false},
      {"module: build-id 00", false},
      {"modules: /x build-id 00", false},
  };
  for (const auto &c : cases) {
    std::string module, id;
    ASSERT_EQ(parse_module_line(c.message, module, id), c.read) << c.message;
    // Only accepted lines have their module and id compared; the refused cases leave those fields
    // at their defaults.
    if (!c.read) continue;
    EXPECT_EQ(module, c.module);
    EXPECT_EQ(id, c.id);
  }
}

}  // namespace
