// Crashes of real hosts at known lines: the report must name the function,
// file and line of the fault, for each kind of fault, on the first thread and
// on a worker, in a host linked with and without -rdynamic, at a fixed
// address, and in the example host the demo crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frame_shape.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

struct fault_case {
  const char *fault;
  int signal;
  const char *function;  // the function the faulting line is in, as demangled
};

const fault_case k_faults[] = {
    {"null", SIGSEGV, "write_null()"},
    {"abort", SIGABRT, "call_abort()"},
    {"divzero", SIGFPE, "divide(int)"},
    {"overflow", SIGSEGV, "overflow(unsigned long)"},
    {"inline", SIGSEGV, "(anonymous namespace)::poke"},
    // The interrupted instruction is the first of its line and function.
    {"trap", SIGILL, "trap_first()"},
    {"lambda", SIGSEGV, "run_lambda()::{lambda}::operator()"},
    // The full name, as JSON gives it; the text report shortens it.
    {"map", SIGSEGV,
     "lookup(std::map<std::__cxx11::basic_string<char, std::char_traits<char>, "
     "std::allocator<char> >, int, std::less<std::__cxx11::basic_string<char, "
     "std::char_traits<char>, std::allocator<char> > >, std::allocator<std::pair<"
     "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const, "
     "int> > > const&, std::__cxx11::basic_string<char, std::char_traits<char>, "
     "std::allocator<char> > const&)"},
};

struct matrix_case {
  fault_case fault;
  const char *thread;
  linkage link;
};

std::vector<matrix_case> all_cases() {
  std::vector<matrix_case> cases;
  for (const fault_case &f : k_faults) {
    for (const char *thread : {"main", "worker"}) {
      for (linkage link : {linkage::plain, linkage::rdynamic}) cases.push_back({f, thread, link});
    }
  }
  return cases;
}

void PrintTo(const matrix_case &c, std::ostream *os) {
  *os << c.fault.fault << " on " << c.thread << (c.link == linkage::rdynamic ? ", -rdynamic" : "");
}

std::string case_name(const testing::TestParamInfo<matrix_case> &info) {
  const matrix_case &c = info.param;
  return std::string(c.fault.fault) + "_" + c.thread +
         (c.link == linkage::rdynamic ? "_rdynamic" : "_plain");
}

// The handler's frames come first and end with the trampoline; the frame
// after it is the interrupted instruction.
void expect_handler_folded(const json &crash) {
  const std::vector<json> &frames = crash["frames"].items;
  size_t trampoline = 0;
  while (trampoline < frames.size() && !frames[trampoline]["trampoline"].boolean) ++trampoline;
  ASSERT_LT(trampoline + 1, frames.size()) << "no trampoline found";
  bool traced = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["handler"].boolean, i <= trampoline) << "frame " << i;
    traced = traced || frames[i]["function"].string == "vorn_exception_trace";
  }
  EXPECT_TRUE(traced) << "the trace function is not among the handler's frames";
  EXPECT_TRUE(frames[trampoline + 1]["interrupted"].boolean);
}

// The first frame in the host's own source: for abort, the frames of the C
// library come before it.
const json &first_in_host(const json &crash) {
  for (const json *f : frames_past_handler(crash)) {
    if (base_name((*f)["file"].string) == base_name(crash_host_source())) return *f;
  }
  throw std::runtime_error("no frame in the host's source");
}

void expect_overflow(const json &crash) {
  const std::string source = crash_host_source();
  const int first = crash_line(source, "overflow-first");
  const int last = crash_line(source, "overflow-last");
  const int call = crash_line(source, "overflow-call");
  EXPECT_EQ(crash["frames"].size(), 100u) << "a trace holds the 100 innermost frames";
  const std::vector<const json *> past = frames_past_handler(crash);
  ASSERT_GT(past.size(), 2u);
  EXPECT_EQ((*past[0])["function"].string, "overflow(unsigned long)");
  EXPECT_GE((*past[0])["line"].integer(), first);
  EXPECT_LE((*past[0])["line"].integer(), last);
  for (size_t i = 1; i < past.size(); ++i) expect_at(*past[i], "overflow(unsigned long)", call);
}

void expect_inline_chain(const json &frame) {
  const std::string source = crash_host_source();
  expect_at(frame, "(anonymous namespace)::poke", crash_line(source, "inline"));
  const json &outer = frame["inlined_into"];
  ASSERT_EQ(outer.size(), 2u) << "poke inlined into step, inlined into run_inline";
  EXPECT_PRED2(names, outer[0]["function"].string, "(anonymous namespace)::step");
  EXPECT_EQ(outer[0]["line"].integer(), crash_line(source, "inline-step"));
  EXPECT_PRED2(names, outer[1]["function"].string, "(anonymous namespace)::run_inline");
  EXPECT_EQ(outer[1]["line"].integer(), crash_line(source, "inline-run"));
}

