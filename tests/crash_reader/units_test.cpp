// The pieces of vorn-crash that decide alone: the shapes of a frame line,
// the log's prefix and marker, the fault and module lines, the order of the
// backups, how lines make up crashes, and how names and source lines are shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash_finder.h"
#include "frame_text.h"
#include "log_files.h"
#include "log_line.h"
#include "summary.h"
#include "type_names.h"

using namespace vorn::crash;

namespace {

// Expected parse_frame results for one frame text. cut marks a symbol that ends in "..."; offset
// is signed, since "sym-0x8" gives -8.
struct frame_case {
  const char *text;
  frame_form form;
  const char *module;
  const char *symbol;
  bool cut;
  long long offset;
  unsigned long long address;
};

TEST(FrameText, EveryShapeTheTraceWrites) {
  // The shapes covered are: symbol plus offset; offset only; empty or absent parentheses; bare
  // address; symbols cut with "..." (offset 0 when no "+" follows); a module path containing " ("
  // and ")"; no space before "["; and a surplus "()".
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
  for (const frame_case &c : cases) {
    const logged_frame f = parse_frame(c.text);
    EXPECT_EQ(f.form, c.form) << c.text;
    EXPECT_EQ(f.module, c.module) << c.text;
    EXPECT_EQ(f.symbol, c.symbol) << c.text;
    EXPECT_EQ(f.symbol_cut, c.cut) << c.text;
    EXPECT_EQ(f.offset, c.offset) << c.text;
    EXPECT_EQ(f.address, c.address) << c.text;
    // Every readable shape carries an address, even the bare "[0x...]" form.
    EXPECT_TRUE(f.has_address) << c.text;
  }
}

TEST(FrameText, WhatIsNoFrame) {
  // Rejected inputs include: empty or plain text; "0x" with no digits; non-hex digits; no
  // bracketed address; 17 hex digits (over 64 bits); an unclosed parenthesis; a missing module; an
  // offset without "0x"; and a lone "]".
  for (const char *text :
       {"", "hello", "[0x]", "[0xzz]", "mod(f+0x1)", "mod(f+0x1) [0x12345678901234567]",
        "mod(f+0x1 [0x1]", "(f+0x1) [0x1]", "mod(f+1) [0x1]", "]"}) {
    const logged_frame f = parse_frame(text);
    EXPECT_EQ(f.form, frame_form::unreadable) << text;
    EXPECT_FALSE(f.has_address) << text;
  }
}

TEST(LogLine, PrefixAndMarker) {
  log_line l;
  // The accepted prefix is "date time [pid:N][tid:N][LEVEL]: ".
  ASSERT_TRUE(parse_log_line("2026-12-16 23:55:28 [pid:5648][tid:5650][EXCEPTION]: a: b", l));
  EXPECT_EQ(l.time, "2026-12-16 23:55:28");
  EXPECT_EQ(l.pid, 5648);
  EXPECT_EQ(l.tid, 5650);
  EXPECT_EQ(l.level, "EXCEPTION");
  // The message starts after the first ": ", so a colon inside it survives.
  EXPECT_EQ(l.message, "a: b");
  for (const char *bad :
       {"2026-12-16 23:55:28 [pid:5648][tid:][INFO]: x", "2026-12-16 23:55 [pid:1][tid:1][INFO]: x",
        "2026-12-16 23:55:28 [pid:1][tid:1][INFO] x",
        "x2026-12-16 23:55:28 [pid:1][tid:1][INFO]: x",
        "2026-12-16 23:55:28 [pid:1234567890123456789][tid:1][INFO]: x"}) {
    EXPECT_FALSE(parse_log_line(bad, l)) << bad;
  }
  int signal = 0;
  EXPECT_TRUE(parse_marker("################# trace_info_11 ##################", signal));
  EXPECT_EQ(signal, 11);
  // Negative signal numbers are accepted.
  EXPECT_TRUE(parse_marker("################# trace_info_-3 ##################", signal));
  EXPECT_EQ(signal, -3);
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
  // Collecting the backup numbers lets each case compare the whole order in one expectation.
  std::vector<int> numbers;
  for (const backup_file &b : order_backups(backups)) numbers.push_back(b.number);
  return numbers;
}

backup_file backup(int number, long long mtime_s, long long mtime_ns_part, time_t last_line) {
  // Modification time is kept in nanoseconds; backup(0, t + 5, 0, t + 5) stores (t + 5) * 1e9. The
  // path is left empty because only the order is tested.
  return backup_file{"", number, mtime_s * 1000000000LL + mtime_ns_part, last_line};
}

TEST(BackupOrder, AsWritten) {
  const long long t = 1800000000;
  // 0..2 rewritten by a later cycle; 3..4 older.
  EXPECT_EQ(order({backup(0, t + 5, 0, t + 5), backup(1, t + 6, 0, t + 6),
                   backup(2, t + 7, 0, t + 7), backup(3, t, 0, t), backup(4, t + 1, 0, t + 1)}),
            (std::vector<int>{3, 4, 0, 1, 2}));
  // One burst within one clock tick, across the end of the cycle.
  EXPECT_EQ(
      order({backup(0, t, 7, t), backup(1, t, 7, t), backup(198, t, 7, t), backup(199, t, 7, t)}),
      (std::vector<int>{198, 199, 0, 1}));
  // With every time equal and no gap in the numbers, plain number order remains.
  EXPECT_EQ(order({backup(5, t, 7, t), backup(3, t, 7, t), backup(4, t, 7, t)}),
            (std::vector<int>{3, 4, 5}));
  // Copied files: every modification time is the copy's; the lines' times order them.
  const long long copied = t + 86400;
  // Expected 1, 2, 0 follows the last lines' times t + 2, t + 5, t + 9.
  EXPECT_EQ(order({backup(0, copied, 3, t + 9), backup(1, copied, 1, t + 2),
                   backup(2, copied, 2, t + 5)}),
            (std::vector<int>{1, 2, 0}));
}

// Lines fed to the finder; "pid tid LEVEL message".
struct fed_line {
  long pid, tid;
  const char *level;
  std::string message;
};

// The lines go to a crash_finder in order, numbered from 1 under the file name "log". finish()
// then hands over traces still open, and the callback gathers every crash it is given.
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
    // Each line gets the same timestamp, so only order, pid, tid and level can matter.
    finder.add("log", ++number, l);
  }
  finder.finish();
  return found;
}

