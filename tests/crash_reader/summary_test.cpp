// --summary: the crashes of several logs and their backups, grouped by
// signal and the host's first frames, most frequent first; the signature of
// a crash; and a group's times whichever log comes first.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame_text.h"
#include "report_support.h"
#include "summary.h"
#include "type_names.h"

using namespace crash_reader_test;
using namespace vorn::crash;

namespace {

// The test is a prefix match on the module path: "/usr/lib/x86_64-linux-gnu/libc.so.6" counts as a
// system library, while "/srv/app/lib/libplug.so" does not.
bool in_system_library(const json &frame) {
  for (const char *dir : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
    if (frame["module"].string.rfind(dir, 0) == 0) return true;
  }
  return false;
}

// The signature as the README describes it, from a crash's JSON.
std::string signature_of(const json &crash) {
  // The signal name is followed by up to three frames past the handler, joined by " | ".
  // System-library frames are skipped only while nothing has been taken yet, so abort's libc
  // frames drop out but a later libc frame counts. A frame with a null function is written as the
  // module's base name plus its offset, such as "host+0x1a2b".
  std::string signature = crash["signal_name"].string;
  size_t taken = 0;
  for (const json *f : frames_past_handler(crash)) {
    if (taken == 0 && in_system_library(*f)) continue;
    // The fourth frame that gets past the skip test stops the loop, so at most three are appended.
    if (taken++ == 3) break;
    const json &frame = *f;
    signature += " | " + (frame["function"].is_null() ? base_name(frame["module"].string) + "+" +
                                                            frame["module_offset"].string
                                                      : frame["function"].string);
  }
  return signature;
}

// A tally per signature, built from the tool's own --all output, against which the summary's
// groups are compared.
struct expected_group {
  size_t count = 0;
  std::set<std::string> logs;
  std::set<long> pids;
};

// ASSERT inside a void helper only returns from the helper, so the calling test goes on after a
// host that ended unplanned.
void crash_into(const std::string &log, const std::string &action) {
  const child_result host = run_host({.log = log, .actions = {action}});
  ASSERT_TRUE(ended_as_planned(host, {action})) << host.describe();
}

TEST(Summary, CrashesOfSeveralLogsGroupedBySignature) {
  temp_dir dir;
  const std::string a = dir / "a.log";
  const std::string b = dir / "b.log";
  // a.log gets two null crashes on main and one division by zero.
  for (const char *action : {"null:main", "null:main", "divzero:main"}) crash_into(a, action);
  crash_into(b, "null:main");
  // The first crash of b moves into b.log.bak0, and the next runs start a fresh b.log; --all on b
  // still reads the backup, so that crash is tallied under b and not under the backup's name.
  std::filesystem::rename(b, b + ".bak0");  // a backup: its crash counts for b
  for (const char *action : {"abort:main", "null:worker"}) crash_into(b, action);

  // Expected groups: null on main three times (twice in a, once in b's backup), divzero, abort and
  // null on a worker, which makes four groups from six crashes.
  std::map<std::string, expected_group> expected;
  for (const std::string &log : {a, b}) {
    for (const json &crash : json_lines(run_tool({"--all", "--json", log}).out)) {
      expected_group &g = expected[signature_of(crash)];
      ++g.count;
      g.logs.insert(log);
      g.pids.insert(crash["pid"].integer());
    }
  }
  ASSERT_EQ(expected.size(), 4u) << "null on main, divzero, abort, null on a worker";

  const child_result tool = run_tool({"--summary", "--json", a, b});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  const std::vector<json> groups = json_lines(tool.out);
  ASSERT_EQ(groups.size(), expected.size()) << tool.out;
  // Each group is matched by signature, and its count, logs and pids must equal the tally; counts
  // must not rise from one group to the next.
  for (size_t i = 0; i < groups.size(); ++i) {
    const json &g = groups[i];
    const auto it = expected.find(g["signature"].string);
    ASSERT_NE(it, expected.end()) << g["signature"].string << "\n" << tool.out;
    EXPECT_EQ(static_cast<size_t>(g["count"].integer()), it->second.count) << g["signature"].string;
    std::set<std::string> logs;
    for (const json &l : g["logs"].items) logs.insert(l.string);
    EXPECT_EQ(logs, it->second.logs) << g["signature"].string;
    std::set<long> pids;
    for (const json &p : g["pids"].items) pids.insert(p.integer());
    EXPECT_EQ(pids, it->second.pids) << g["signature"].string;
    EXPECT_LE(g["first_time"].string, g["last_time"].string);
    if (i > 0) {
      EXPECT_GE(groups[i - 1]["count"].integer(), g["count"].integer()) << "most first";
    }
  }
  const json &top = groups[0];
  EXPECT_EQ(top["count"].integer(), 3);
  EXPECT_EQ(top["signal"].integer(), SIGSEGV);
  // The top group is the three null crashes on main, named by the host's own frame, whose line is
  // looked up in the host's source.
  EXPECT_EQ(top["top_frame"].string, "write_null() at crash_host.cpp:" +
                                         std::to_string(crash_line(crash_host_source(), "null")));
  for (const json &g : groups) {
    if (g["signal"].integer() != SIGABRT) continue;
    EXPECT_EQ(g["top_frame"].string.rfind("call_abort() at crash_host.cpp:", 0), 0u)
        << "the C library's frames of abort come before the host's: " << g["top_frame"].string;
  }

  // In the text form, lines[3] is the first group's row and lines[4] its signature; the row shows
  // the count padded to seven characters.
  const child_result text = run_tool({"--summary", a, b});
  ASSERT_EQ(text.exit_code, 0) << text.describe();
  const std::vector<std::string> lines = split_lines(text.out);
  ASSERT_GE(lines.size(), 4u) << text.out;
  EXPECT_EQ(lines[0], "6 crashes in 4 groups, from 2 logs");
  EXPECT_NE(lines[3].find("      3  "), std::string::npos) << text.out;
  EXPECT_NE(lines[3].find("SIGSEGV   write_null() at crash_host.cpp:"), std::string::npos)
      << text.out;
  // The text shortens the standard library's names, as everywhere.
  EXPECT_EQ(lines[4],
            "         signature: " + vorn::crash::short_type_names(top["signature"].string));
}

TEST(Summary, OnlyOneProcessAndNoCrash) {
  temp_dir dir;
  const std::string a = dir / "a.log";
  crash_into(a, "null:main");
  crash_into(a, "divzero:main");
  const std::vector<json> listed = json_lines(run_tool({"--list", "--json", a}).out);
  ASSERT_EQ(listed.size(), 2u);
  // listed[1] is the second host run, the division by zero, so filtering by its pid leaves one
  // SIGFPE group.
  const std::string pid = std::to_string(listed[1]["pid"].integer());
  const std::vector<json> groups =
      json_lines(run_tool({"--summary", "--json", "--pid", pid, a}).out);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["signal"].integer(), SIGFPE);