class HostFault : public testing::TestWithParam<matrix_case> {};

TEST_P(HostFault, ReportNamesFunctionFileAndLine) {
  const matrix_case &c = GetParam();
  temp_dir dir;
  const std::string log = dir / "host.log";
  const std::vector<std::string> actions = {std::string(c.fault.fault) + ":" + c.thread};
  const child_result host = run_host({.log = log, .actions = actions, .link = c.link});
  ASSERT_TRUE(ended_as_planned(host, actions)) << host.describe();
  const child_result tool = run_tool({"--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  const std::vector<json> crashes = json_lines(tool.out);
  ASSERT_EQ(crashes.size(), 1u) << tool.out;
  const json &crash = crashes[0];
  EXPECT_EQ(crash["signal"].integer(), c.fault.signal);
  EXPECT_EQ(crash["signal_name"].string, std::string("SIG") + sigabbrev_np(c.fault.signal));
  EXPECT_TRUE(crash["complete"].boolean);
  EXPECT_EQ(crash["tid"].integer() == crash["pid"].integer(), std::string(c.thread) == "main");
  expect_handler_folded(crash);

  const std::string fault = c.fault.fault;
  // Only the overflow fills the handler's 100 frames.
  EXPECT_EQ(crash["outer_frames_may_be_missing"].boolean, fault == "overflow");
  if (fault == "overflow") {
    expect_overflow(crash);
  } else if (fault == "inline") {
    expect_inline_chain(fault_frame(crash));
  } else if (fault == "abort") {
    expect_at(first_in_host(crash), c.fault.function, crash_line(crash_host_source(), fault));
  } else {
    expect_at(fault_frame(crash), c.fault.function, crash_line(crash_host_source(), fault));
  }
  // The log names the host's functions from its symbol table, exported
  // (-rdynamic) or not, and both forms resolve alike. abort never returns, so
  // the return address after its call lies past the end of call_abort, where
  // no symbol is.
  const json &logged = first_in_host(crash);
  if (fault != "inline" && fault != "abort") {
    EXPECT_FALSE(logged["symbol"].is_null()) << logged["logged"].string;
  }
  EXPECT_EQ(notes_of(logged), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostFault, testing::ValuesIn(all_cases()), case_name);

// A program linked at a fixed address and without -rdynamic: the trace names
// its frames by module and run-time address alone, which is the file's own.
TEST(FixedAddressHost, FramesLoggedByAddressAlone) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  const child_result host =
      run_host({.log = log, .actions = {"divzero:worker"}, .link = linkage::fixed_address});
  ASSERT_EQ(host.term_signal, SIGFPE) << host.describe();
  ASSERT_NE(read_file(log).find(crash_host(linkage::fixed_address) + "() [0x"), std::string::npos);
  const child_result tool = run_tool({"--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  const json crash = json_lines(tool.out).at(0);
  expect_handler_folded(crash);
  const json &frame = fault_frame(crash);
  EXPECT_TRUE(frame["offset"].is_null()) << frame["logged"].string;
  EXPECT_EQ(frame["module_offset"].string, frame["address"].string);
  expect_at(frame, "divide(int)", crash_line(crash_host_source(), "divzero"));
}

// The same program logged by a name that finds nothing where the log is
// read (a program since moved, or a log of a layer that named the program
// by a relative argv[0]): the frame keeps its address, which is the file's
// own, so that the text can be looked up later; given the program, it is
// read as any other.
TEST(FixedAddressHost, AProgramNotFoundKeepsItsAddress) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  const std::filesystem::path program = crash_host(linkage::fixed_address);
  const child_result host =
      run_host({.log = log, .actions = {"divzero:worker"}, .link = linkage::fixed_address});
  ASSERT_EQ(host.term_signal, SIGFPE) << host.describe();
  ASSERT_NE(read_file(log).find(program.string() + "() [0x"), std::string::npos) << read_file(log);
  const std::string logged = "./" + program.filename().string();
  std::string moved = read_file(log);
  for (size_t at = 0; (at = moved.find(program.string(), at)) != std::string::npos;) {
    moved.replace(at, program.string().size(), logged);
    at += logged.size();
  }
  write_file(log, moved);
  const std::string frame_head = logged + "() [0x";
  ASSERT_NE(read_file(log).find(frame_head), std::string::npos) << read_file(log);

  const child_result text = run_tool({log}, {}, dir.path());
  EXPECT_EQ(text.exit_code, 0) << text.describe();
  size_t with_address = 0;
  for (const std::string &line : split_lines(text.out)) {
    if (line.find(logged + "()") == std::string::npos) continue;
    EXPECT_NE(line.find(frame_head), std::string::npos) << "no address: " << line;
    with_address += line.find(frame_head) != std::string::npos;
  }
  EXPECT_GE(with_address, 2u) << text.out;

  const json lost = crash_of(run_tool({"--json", log}, {}, dir.path()));
  const json &frame = fault_frame(lost);
  EXPECT_EQ(frame["module"].string, logged);
  EXPECT_EQ(frame["module_offset"].string, frame["address"].string) << frame["logged"].string;
  EXPECT_NE(notes_of(frame).find("not found: " + logged), std::string::npos) << notes_of(frame);

  const json found = crash_of(run_tool({"--json", "--exe", program.string(), log}, {}, dir.path()));
  expect_at(fault_frame(found), "divide(int)", crash_line(crash_host_source(), "divzero"));
}

// Crashes the example host with its actions, then reads the first crash of
// its log back from vorn-crash --json.
void report_example_host(const std::vector<std::string> &actions, int end_signal,
                         const std::string &log, json *crash, std::string *report) {
  child_options o;
  o.program = VORN_HOST_PATH;
  o.args = {o.program};
  o.args.insert(o.args.end(), actions.begin(), actions.end());
  o.env = {"VORN_LOG=" + log};
  const child_result host = run_child(o);
  ASSERT_EQ(host.term_signal, end_signal) << host.describe();
  const child_result tool = run_tool({"--json", log});
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  *crash = json_lines(tool.out).at(0);
  *report = tool.out;
}

// The example host the demo crashes: its fault in a worker thread.
TEST(ExampleHost, ReportNamesHostFault) {
  temp_dir dir;
  json crash;
  std::string report;
  ASSERT_NO_FATAL_FAILURE(
      report_example_host({"crash:SEGV:other:idle:3"}, SIGSEGV, dir / "host.log", &crash, &report));
  const json &frame = fault_frame(crash);
  // An extern "C" function: gcc names it by the namespace it stands in,
  // clang by its C name.
  EXPECT_TRUE(frame["function"].string == "(anonymous namespace)::host_fault" ||
              frame["function"].string == "host_fault")
      << frame["function"].string;
  EXPECT_EQ(base_name(frame["file"].string), "fault_host.cpp");
  EXPECT_EQ(frame["line"].integer(), crash_line(VORN_HOST_SOURCE, "segv"));
  EXPECT_NE(crash["tid"].integer(), crash["pid"].integer());
}

// A callback that faults inside the handler's run: the trace holds two
// signal trampolines, and the frame after each is an interrupted instruction.
TEST(ExampleHost, CallbackFaultingInsideTheHandler) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  json crash;
  std::string report;
  ASSERT_NO_FATAL_FAILURE(
      report_example_host({"cbfault:SEGV", "crash:HUP:main:idle"}, SIGSEGV, log, &crash, &report));
  const std::vector<json> &frames = crash["frames"].items;
  std::vector<size_t> trampolines;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i]["trampoline"].boolean) trampolines.push_back(i);
    EXPECT_EQ(frames[i]["interrupted"].boolean, i > 0 && frames[i - 1]["trampoline"].boolean) << i;
  }
  ASSERT_EQ(trampolines.size(), 2u) << report;
  const json &fault = fault_frame(crash);
  EXPECT_EQ(fault["index"].integer(), static_cast<long>(trampolines[0] + 1));
  EXPECT_TRUE(fault["function"].string == "(anonymous namespace)::host_fault" ||
              fault["function"].string == "host_fault")
      << fault["function"].string;
  EXPECT_EQ(fault["line"].integer(), crash_line(VORN_HOST_SOURCE, "segv"));
  // Only the inner run's own frames fold; the outer handler's stay in view.
  EXPECT_FALSE(frames[trampolines[1]]["handler"].boolean);

  const child_result text = run_tool({log});
  const size_t fold = text.out.find("the signal handler's own: ");
  ASSERT_NE(fold, std::string::npos) << text.out;
  const std::string fold_line = text.out.substr(fold, text.out.find('\n', fold) - fold);
  EXPECT_EQ(fold_line.find(", ,"), std::string::npos) << fold_line;
}

}  // namespace