// Builds a marker in the exact shape parse_marker accepts above.
std::string marker(int n) {
  return "################# trace_info_" + std::to_string(n) + " ##################";
}

TEST(CrashFinder, InterleavedTracesOfTwoThreads) {
  // Both threads of pid 1 open traces that overlap. Thread 2 closes its trace with a matching
  // marker. Thread 1's trace is ended by its own INFO line.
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
  ASSERT_EQ(found.size(), 2u);
  // Thread 2's marker came first, so its crash leads even though thread 1 is cut short first.
  EXPECT_EQ(found[0].tid, 2);  // in the order they began
  EXPECT_TRUE(found[0].complete);
  EXPECT_EQ(found[0].frames, (std::vector<std::string>{"./a(+0x1) [0x1]", "./a(+0x3) [0x3]"}));
  // The context lines come from the whole process, not one thread: "one" from thread 1, then "two"
  // from thread 2.
  ASSERT_EQ(found[0].before.size(), 2u);
  EXPECT_EQ(found[0].before[1].message, "two");
  EXPECT_EQ(found[1].tid, 1);
  EXPECT_EQ(found[1].signal, 6);
  EXPECT_FALSE(found[1].complete);
  EXPECT_EQ(found[1].frames, (std::vector<std::string>{"./a(+0x2) [0x2]"}));
}