  const std::string quiet = dir / "quiet.log";
  // "log:2" only logs and exits 0, so quiet.log holds no crash; giving it twice still counts as
  // two logs in the message.
  ASSERT_EQ(run_host({.log = quiet, .actions = {"log:2"}}).exit_code, 0);
  const child_result none = run_tool({"--summary", quiet, quiet});
  EXPECT_EQ(none.exit_code, 1) << none.describe();
  EXPECT_EQ(none.err, "vorn-crash: no crash in the 2 logs given\n");
  // A missing log makes the exit code 2, yet the readable log is still summarised and the missing
  // one is counted in "from 2 logs".
  const child_result missing = run_tool({"--summary", a, dir / "missing.log"});
  EXPECT_EQ(missing.exit_code, 2) << missing.describe();
  EXPECT_EQ(split_lines(missing.out)[0], "2 crashes in 2 groups, from 2 logs");
}

}  // namespace

namespace {

// The log's text up to the trace's last frame: the closing marker and what
// follows are gone, as when the rest was in a backup that is lost.
std::string cut_before_closing_marker(const std::string &text) {
  // The marker starts partway through a line after the logger's prefix; rfind picks the last
  // trace's closing marker, and the cut keeps everything up to the start of the line that holds
  // it.
  const std::string marker = "]: ################# trace_info_11 ##################\n";
  const size_t closing = text.rfind(marker);
  const size_t line_start = text.rfind('\n', closing) + 1;
  return text.substr(0, line_start);
}

// A group holding a trace cut short says so, in the text and the JSON, as
// --list marks the crash itself.
TEST(Summary, AGroupSaysItHoldsATraceCutShort) {
  temp_dir dir;
  const std::string a = dir / "a.log";
  crash_into(a, "null:main");
  // The first crash's text is saved whole, then only the second crash's text is cut, so the log
  // holds one complete trace and one incomplete trace.
  const std::string whole = read_file(a);
  crash_into(a, "null:main");
  const std::string second = read_file(a).substr(whole.size());
  write_file(a, whole + cut_before_closing_marker(second));
  const std::vector<json> listed = json_lines(run_tool({"--list", "--json", a}).out);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_FALSE(listed[1]["complete"].boolean);

  const std::vector<json> groups = json_lines(run_tool({"--summary", "--json", a}).out);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["count"].integer(), 2);
  // Both crashes share a signature, so one group counts two crashes, one of them incomplete.
  EXPECT_EQ(groups[0]["incomplete"].integer(), 1);
  const child_result text = run_tool({"--summary", a});
  EXPECT_NE(text.out.find("         incomplete: 1 of them cut short"), std::string::npos)
      << text.out;

