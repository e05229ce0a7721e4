// The trace as the library writes it: every frame line in the strict form,
// in each shape a host's own frame takes by the way it was linked, and
// frames named by static functions read like offsets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame_shape.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

// The host's functions by name from its full symbol table, static ones
// included: nm's "ADDR t NAME" and "ADDR T NAME" lines.
std::map<std::string, uint64_t> functions_of(const std::string &program) {
  child_options nm;
  nm.program = "/usr/bin/nm";
  nm.args = {"nm", "--defined-only", program};
  std::map<std::string, uint64_t> functions;
  for (const std::string &line : split_lines(run_child(nm).out)) {
    const std::vector<std::string> parts = [&] {
      std::vector<std::string> p;
      for (size_t at = 0; at < line.size();) {
        const size_t end = std::min(line.find(' ', at), line.size());
        p.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      return p;
    }();
    if (parts.size() == 3 && (parts[1] == "t" || parts[1] == "T")) {
      functions[parts[2]] = std::stoull(parts[0], nullptr, 16);
    }
  }
  return functions;
}

// A trace whose frames name static functions too, "module(name+0xOFF)",
// reads as the same trace with offsets from the module: the same
// functions, files and lines, and nothing said against the names.
TEST(RawTrace, StaticFunctionsNamedInTheTraceReadLikeOffsets) {
  if (access("/usr/bin/nm", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/nm (binutils)";
  temp_dir dir;
  const std::string log = dir / "host.log";
  const std::string host = crash_host(linkage::plain);
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"null:main"}}), {"null:main"}));
  const std::map<std::string, uint64_t> functions = functions_of(host);
  ASSERT_FALSE(functions.empty());
  // The trace names the host's functions, static ones too; each
  // "host(NAME+0xD)" becomes "host(+0xOFF)", as a stripped host logs it.
  std::string by_offset_text;
  size_t renamed = 0;
  for (const std::string &line : split_lines(read_file(log))) {
    const size_t at = line.find(host + "(");
    const size_t name_at = at + host.size() + 1;
    if (at == std::string::npos || line.compare(name_at, 1, "+") == 0) {
      by_offset_text += line + "\n";
      continue;
    }
    const size_t plus = line.find("+0x", name_at);
    const size_t close = line.find(')', name_at);
    ASSERT_LT(plus, close) << line;
    const auto f = functions.find(line.substr(name_at, plus - name_at));
    ASSERT_NE(f, functions.end()) << line;
    const uint64_t delta = std::stoull(line.substr(plus + 3, close - plus - 3), nullptr, 16);
    std::ostringstream text;
    text << line.substr(0, name_at) << "+0x" << std::hex << f->second + delta << line.substr(close);
    by_offset_text += text.str() + "\n";
    ++renamed;
  }
  ASSERT_GE(renamed, 3u);
  const std::string offset_log = dir / "offsets.log";
  write_file(offset_log, by_offset_text);
  const json by_offset = crash_of(run_tool({"--json", offset_log}));
  const json by_name = crash_of(run_tool({"--json", log}));
  const std::vector<json> &a = by_offset["frames"].items;
  const std::vector<json> &b = by_name["frames"].items;
  ASSERT_EQ(a.size(), b.size());
  size_t statics = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]["module"].string != host) continue;
    EXPECT_EQ(b[i]["module_offset"].string, a[i]["module_offset"].string) << b[i]["logged"].string;
    EXPECT_EQ(b[i]["function"].string, a[i]["function"].string) << b[i]["logged"].string;
    EXPECT_EQ(b[i]["line"].integer(), a[i]["line"].integer()) << b[i]["logged"].string;
    EXPECT_EQ(notes_of(b[i]), notes_of(a[i])) << b[i]["logged"].string;
    statics += b[i]["symbol"].string.rfind("_ZN12_GLOBAL__N_1", 0) == 0;
  }
  EXPECT_GE(statics, 1u) << "a function of an anonymous namespace among the frames";
  expect_at(fault_frame(by_name), "write_null()", crash_line(crash_host_source(), "null"));
}

// The messages between the trace's two markers, in order.
std::vector<std::string> raw_frames(const std::string &log) {
  std::vector<std::string> frames;
  int markers = 0;
  for (size_t start = 0; start < log.size() && markers < 2;) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const size_t message = line.find("]: ");
    if (message == std::string::npos) continue;
    if (line.find("trace_info_") != std::string::npos) {
      ++markers;
    } else if (markers == 1) {
      frames.push_back(line.substr(message + 3));
    }
  }
  return frames;
}

// Every frame line of a real trace is in backtrace_symbols' strict form, in
// each shape a host's own frame takes by the way it was linked.
TEST(RawTrace, EveryFrameLineInTheStrictForm) {
  const struct {
    linkage link;
    const char *host_frame;  // how the host's faulting frame goes on after its path
  } cases[] = {
      {linkage::plain, "(_Z10write_nullv+0x"},
      {linkage::rdynamic, "(_Z10write_nullv+0x"},
      {linkage::fixed_address, "() [0x"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string log = dir / "host.log";
    const child_result host = run_host({.log = log, .actions = {"null:worker"}, .link = c.link});
    ASSERT_TRUE(ended_as_planned(host, {"null:worker"})) << host.describe();
    const std::vector<std::string> frames = raw_frames(read_file(log));
    ASSERT_GE(frames.size(), 5u) << read_file(log);
    for (const std::string &f : frames) EXPECT_TRUE(vorn_test::looks_like_frame(f)) << f;
    // The host's first frame, the fault: a sanitizer's runtime may stand
    // in front of the handler's own frames.
    const std::string module = crash_host(c.link);
    const auto fault = std::find_if(frames.begin(), frames.end(), [&](const std::string &f) {
      return f.starts_with(module + "(");
    });
    ASSERT_NE(fault, frames.end()) << read_file(log);
    EXPECT_TRUE(fault->starts_with(module + c.host_frame)) << *fault;
  }
}

}  // namespace