TEST(CrashFinder, MarkersThatAreNoCrash) {
  // Only an EXCEPTION-level message that is exactly a marker opens a trace; INFO, ERROR or a
  // prefixed marker opens none.
  EXPECT_TRUE(find({{1, 1, "INFO", marker(11)},
                    {1, 1, "ERROR", marker(11)},
                    {1, 1, "EXCEPTION", "x " + marker(11)}})
                  .empty());
  // Another number on the same thread is a new trace; the first is cut short.
  const std::vector<crash> found = find({{1, 1, "EXCEPTION", marker(15)},
                                         {1, 1, "EXCEPTION", marker(11)},
                                         {1, 1, "EXCEPTION", marker(11)}});
  // Marker 15 is cut short by marker 11. The third line then closes the trace that 11 opened.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].complete);
  EXPECT_TRUE(found[1].complete);
}

// However many traces a damaged log opens and never closes, what is kept
// stays bounded and every crash still comes out, in order.
TEST(CrashFinder, ManyOpenTracesComeOutInOrder) {
  std::vector<fed_line> lines;
  // 500 threads of pid 7 each open a trace and never close it.
  for (long tid = 1; tid <= 500; ++tid) lines.push_back({7, tid, "EXCEPTION", marker(11)});
  lines.push_back({9, 9, "EXCEPTION", marker(6)});
  lines.push_back({9, 9, "EXCEPTION", marker(6)});
  // A thousand frame lines for one still-open trace must not push it past k_max_frames.
  for (int k = 0; k < 1000; ++k) lines.push_back({7, 1, "EXCEPTION", "./a(+0x1) [0x1]"});
  const std::vector<crash> found = find(lines);
  // 500 cut-short traces plus pid 9's closed trace.
  ASSERT_EQ(found.size(), 501u);
  // seq rises strictly, so crashes leave the finder in the order their traces began.
  for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].seq, found[i].seq);
  // pid 9 opened its trace last, so it comes out last, complete.
  EXPECT_EQ(found[500].pid, 9);
  EXPECT_TRUE(found[500].complete);
  for (const crash &c : found) EXPECT_LE(c.frames.size(), k_max_frames);
}

// read is whether parse_fault should accept the message. The other fields matter only when it
// does; access is "" for faults with no address.
struct fault_case {
  const char *message;
  bool read;
  const char *signal = "";
  const char *access = "";  // "" when no address
  unsigned long long address = 0;
  const char *cause = "";
  unsigned long long instruction = 0;
};

TEST(FaultLine, TheGrammarAndNothingElse) {
  // Two forms are accepted. One is "fault: SIG <access> address 0x.. (cause) at instruction 0x..".
  // The other, with no access or address, is used here for SIGFPE, SIGILL and SIGTRAP. Hex is
  // lowercase without leading zeros, and up to 16 digits are accepted.
  const fault_case cases[] = {
      {"fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x55d0c2a1b5be", true,
       "SIGSEGV", "writing", 0, "not mapped", 0x55d0c2a1b5be},
      {"fault: SIGSEGV reading address 0x10 (protected) at instruction 0x401000", true, "SIGSEGV",
       "reading", 0x10, "protected", 0x401000},
      {"fault: SIGSEGV executing address 0x0 (not mapped) at instruction 0x0", true, "SIGSEGV",
       "executing", 0, "not mapped", 0},
      {"fault: SIGBUS reading address 0x7f0000001000 (beyond the end of the object) at "
       "instruction 0x7f00000a0b0c",
       true, "SIGBUS", "reading", 0x7f0000001000, "beyond the end of the object", 0x7f00000a0b0c},
      {"fault: SIGFPE (integer divide by zero) at instruction 0xffffffffffffffff", true, "SIGFPE",
       "", 0, "integer divide by zero", 0xffffffffffffffff},
      {"fault: SIGILL (illegal opcode) at instruction 0x1", true, "SIGILL", "", 0, "illegal opcode",
       1},
      {"fault: SIGTRAP (breakpoint) at instruction 0xabc", true, "SIGTRAP", "", 0, "breakpoint",
       0xabc},
      // Not as the handler writes it.
      {"fault: SIGSEGV writing address 0x00 (not mapped) at instruction 0x1", false},
      {"fault: SIGSEGV writing address 0xA (not mapped) at instruction 0x1", false},
      {"fault: SIGSEGV writing address 0x1 at instruction 0x1", false},
      {"fault: SIGSEGV peeking address 0x1 (x) at instruction 0x1", false},
      {"fault: SIGFPE () at instruction 0x1", false},
      {"fault: SIGFPE (a (b)) at instruction 0x1", false},
      {"fault: SIGFPE (x) at instruction 0x1 and more", false},
      {"fault: SIGFPE (x) at instruction 0x12345678901234567", false},
      {"fault: sigfpe (x) at instruction 0x1", false},
      {"SIGFPE (x) at instruction 0x1", false},
  };
  for (const fault_case &c : cases) {
    fault_info f;
    ASSERT_EQ(parse_fault(c.message, f), c.read) << c.message;
    if (!c.read) continue;
    // text holds everything after the 7-character "fault: " prefix.
    EXPECT_EQ(f.text, std::string(c.message).substr(7));
    EXPECT_EQ(f.signal, c.signal) << c.message;
    EXPECT_EQ(f.access, c.access) << c.message;
    // has_address is true exactly when an access word was present.
    EXPECT_EQ(f.has_address, *c.access != '\0') << c.message;
    EXPECT_EQ(f.address, c.address) << c.message;
    EXPECT_EQ(f.cause, c.cause) << c.message;
    EXPECT_EQ(f.instruction, c.instruction) << c.message;
  }
}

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
    if (!c.read) continue;
    EXPECT_EQ(module, c.module);
    EXPECT_EQ(id, c.id);
  }
}

