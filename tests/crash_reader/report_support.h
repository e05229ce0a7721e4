// What the report tests share: the programs under test, the crash-line
// comments of the hosts' sources, a crash log made as an older library
// wrote it and the lines a newer one adds, and vorn-crash's JSON read back.
#ifndef VORN_TEST_CRASH_READER_REPORT_SUPPORT_H
#define VORN_TEST_CRASH_READER_REPORT_SUPPORT_H

#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "json.h"

namespace crash_reader_test {

// rebuilt: the host's source three lines down, with a function more and tabs.
enum class linkage { plain, rdynamic, fixed_address, rebuilt, rebuilt_rdynamic };

std::string crash_host(linkage l);
std::string crash_host_source();
std::string crash_host_rebuilt_source();

// The line of "// crash-line: NAME" in a source file; fails the test if there is none.
int crash_line(const std::string &source, const std::string &name);

struct host_call {
  std::string log{};
  std::vector<std::string> actions{};
  linkage link = linkage::plain;
  std::string program{};  // a copy of the host to run instead; empty: the built one
  std::string argv0{};    // the name it is started by; empty: program
  std::string cwd{};
  std::vector<std::string> env{};
};

child_result run_host(const host_call &call);

// The signal the host's fault ends it by (SIGSEGV for "null:main", say), or
// 0 when the actions hold no fault: the host then exits with status 0.
int fault_signal(const std::vector<std::string> &actions);

// Whether the host ended as its actions say it must: killed by the signal
// of its fault, or exited with status 0.
bool ended_as_planned(const child_result &host, const std::vector<std::string> &actions);

// Takes the fault line and the module lines out of a log, which is then as
// a library before them wrote it.
void strip_fault_and_module_lines(const std::string &log);

// vorn-crash with these arguments.
child_result run_tool(const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}, const std::string &cwd = "");

// Each line of out as one JSON value.
std::vector<json> json_lines(const std::string &out);

// The first frame past the signal handler's own.
const json &fault_frame(const json &crash);
std::vector<const json *> frames_past_handler(const json &crash);

// The frame the log names by this symbol; fails the test if there is none.
const json &frame_named(const json &crash, const std::string &symbol);

// The one crash vorn-crash showed; fails the test otherwise.
json crash_of(const child_result &tool);

// A frame that the report names as the host's write through null, at its line.
void expect_resolved(const json &frame);

void set_mtime(const std::string &path, time_t when);

std::string base_name(const std::string &path);
std::string join(const std::vector<std::string> &notes);
// The notes of a frame, joined, for messages and searches.
std::string notes_of(const json &frame);

// The opening and closing marker of a trace of SIGSEGV.
inline const std::string k_marker_11 = "################# trace_info_11 ##################";

bool ends_with(const std::string &s, const std::string &tail);

// What the handler writes around the last trace of the log, added to it:
// the fault line before the opening marker and the module lines after the
// closing one. A module's build-id is read from its file unless given.
struct trace_lines {
  std::string fault{};                       // the message; empty: none
  bool modules = false;                      // write the module lines
  std::map<std::string, std::string> ids{};  // a module's logged build-id, given
};

void add_trace_lines(const std::string &log, const trace_lines &add);

// A copy of a host at dir/name that crashed writing through null on its first
// thread, its log as an older library wrote it.
std::string crashed_copy(const temp_dir &dir, linkage l, const std::string &name = "crash_host");

// The one crash of a successful vorn-crash --json; throws otherwise.
json only_crash(const child_result &tool);

// The fault frame is the host's write through null, at its marked line.
void expect_null_write_found(const json &crash);

// The function named, or, where the expected name has no parameter list,
// that name with the one a compiler's linkage name adds: clang gives static
// and inlined functions linkage names, gcc does not.
bool names(const std::string &got, const std::string &want);

// The frame is the host's function at that line of its source.
void expect_at(const json &frame, const std::string &function, int line);

}  // namespace crash_reader_test

#endif  // VORN_TEST_CRASH_READER_REPORT_SUPPORT_H
