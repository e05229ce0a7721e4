// Crashes of the kinds services really have, each in a real host process
// with a deadline: stack overflows on worker threads, small stacks, a host's
// own small alternate stack, calls through bad pointers, a full descriptor
// table, a log folder moved away. And what the trace says beyond its frames:
// the fault line before it and the module lines after it.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "crash_checks.h"
#include "elf_build_id.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

// The process ended by itself within its deadline (by exit or by the
// signal: the exit status is not the point here), leaving a whole log and
// one marker pair for sig whose frames are well formed.
void expect_trace(const host_result &r, const std::vector<log_line> &log, const trace_view &t,
                  int sig) {
  ASSERT_FALSE(r.timed_out) << r.describe();
  for (const log_line &line : log) EXPECT_TRUE(line.whole) << "torn line: " << line.text;
  ASSERT_EQ(t.markers, 2) << "markers for " << sig << "\n" << r.describe();
  EXPECT_EQ(t.other_markers, 0);
  ASSERT_FALSE(t.frames.empty());
  for (const log_line &f : t.frames) EXPECT_TRUE(looks_like_frame(f.message)) << f.text;
}

long count_with_prefix(const std::vector<log_line> &log, const std::string &prefix) {
  long n = 0;
  for (const log_line &line : log) n += line.message.rfind(prefix, 0) == 0;
  return n;
}

// The index of the first frame naming function, or -1.
long frame_index(const std::vector<log_line> &frames, const std::string &function) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].message.find("(" + function + "+") != std::string::npos) return long(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Stacks: every thread that logs is covered, and the stack the signal
// arrives on may be small.

struct stack_case {
  std::string name;
  std::vector<std::string> args;
  std::string function;      // a frame of the trace names it
  std::string thread_lines;  // the faulting thread's lines, all in the log
  long thread_line_count;
  // The signal arrives on the thread's own small stack, which must hold the
  // kernel's signal frame: larger with each vector extension the processor has.
  bool on_own_stack = false;
};

void PrintTo(const stack_case &c, std::ostream *os) {
  *os << c.name;
}

const stack_case k_stack_cases[] = {
    {"worker_overflow", {"workerdeep:30"}, "host_overflow", "worker line ", 30},
    {"small_stack_2k_in_use", {"smallstack:16:2"}, "host_fault", "", 0, true},
    {"small_stack_5k_in_use", {"smallstack:16:5"}, "host_fault", "", 0, true},
    {"most_of_32k_in_use", {"smallstack:32:20"}, "host_fault", "", 0, true},
    {"small_stack_that_logged_6k_in_use",
     {"smallstack:16:6:log"},
     "host_fault",
     "small stack line",
     1},
    {"own_sigstksz_stack_overflow", {"ownalt:8"}, "host_overflow", "ownalt line ", 1},
};

class ThreadStack : public ::testing::TestWithParam<stack_case> {};

TEST_P(ThreadStack, FaultEndsInATraceWithEveryLine) {
  const stack_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  // These stacks leave the kernel's frame about 4 KiB (of the 3.3 KiB an
  // AVX-512 machine needs); a processor with larger registers needs more.
  if (c.on_own_stack && getauxval(AT_MINSIGSTKSZ) > 4096) {
    GTEST_SKIP() << "the kernel's signal frame is larger than these stacks have room for";
  }
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  std::vector<std::string> args = {"cb:1", "log:30"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const host_result r = run_host({args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  EXPECT_TRUE(names(t.frames, c.function)) << r.describe();
  EXPECT_EQ(callback_lines(r.out).size(), 1u) << r.describe();
  EXPECT_EQ(expect_main_lines_once(log), 30);
  if (c.thread_line_count > 0) {
    EXPECT_EQ(count_with_prefix(log, c.thread_lines), c.thread_line_count);
  }
}

INSTANTIATE_TEST_SUITE_P(Stacks, ThreadStack, ::testing::ValuesIn(k_stack_cases),
                         [](const auto &info) { return info.param.name; });

// A thread that set up its own alternate stack keeps it, and the signal's
// arrival uses no more of it than the kernel's frame and a little more.
TEST(ThreadStacks, HostsOwnStackIsKeptAndBarelyUsed) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"cbaltuse", "ownalt:8"}, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_NE(r.out.find("ownalt kept\n"), std::string::npos) << r.describe();
  const std::vector<std::string> got = callback_lines(r.out);
  ASSERT_EQ(got.size(), 1u) << r.describe();
  const std::string used_text = " altstack used ";
  const size_t at = got[0].find(used_text);
  ASSERT_NE(at, std::string::npos) << got[0];
  const long used = std::stol(got[0].substr(at + used_text.size()));
  // The kernel's signal frame on this machine, and a few hundred bytes.
  const long kernel_frame = static_cast<long>(getauxval(AT_MINSIGSTKSZ));
  EXPECT_LE(used, kernel_frame + 1024) << "kernel frame " << kernel_frame;
}

// Threads that log and end give their stacks back: two hundred of them
// leave the process with about the mappings it had.
TEST(ThreadStacks, GivenBackWhenTheThreadEnds) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"churn:200"}, log_path});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(r.out, found, std::regex(R"(maps (\d+) (\d+)\n)"));
    return found;
  }();
  ASSERT_EQ(m.size(), 3u) << r.describe();
  EXPECT_LT(std::stol(m[2]) - std::stol(m[1]), 20) << r.describe();
  EXPECT_EQ(count_with_prefix(read_log(log_path), "churn line"), 200);
}