const std::string k_fault = "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x5";

TEST(CrashFinder, FaultLineBeforeAndModuleLinesAfterTheTrace) {
  // The fault line attaches even though another thread logs between it and the marker. The module
  // lines straight after the closing marker attach in order. Thread 1's INFO line ends that run,
  // so "./c" is not taken.
  const std::vector<crash> found = find({
      {1, 1, "INFO", "one"},
      {1, 1, "EXCEPTION", k_fault},
      {1, 2, "INFO", "another thread"},
      {1, 1, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 1, "EXCEPTION", "/lib/b.so(f+0x2) [0x2]"},
      {1, 1, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", "module: ./a build-id 0a0b"},
      {1, 1, "EXCEPTION", "module: /lib/b.so build-id none"},
      {1, 1, "INFO", "after"},
      {1, 1, "EXCEPTION", "module: ./c build-id 0c"},  // not right after a trace
  });
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(found[0].fault.has_value());
  EXPECT_EQ(found[0].fault->address, 0u);
  EXPECT_EQ(found[0].fault->instruction, 5u);
  // The fault line is not context, leaving "one" and "another thread".
  ASSERT_EQ(found[0].before.size(), 2u) << "the fault line is no context line";
  EXPECT_EQ(found[0].before[0].message, "one");
  EXPECT_EQ(found[0].frames.size(), 2u);
  using ids = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(found[0].build_ids, (ids{{"./a", "0a0b"}, {"/lib/b.so", ""}}));
  // build_id returns a pointer into the recorded pairs, or nullptr for a module with no module
  // line.
  ASSERT_NE(found[0].build_id("./a"), nullptr);
  EXPECT_EQ(*found[0].build_id("./a"), "0a0b");
  EXPECT_EQ(found[0].build_id("./c"), nullptr);
}

TEST(CrashFinder, LinesThatAreNoFaultOrModuleLineOfTheTrace) {
  // A fault or module line from another thread is not attached. A module line after a same-thread
  // module line from another thread came between is also not attached. So is a fault line followed
  // by a same-thread INFO line before the marker.
  const std::vector<crash> found = find({
      {1, 2, "EXCEPTION", k_fault},  // another thread's
      {1, 1, "EXCEPTION", marker(11)},
      {1, 1, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 1, "EXCEPTION", marker(11)},
      {1, 2, "EXCEPTION", "module: ./a build-id 0a"},  // another thread's
      {1, 1, "EXCEPTION", "module: ./a build-id 0b"},  // too late
      {1, 3, "INFO", "x"},
      {1, 3, "EXCEPTION", k_fault},
      {1, 3, "INFO", "the thread went on"},
      {1, 3, "EXCEPTION", marker(6)},
      {1, 3, "EXCEPTION", "./a(+0x1) [0x1]"},
      {1, 3, "EXCEPTION", "module: ./a build-id 0a"},  // inside the trace: a frame line
      {1, 3, "EXCEPTION", marker(6)},
      {1, 3, "INFO", "module: ./a build-id 0a"},  // not at the trace's level
  });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].fault.has_value());
  EXPECT_TRUE(found[0].build_ids.empty());
  EXPECT_FALSE(found[1].fault.has_value());
  EXPECT_TRUE(found[1].build_ids.empty());
  // The module line inside thread 3's trace counts as a second frame.
  EXPECT_EQ(found[1].frames.size(), 2u);
}