  // A log with only a whole trace is the control: incomplete is 0 in the JSON, and the text does
  // not mention it.
  crash_into(dir / "b.log", "null:main");
  const std::vector<json> whole_group =
      json_lines(run_tool({"--summary", "--json", dir / "b.log"}).out);
  ASSERT_EQ(whole_group.size(), 1u);
  EXPECT_EQ(whole_group[0]["incomplete"].integer(), 0);
  EXPECT_EQ(run_tool({"--summary", dir / "b.log"}).out.find("incomplete"), std::string::npos);
}

// The time of the one crash in a log, as vorn-crash reads it.
std::string crash_time(const std::string &log) {
  const std::vector<json> crashes = json_lines(run_tool({"--all", "--json", log}).out);
  // On a wrong crash count it records the failure and returns "", so the caller's comparisons fail
  // instead of indexing past the end.
  if (crashes.size() != 1) {
    ADD_FAILURE() << crashes.size() << " crashes in " << log;
    return "";
  }
  return crashes[0]["time"].string;
}

TEST(SummaryTimes, EarliestAndLatestWhicheverLogComesFirst) {
  temp_dir dir;
  const std::string older = dir / "older.log";
  const std::string newer = dir / "newer.log";
  // Before the newer log's run, the loop waits for the wall-clock second to change, so the newer
  // crash's time is later; ASSERT_LT compares the two times as text.
  for (const std::string &log : {older, newer}) {
    // A log's times are whole seconds: the second crash comes a second later.
    const time_t before = time(nullptr);
    while (log == newer && time(nullptr) == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const child_result host = run_host({.log = log, .actions = {"null:main"}});
    ASSERT_TRUE(ended_as_planned(host, {"null:main"})) << host.describe();
  }
  const std::string first = crash_time(older);
  const std::string last = crash_time(newer);
  ASSERT_LT(first, last);

  // Both argument orders must give the same first and last times.
  for (const std::vector<std::string> &logs :
       {std::vector<std::string>{newer, older}, std::vector<std::string>{older, newer}}) {
    const std::string order = logs[0] == newer ? "newest first" : "oldest first";
    std::vector<std::string> args = {"--summary", "--json"};
    args.insert(args.end(), logs.begin(), logs.end());
    const child_result tool = run_tool(args);
    ASSERT_EQ(tool.exit_code, 0) << order << "\n" << tool.describe();
    const std::vector<json> groups = json_lines(tool.out);
    ASSERT_EQ(groups.size(), 1u) << order << "\n" << tool.out;
    EXPECT_EQ(groups[0]["count"].integer(), 2) << order;
    EXPECT_EQ(groups[0]["first_time"].string, first) << order;
    EXPECT_EQ(groups[0]["last_time"].string, last) << order;

    // Erasing "--json" at index 1 reruns the same logs in text form.
    args.erase(args.begin() + 1);
    const child_result text = run_tool(args);
    ASSERT_EQ(text.exit_code, 0) << order << "\n" << text.describe();
    const std::vector<std::string> lines = split_lines(text.out);
    ASSERT_GE(lines.size(), 4u) << order << "\n" << text.out;
    EXPECT_EQ(lines[3].rfind("      2  " + first + "  " + last + "  ", 0), 0u) << order << "\n"
                                                                               << text.out;
  }
}

// A frame as the symbolizer hands it on: named by function, or placed only, or neither.
frame_report reported(const std::string &text, bool handler, const std::string &function = "",
                      bool placed = false, uint64_t at = 0) {
  // Only the parsed frame, the handler flag, at most one function with an empty place, the placed
  // flag and the module address are set.
  frame_report f;
  f.logged = parse_frame(text);
  f.handler = handler;
  if (!function.empty()) f.chain.push_back(function_at{function, place{}});
  f.placed = placed;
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
  // Both handler frames are skipped, and so are __pthread_kill and abort, which lead in libc. The
  // placed host frame reads "host+0x1a2b" and the frame without a function keeps its logged text.
  // __libc_start_call_main counts because a frame has already been taken, and the limit of three
  // leaves out main.
  EXPECT_EQ(signature_frames(r),
            (std::vector<std::string>{"host+0x1a2b", "libplug.so(plug_run+0x10)",
                                      "__libc_start_call_main"}));

  // A crash wholly inside the system's libraries is signed by them.
  crash_report in_libc;
  // When every frame past the handler is a system one, none is skipped, so the signature is memcpy
  // rather than empty.
  in_libc.frames = {
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x3c050) [0x2]", true, "trampoline"),
      reported("/lib/x86_64-linux-gnu/libc.so.6(+0x8e95c) [0x3]", false, "memcpy"),
  };
  EXPECT_EQ(signature_frames(in_libc), (std::vector<std::string>{"memcpy"}));
}

}  // namespace