// ---------------------------------------------------------------------------
// The fault line.

struct fault_line_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  // The line's text after "fault: "; its last group is the instruction.
  std::string pattern;
  std::string function;  // the interrupted frame names it; empty: a bare address
};

void PrintTo(const fault_line_case &c, std::ostream *os) {
  *os << c.name;
}

// Lower-case hex without leading zeros.
const std::string k_hex = "0x(?:0|[1-9a-f][0-9a-f]*)";

const fault_line_case k_fault_lines[] = {
    {"null_write",
     {"crash:SEGV:main:idle"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"read_beyond_the_file",
     {"crash:BUS:main:idle"},
     SIGBUS,
     "SIGBUS reading address " + k_hex + " \\(no page to give\\) at instruction (" +
         k_hex + ")",
     "host_fault"},
    {"divide_by_zero",
     {"crash:FPE:main:idle"},
     SIGFPE,
     "SIGFPE \\(integer divide by zero\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"divide_overflow",
     {"divide:overflow"},
     SIGFPE,
     "SIGFPE \\(integer divide overflow\\) at instruction (" + k_hex + ")",
     "host_divide"},
    {"divide_by_zero_register",
     {"divide:zero"},
     SIGFPE,
     "SIGFPE \\(integer divide by zero\\) at instruction (" + k_hex + ")",
     "host_divide"},
    {"divide_by_a_divisor_in_memory",
     {"divide:memory"},
     SIGFPE,
     "SIGFPE \\(divide error, by zero or overflow\\) at instruction (" + k_hex + ")",
     "host_divide"},
    {"right_after_the_bytes_of_a_system_call",
     {"syscallbytes"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_after_syscall_bytes"},
    {"smashed_frame_pointer",
     {"crash:SEGV:main:smashfp"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_smash_frame_pointer"},
    {"illegal_instruction",
     {"crash:ILL:main:idle"},
     SIGILL,
     "SIGILL \\(illegal opcode\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"breakpoint",
     {"crash:TRAP:main:idle"},
     SIGTRAP,
     "SIGTRAP \\(breakpoint\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"stack_overflow",
     {"workerdeep:1"},
     SIGSEGV,
     "SIGSEGV writing address " + k_hex + " \\(protected\\) at instruction (" + k_hex + ")",
     "host_overflow"},
    {"null_call",
     {"nullcall"},
     SIGSEGV,
     "SIGSEGV executing address 0x0 \\(not mapped\\) at instruction (0x0)",
     ""},
    {"call_into_data",
     {"datacall"},
     SIGSEGV,
     "SIGSEGV executing address (" + k_hex + ") \\(protected\\) at instruction \\1",
     ""},
    // A run started by SIGTERM, whose callback then faults: that fault's trace.
    {"null_write_in_a_callback",
     {"cbfault:SEGV", "crash:TERM:main:idle"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     "host_fault"},
    {"null_write_in_generated_code",
     {"jitcall"},
     SIGSEGV,
     "SIGSEGV writing address 0x0 \\(not mapped\\) at instruction (" + k_hex + ")",
     ""},
};

class FaultLine : public ::testing::TestWithParam<fault_line_case> {};

TEST_P(FaultLine, StandsRightBeforeTheOpeningMarker) {
  const fault_line_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_trace(r, log, t, c.sig);
  ASSERT_GE(t.first, 1u);
  const log_line &line = log[t.first - 1];
  EXPECT_EQ(line.level, "EXCEPTION");
  EXPECT_EQ(line.tid, log[t.first].tid);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line.message, m, std::regex("fault: " + c.pattern))) << line.text;
  // The instruction is the interrupted frame's address, which the trace
  // names as its function or shows bare.
  const std::string address = "[" + m[m.size() - 1].str() + "]";
  bool found = false;
  for (const log_line &f : t.frames) {
    if (f.message.size() < address.size() ||
        f.message.compare(f.message.size() - address.size(), address.size(), address) != 0) {
      continue;
    }
    found = true;
    if (c.function.empty()) {
      EXPECT_EQ(f.message, address);
    } else {
      EXPECT_NE(f.message.find("(" + c.function + "+"), std::string::npos) << f.text;
    }
  }
  EXPECT_TRUE(found) << "no frame at " << address;
  EXPECT_EQ(count_with_prefix(log, "fault: "), 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultLine, ::testing::ValuesIn(k_fault_lines),
                         [](const auto &info) { return info.param.name; });

// Signals sent rather than raised by a fault: no fault line, even for the
// fault signals, and whatever the thread's last fault was.
struct sent_case {
  std::string name;
  std::vector<std::string> args;
  int sig;
  int sent;  // sent from outside once the host waits; 0: raised by the host
};

void PrintTo(const sent_case &c, std::ostream *os) {
  *os << c.name;
}

const sent_case k_sent[] = {
    {"raised_term", {"crash:TERM:main:idle"}, SIGTERM, 0},
    {"abort", {"crash:ABRT:main:idle"}, SIGABRT, 0},
    {"raised_hup", {"crash:HUP:main:idle"}, SIGHUP, 0},
    {"killed_segv", {"wait"}, SIGSEGV, SIGSEGV},
    {"killed_fpe", {"wait"}, SIGFPE, SIGFPE},
    {"killed_trap", {"wait"}, SIGTRAP, SIGTRAP},
    {"killed_bus", {"wait"}, SIGBUS, SIGBUS},
};

class SentSignal : public ::testing::TestWithParam<sent_case> {};

TEST_P(SentSignal, HasNoFaultLine) {
  const sent_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{c.args, log_path};
  o.signal_when_waiting = c.sent;
  const host_result r = run_host(o);
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, c.sig);
  expect_trace(r, log, t, c.sig);
  EXPECT_EQ(count_with_prefix(log, "fault:"), 0) << log[t.first - 1].text;
}

INSTANTIATE_TEST_SUITE_P(Faults, SentSignal, ::testing::ValuesIn(k_sent),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Calls that went nowhere: the callers are still in the trace, after the
// interrupted address shown bare.

struct nowhere_case {
  std::string name;
  std::string action;
  std::string caller;
};

void PrintTo(const nowhere_case &c, std::ostream *os) {
  *os << c.name;
}

const nowhere_case k_nowhere[] = {
    {"null_function_pointer", "nullcall", "host_null_call"},
    {"call_into_data", "datacall", "host_data_call"},
    {"generated_code_with_a_frame_pointer", "jitcall", "host_jit_call"},
};

class CallToNowhere : public ::testing::TestWithParam<nowhere_case> {};

TEST_P(CallToNowhere, TraceKeepsEveryCaller) {
  const nowhere_case &c = GetParam();
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{c.action}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  const long caller = frame_index(t.frames, c.caller);
  ASSERT_GE(caller, 1) << r.describe();
  EXPECT_TRUE(std::regex_match(t.frames[caller - 1].message, std::regex(R"(\[0x[0-9a-f]+\])")))
      << "the interrupted address, bare, right before its caller: " << t.frames[caller - 1].text;
  const long recurse = frame_index(t.frames, "host_recurse");
  const long main_frame = frame_index(t.frames, "main");
  EXPECT_GT(recurse, caller);
  EXPECT_GT(main_frame, recurse);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallToNowhere, ::testing::ValuesIn(k_nowhere),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The module lines.

// The modules of the frames, as the frames spell them, in order of first appearance.
std::vector<std::string> frame_modules(const std::vector<log_line> &frames) {
  std::vector<std::string> modules;
  for (const log_line &f : frames) {
    const size_t open = f.message.find('(');
    if (open == std::string::npos) continue;
    const std::string path = f.message.substr(0, open);
    if (std::find(modules.begin(), modules.end(), path) == modules.end()) modules.push_back(path);
  }
  return modules;
}

TEST(ModuleLines, OnePerModuleOfTheTraceWithItsBuildId) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({{"crash:SEGV:main:idle"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  const std::vector<std::string> expected = frame_modules(t.frames);
  ASSERT_GE(expected.size(), 3u) << "the host, the layer and the C library";
  ASSERT_EQ(t.modules.size(), expected.size()) << r.describe();
  EXPECT_EQ(t.end, log.size() - 1);
  const std::regex line(R"(module: (.*) build-id ([0-9a-f]+|none))");
  for (size_t i = 0; i < expected.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t.modules[i].message, m, line)) << t.modules[i].text;
    EXPECT_EQ(m[1].str(), expected[i]);
    EXPECT_EQ(m[2].str(), vorn_test::elf_build_id(expected[i])) << expected[i];
  }
}

// A module without a build-id note says so.
TEST(ModuleLines, AModuleWithoutABuildIdSaysNone) {
  if (k_asan) GTEST_SKIP() << "the address sanitizer handles faults itself";
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const std::string library = VORN_NO_BUILD_ID_LIBRARY;
  ASSERT_EQ(vorn_test::elf_build_id(library), "none");
  const host_result r = run_host({{"dlcall:" + library + ":no_build_id_fault"}, log_path});
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  EXPECT_TRUE(names(t.frames, "no_build_id_fault")) << r.describe();
  const std::vector<std::string> expected = frame_modules(t.frames);
  ASSERT_EQ(t.modules.size(), expected.size()) << r.describe();
  long found = 0;
  for (const log_line &m : t.modules) {
    found += m.message == "module: " + library + " build-id none";
  }
  EXPECT_EQ(found, 1) << r.describe();
}

// The program is replaced on disk while it runs, as a redeploy does: the
// module line names the build that ran, read from the mapped program.
TEST(ModuleLines, ABuildReplacedOnDiskIsNotTheOneNamed) {
  temp_dir dir;
  const std::string program = dir / "host";
  std::filesystem::copy_file(VORN_HOST_PATH, program);
  size_t desc = 0;
  const std::string ran = vorn_test::elf_build_id(program, &desc);
  ASSERT_NE(ran, "none");
  // The newer build: the same program with another build-id.
  const std::string newer = dir / "host.new";
  std::filesystem::copy_file(VORN_HOST_PATH, newer);
  std::filesystem::permissions(newer, std::filesystem::perms::owner_all);
  {
    std::fstream f(newer, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(desc));
    const char first = static_cast<char>(f.get());
    f.seekp(static_cast<std::streamoff>(desc));
    f.put(static_cast<char>(first ^ 0xff));
  }
  const std::string replaced = vorn_test::elf_build_id(newer);
  ASSERT_NE(replaced, ran);

  const std::string log_path = dir / "host.log";
  host_options o{{"wait"}, log_path};
  o.program = program;
  host_process p(o);
  ASSERT_TRUE(p.wait_for("waiting\n"));
  std::filesystem::rename(newer, program);
  ASSERT_EQ(vorn_test::elf_build_id(program), replaced);
  kill(p.pid(), SIGTERM);
  const host_result r = p.finish();
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGTERM);
  expect_trace(r, log, t, SIGTERM);
  bool named = false;
  for (const log_line &m : t.modules) {
    if (m.message.rfind("module: " + program + " ", 0) != 0) continue;
    named = true;
    EXPECT_EQ(m.message, "module: " + program + " build-id " + ran);
  }
  EXPECT_TRUE(named) << r.describe();
}

// ---------------------------------------------------------------------------
// No descriptor left: the pair and named frames all the same.

struct no_fd_case {
  std::string name;
  std::vector<std::string> args;
};

void PrintTo(const no_fd_case &c, std::ostream *os) {
  *os << c.name;
}

const no_fd_case k_no_fd[] = {
    {"stream_open", {"log:5", "nofd", "crash:SEGV:main:idle"}},
    {"stream_closed_before", {"log:5", "flush", "nofd", "crash:SEGV:main:idle"}},
    // The host's five callbacks take every slot: the log's close is dropped.
    {"log_close_not_registered", {"cb:5", "frame", "log:5", "nofd", "crash:SEGV:main:idle"}},
};

class NoDescriptorLeft : public ::testing::TestWithParam<no_fd_case> {};

TEST_P(NoDescriptorLeft, TraceIsWrittenWithNamedFrames) {
  const no_fd_case &c = GetParam();
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result r = run_host({c.args, log_path});
  EXPECT_NE(r.out.find("no descriptor left\n"), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  const trace_view t = find_trace(log, SIGSEGV);
  expect_trace(r, log, t, SIGSEGV);
  EXPECT_TRUE(names(t.frames, "host_fault")) << r.describe();
  EXPECT_EQ(expect_main_lines_once(log), 5);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NoDescriptorLeft, ::testing::ValuesIn(k_no_fd),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The log's folder moved away: the lines are in the moved file, and the
// crash lands whole where it can.

struct moved_case {
  std::string name;
  std::vector<std::string> before;  // actions before the folder moves
  bool on_stderr;                   // the stream was closed by the log's own callback
};

void PrintTo(const moved_case &c, std::ostream *os) {
  *os << c.name;
}

const moved_case k_moved[] = {
    {"log_closed_by_its_callback", {"log:5"}, true},
    {"stream_still_open", {"cb:5", "frame", "log:5"}, false},
};

class MovedLogFolder : public ::testing::TestWithParam<moved_case> {};

TEST_P(MovedLogFolder, CrashLandsWholeOnce) {
  const moved_case &c = GetParam();
  temp_dir dir;
  std::filesystem::create_directory(dir / "logs");
  const std::string log_path = dir / "logs/host.log";
  const std::string moved = dir / "moved";
  std::vector<std::string> args = c.before;
  args.push_back("mvdir:" + moved);
  args.push_back("crash:SEGV:main:idle");
  const host_result r = run_host({args, log_path});
  ASSERT_FALSE(r.timed_out) << r.describe();
  const std::vector<log_line> log = read_log(moved + "/host.log");
  EXPECT_EQ(expect_main_lines_once(log), 5);
  const std::string err_path = dir / "stderr.log";
  std::ofstream(err_path) << r.err;
  // Standard error holds the log's lines among whatever else the process
  // wrote there (a sanitizer's warnings): only the log's lines are read.
  std::vector<log_line> err;
  for (const log_line &line : read_log(err_path)) {
    if (line.whole) err.push_back(line);
  }
  const trace_view in_file = find_trace(log, SIGSEGV);
  const trace_view on_stderr = find_trace(err, SIGSEGV);
  expect_trace(r, c.on_stderr ? err : log, c.on_stderr ? on_stderr : in_file, SIGSEGV);
  EXPECT_EQ((c.on_stderr ? in_file : on_stderr).markers, 0) << "the crash lands once";
  EXPECT_TRUE(names((c.on_stderr ? on_stderr : in_file).frames, "host_fault"));
  EXPECT_FALSE(std::filesystem::exists(log_path)) << "nothing is made where the log was";
}

INSTANTIATE_TEST_SUITE_P(Moved, MovedLogFolder, ::testing::ValuesIn(k_moved),
                         [](const auto &info) { return info.param.name; });

}  // namespace