TEST(CrashFinder, TraceOfTheHandlersFrameLimitMayMissOuterFrames) {
  // Probes both sides of k_trace_limit, plus a count over k_max_frames, which is capped but must
  // still report the limit.
  for (const size_t n : {k_trace_limit - 1, k_trace_limit, k_trace_limit + 1, k_max_frames + 5}) {
    std::vector<fed_line> lines{{1, 1, "EXCEPTION", marker(11)}};
    for (size_t k = 0; k < n; ++k) lines.push_back({1, 1, "EXCEPTION", "./a(+0x1) [0x1]"});
    lines.push_back({1, 1, "EXCEPTION", marker(11)});
    const std::vector<crash> found = find(lines);
    ASSERT_EQ(found.size(), 1u);
    // at_frame_limit holds exactly when the logged frames reach k_trace_limit.
    EXPECT_EQ(found[0].at_frame_limit(), n >= k_trace_limit) << n << " frames";
  }
}

// The same cases as the text report's type-name test, run against short_type_names directly.
TEST(TypeNames, StandardSpellingsShortened) {
  const std::string str =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  const struct {
    std::string full;
    const char *shown;
  } cases[] = {
      {"std::map<" + str + ", int, std::less<" + str + " >, std::allocator<std::pair<" + str +
           " const, int> > >::at(" + str + " const&)",
       "std::map<std::string, int>::at(std::string const&)"},
      {"lookup(std::map<" + str + ", int, std::less<" + str + " >, std::allocator<std::pair<" +
           str + " const, int> > > const&, " + str + " const&)",
       "lookup(std::map<std::string, int> const&, std::string const&)"},
      {"std::vector<int, std::allocator<int> >::_M_realloc_insert<int const&>(__gnu_cxx::"
       "__normal_iterator<int*, std::vector<int, std::allocator<int> > >, int const&)",
       "std::vector<int>::_M_realloc_insert<int const&>(__gnu_cxx::__normal_iterator<int*, "
       "std::vector<int>>, int const&)"},
      {"std::unique_ptr<app::job, std::default_delete<app::job> >::reset(app::job*)",
       "std::unique_ptr<app::job>::reset(app::job*)"},
      {"std::unordered_map<int, long, std::hash<int>, std::equal_to<int>, "
       "std::allocator<std::pair<int const, long> > >::operator[](int const&)",
       "std::unordered_map<int, long>::operator[](int const&)"},
      {"std::operator<< <std::char_traits<char> >(std::basic_ostream<char, "
       "std::char_traits<char> >&, char const*)",
       "std::operator<< <std::char_traits<char>>(std::ostream&, char const*)"},
      {"std::function<void (int, std::vector<int, std::allocator<int> >)>::operator()(int) const",
       "std::function<void (int, std::vector<int>)>::operator()(int) const"},
      {"std::__cxx11::list<int, std::allocator<int> >::clear()", "std::list<int>::clear()"},
      {"std::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >::size() "
       "const",
       "std::basic_string<wchar_t>::size() const"},
      // Not the defaults: kept.
      {"std::vector<int, app::arena<int> >::push_back(int&&)",
       "std::vector<int, app::arena<int>>::push_back(int&&)"},
      {"std::map<int, int, app::cmp, std::allocator<std::pair<int const, int> > >::find(int "
       "const&)",
       "std::map<int, int, app::cmp>::find(int const&)"},
      {"app::pool<std::allocator<int> >::take()", "app::pool<std::allocator<int>>::take()"},
      // No templates to shorten.
      {"app::operator<(app::a const&, app::a const&)",
       "app::operator<(app::a const&, app::a const&)"},
      {"app::it::operator->() const", "app::it::operator->() const"},
      {"app::x::operator>>=(int)", "app::x::operator>>=(int)"},
      {"main::{lambda()#1}::operator()() const", "main::{lambda()#1}::operator()() const"},
      {"(anonymous namespace)::host_fault", "(anonymous namespace)::host_fault"},
      {"broken<int, (x", "broken<int, (x>"},
  };
  for (const auto &c : cases) EXPECT_EQ(short_type_names(c.full), c.shown) << c.full;
}

