// How the raw trace names its frames without the crash reader: functions the
// program does not export, from its symbol table; the program by the file
// that runs rather than by its argv[0]; a frame too long for its line cut and
// marked; a return address named by its call. Each case is a real host
// process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

using vorn_test::PrintTo;

namespace fs = std::filesystem;

// The host's static function, as its symbol table spells it.
const std::string k_static_symbol = "_ZN12_GLOBAL__N_116host_static_stepEi";

struct static_case {
  std::string name;
  std::string program;
  bool has_symbol_table;
};

const static_case k_static_cases[] = {
    {"with_symbol_table", VORN_HOST_PATH, true},
    {"stripped", VORN_STRIPPED_HOST_PATH, false},
};

class StaticFrame : public ::testing::TestWithParam<static_case> {};

// The frame right above the fault's is the static function: named
// "module(name+0xoff) [0x...]" from the symbol table, or, stripped, in the
// loader's form "module(+0xoff) [0x...]"; exported ones are named either way.
TEST_P(StaticFrame, NamedFromTheSymbolTableWhereThereIsOne) {
  const static_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  if (!fs::exists(c.program)) GTEST_SKIP() << c.program << " was not made (no strip tool)";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"staticcall:SEGV"}, log_path};
  o.program = c.program;
  const host_result r = run_host(o);
  ASSERT_NO_FATAL_FAILURE(expect_ending(r, SIGSEGV));
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  ASSERT_EQ(t.markers, 2) << r.describe();
  const long fault = frame_index(t.frames, "host_fault");
  ASSERT_GE(fault, 0) << r.describe();
  ASSERT_LT(fault + 1, long(t.frames.size()));
  const std::string &above = t.frames[size_t(fault + 1)].message;
  EXPECT_TRUE(looks_like_frame(above)) << above;
  const std::string program = fs::canonical(c.program).string();
  if (c.has_symbol_table) {
    EXPECT_EQ(above.rfind(program + "(" + k_static_symbol + "+0x", 0), 0u) << above;
  } else {
    EXPECT_EQ(above.rfind(program + "(+0x", 0), 0u) << above;
  }
  EXPECT_GE(frame_index(t.frames, "host_recurse"), fault + 2) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Programs, StaticFrame, ::testing::ValuesIn(k_static_cases),
                         [](const auto &info) { return info.param.name; });

struct argv0_case {
  std::string name;
  std::string argv0;
  bool in_host_dir;  // run from the host's folder
};

const argv0_case k_argv0_cases[] = {
    {"process_title", "myservice: worker", false},
    {"relative", "./" + fs::path(VORN_HOST_PATH).filename().string(), true},
};

class ProgramPath : public ::testing::TestWithParam<argv0_case> {};

// The program's module line and frames give the file that runs, whatever
// argv[0] says.
TEST_P(ProgramPath, IsTheRealFileNotArgv0) {
  const argv0_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  vorn_test::child_command command;
  command.argv = {c.argv0, "crash:ABRT:main:idle"};
  command.program = VORN_HOST_PATH;
  command.env = vorn_test::environment_with({"VORN_LOG=" + log_path});
  if (c.in_host_dir) command.cwd = fs::path(VORN_HOST_PATH).parent_path().string();
  vorn_test::child_process child(command, std::chrono::milliseconds(k_deadline_ms));
  const vorn_test::child_ending e = child.finish();
  ASSERT_FALSE(e.timed_out);
  ASSERT_EQ(e.term_signal, SIGABRT) << e.err;
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGABRT);
  ASSERT_EQ(t.markers, 2);
  const std::string program = fs::canonical(VORN_HOST_PATH).string();
  const long fault = frame_index(t.frames, "host_fault");
  ASSERT_GE(fault, 0);
  EXPECT_EQ(t.frames[size_t(fault)].message.rfind(program + "(host_fault+0x", 0), 0u)
      << t.frames[size_t(fault)].text;
  long program_lines = 0;
  for (const log_line &m : t.modules) {
    EXPECT_EQ(m.message.find(c.argv0), std::string::npos) << m.text;
    program_lines += m.message.rfind("module: " + program + " build-id ", 0) == 0;
  }
  EXPECT_EQ(program_lines, 1);
}

INSTANTIATE_TEST_SUITE_P(Argv0, ProgramPath, ::testing::ValuesIn(k_argv0_cases),
                         [](const auto &info) { return info.param.name; });

// A frame whose call is its function's last instruction returns to the
// first byte of the next function: it is named after the call's function,
// at its return address less one, as the crash reader names it. The
// interrupted frame is named where it stands.
TEST(ReturnAddress, NamedByTheCallNotTheNextFunction) {
  const auto [r, log, t] = run_to_clean_end({"noret:SEGV"}, SIGSEGV);
  const long fault = frame_index(t.frames, "host_fault");
  ASSERT_GE(fault, 0) << r.describe();
  ASSERT_LT(fault + 1, long(t.frames.size()));
  const std::string &caller = t.frames[size_t(fault + 1)].message;
  EXPECT_NE(caller.find("(host_noret_call+0x"), std::string::npos) << caller;
  EXPECT_FALSE(names(t.frames, "host_innocent_neighbour")) << r.describe();
  EXPECT_EQ(frame_index(t.frames, "host_recurse"), fault + 2) << r.describe();
}

TEST(LongFrame, IsKeptCutToFitAndMarked) {
  const auto [r, log, t] = run_to_clean_end({"crash:SEGV:main:longname"}, SIGSEGV);
  EXPECT_EQ(r.err.find("Failed to vsnprintf"), std::string::npos) << r.err;
  bool found = false;
  for (const log_line &f : t.frames) {
    if (f.message.find("host_long_name_fault") == std::string::npos) continue;
    found = true;
    EXPECT_LE(f.text.size() + 1, 1023u);
    EXPECT_NE(f.message.find("..."), std::string::npos) << "the cut is marked";
    EXPECT_TRUE(looks_like_frame(f.message)) << "offset and address kept: " << f.message;
    EXPECT_NE(f.message.find("(_Z20host_long_name_faultIJLi0ELi1ELi2E"), std::string::npos);
  }
  EXPECT_TRUE(found) << "the long frame is in the trace";
}

}  // namespace