// Tab stops every 8 columns, as in the text report's copy of this test.
TEST(SourceText, TabsExpandedToTheNextStop) {
  const struct {
    const char *text;
    const char *shown;
  } cases[] = {
      {"\tx", "        x"},
      {"ab\tc", "ab      c"},
      {"abcdefgh\ti", "abcdefgh        i"},
      {"\t\tx", "                x"},
      {"a\t\tb", "a               b"},
      {"no tab", "no tab"},
  };
  for (const auto &c : cases) EXPECT_EQ(expand_tabs(c.text), c.shown) << c.text;
}

// A frame as the symbolizer hands it on: named by function, or placed only, or neither.
frame_report reported(const std::string &text, bool handler, const std::string &function = "",
                      bool placed = false, uint64_t at = 0) {
  // logged comes from parsing the frame text, as the finder's frames are.
  frame_report f;
  f.logged = parse_frame(text);
  f.handler = handler;
  // A non-empty function name makes a one-entry chain with an empty place. An empty name leaves
  // the chain empty, so the frame has no function.
  if (!function.empty()) f.chain.push_back(function_at{function, place{}});
  f.placed = placed;
  // module_address is the offset inside the module, used when the frame is placed but unnamed.
  f.module_address = at;
  return f;
}

TEST(SummarySignature, ByFunctionElseModuleAndOffset) {
  crash_report r;
  r.frames = {
      reported("/opt/v/libvorn_frame.so(vorn_exception_trace+0x1) [0x1]", true, "trace"),
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x3c050) [0x2]", true, "trampoline"),
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x8e95c) [0x3]", false, "__pthread_kill"),
      reported("/usr/lib/x86_64-linux-gnu/libc.so.6(abort+0x20) [0x4]", false, "abort"),
      reported("/srv/app/bin/host(+0x1a2b) [0x5]", false, "", true, 0x1a2b),
      reported("/srv/app/lib/libplug.so(plug_run+0x10) [0x6]", false),
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x2724a) [0x7]", false, "__libc_start_call_main"),
      reported("/srv/app/bin/host(+0x100) [0x8]", false, "main"),
  };
  // The two handler frames are not in the signature, nor are __pthread_kill and abort before the
  // host frame. An unnamed placed frame shows as module base name plus offset, and an unplaced one
  // as its logged symbol and offset. main, the last frame, is not in the expected list.
  EXPECT_EQ(signature_frames(r),
            (std::vector<std::string>{"host+0x1a2b", "libplug.so(plug_run+0x10)",
                                      "__libc_start_call_main"}));

  // A crash wholly inside the system's libraries is signed by them.
  crash_report in_libc;
  in_libc.frames = {
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x3c050) [0x2]", true, "trampoline"),
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x8e95c) [0x3]", false, "memcpy"),
  };
  // With no frame outside libc, the named libc frame memcpy forms the signature; the handler's
  // trampoline is still left out.
  EXPECT_EQ(signature_frames(in_libc), (std::vector<std::string>{"memcpy"}));
}

}  // namespace
