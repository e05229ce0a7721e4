// Whether the files at hand are the build that crashed, and where they are:
// the build-ids the trace logs after its closing marker, the logged symbols
// of an older log, the fault line before the opening marker, a trace at the
// handler's frame limit, --exe and --module-path, and how names and source
// lines read in the text report.
//
// And the build fetched by its build-id from a debuginfod server on this
// machine, when the program is gone.
//
// The library writes no fault or module lines yet: these tests add them to
// a real crash log of the host, in the agreed format, with the build-ids
// read from the files by a reader of their own.
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "elf_build_id.h"
#include "report_support.h"

using namespace crash_reader_test;

namespace {

const std::string k_marker_11 = "################# trace_info_11 ##################";

// The line's prefix "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][EXCEPTION]: ".
std::string prefix_of(const std::string &line) {
  return line.substr(0, line.find("]: ") + 3);
}

// The module of a frame line's message, as the frame line spells it.
std::string module_of(const std::string &message) {
  const size_t open = message.find('(');
  return open == std::string::npos ? "" : message.substr(0, open);
}

// What the handler writes around the last trace of the log, added to it:
// the fault line before the opening marker and the module lines after the
// closing one. A module's build-id is read from its file unless given.
struct trace_lines {
  std::string fault{};                       // the message; empty: none
  bool modules = false;                      // write the module lines
  std::map<std::string, std::string> ids{};  // a module's logged build-id, given
};

void add_trace_lines(const std::string &log, const trace_lines &add) {
  std::vector<std::string> lines = split_lines(read_file(log));
  size_t opening = lines.size();
  size_t closing = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() < k_marker_11.size() ||
        lines[i].compare(lines[i].size() - k_marker_11.size(), k_marker_11.size(), k_marker_11) !=
            0)
      continue;
    if (opening == lines.size() || closing != lines.size()) {
      opening = i;
      closing = lines.size();
    } else {
      closing = i;
    }
  }
  ASSERT_LT(closing, lines.size()) << "no whole trace in " << log;
  const std::string prefix = prefix_of(lines[opening]);
  std::vector<std::string> module_lines;
  std::vector<std::string> seen;
  for (size_t i = opening + 1; i < closing; ++i) {
    const std::string module = module_of(lines[i].substr(prefix.size()));
    if (module.empty() || std::find(seen.begin(), seen.end(), module) != seen.end()) continue;
    seen.push_back(module);
    const auto given = add.ids.find(module);
    module_lines.push_back(
        prefix + "module: " + module + " build-id " +
        (given != add.ids.end() ? given->second : vorn_test::elf_build_id(module)));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == opening && !add.fault.empty()) text += prefix + add.fault + "\n";
    text += lines[i] + "\n";
    if (i == closing && add.modules) {
      for (const std::string &m : module_lines) text += m + "\n";
    }
  }
  write_file(log, text);
}

bool in_c_library(const json &frame) {
  return frame["module"].string.find("libc.so") != std::string::npos;
}

// A copy of a host at dir/name that crashed writing through null on its first
// thread, its log as an older library wrote it.
std::string crashed_copy(const temp_dir &dir, linkage l, const std::string &name = "crash_host") {
  std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
  const std::string program = dir / name;
  std::filesystem::copy_file(crash_host(l), program);
  const child_result host =
      run_host({.log = dir / "host.log", .actions = {"null:main"}, .program = program});
  EXPECT_TRUE(ended_as_planned(host, {"null:main"})) << host.describe();
  strip_fault_and_module_lines(dir / "host.log");
  return program;
}

// The program replaced by another build, given a time before the crash, as
// a package install or "cp -p" leaves it.
void replace_with(const std::string &program, linkage build) {
  std::filesystem::copy_file(crash_host(build), program,
                             std::filesystem::copy_options::overwrite_existing);
  set_mtime(program, 978307200);  // 2001
}

TEST(BuildId, RebuiltProgramWithAnOlderTimeIsNotTheCrashedBuild) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  const std::string crashed_id = vorn_test::elf_build_id(program);
  ASSERT_NE(crashed_id, "none");
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(dir / "host.log", {.modules = true}));
  replace_with(program, linkage::rebuilt);
  ASSERT_NE(vorn_test::elf_build_id(program), crashed_id);

  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  EXPECT_TRUE(frame["not_crashed_build"].boolean) << notes_of(frame);
  EXPECT_NE(notes_of(frame).find("not the crashed build: the trace logged build-id " + crashed_id),
            std::string::npos)
      << notes_of(frame);
  bool saw_c_library = false;
  for (const json &f : crash["frames"].items) {
    if (!in_c_library(f)) continue;
    saw_c_library = true;
    EXPECT_FALSE(f["not_crashed_build"].boolean) << f["logged"].string << ": " << notes_of(f);
  }
  EXPECT_TRUE(saw_c_library);
  size_t listed = 0;
  for (const json &m : crash["modules"].items) {
    if (m["module"].string != program) continue;
    EXPECT_EQ(m["build_id"].string, crashed_id);
    ++listed;
  }
  EXPECT_EQ(listed, 1u) << "the program's module line";
  const child_result text = run_tool({dir / "host.log"});
  EXPECT_NE(text.out.find("! not the crashed build"), std::string::npos) << text.out;
}

// A file with the logged build-id is the crashed build, whenever it was copied.
TEST(BuildId, SameBuildCopiedAfterTheCrashIsTrusted) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(dir / "host.log", {.modules = true}));
  set_mtime(program, time(nullptr) + 3600);
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  expect_resolved(frame);
  EXPECT_FALSE(frame["not_crashed_build"].boolean);
  EXPECT_EQ(notes_of(frame), "");
}

// A module logged with no build-id and a file that has one: not the same build.
TEST(BuildId, LoggedNoneAgainstAFileWithOne) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  ASSERT_NO_FATAL_FAILURE(
      add_trace_lines(dir / "host.log", {.modules = true, .ids = {{program, "none"}}}));
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  EXPECT_TRUE(frame["not_crashed_build"].boolean);
  EXPECT_NE(notes_of(frame).find("logged build-id none"), std::string::npos) << notes_of(frame);
}

// Without module lines, a symbol the log names must be where the trace put it.
TEST(BuildId, OlderLogChecksTheLoggedSymbols) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::rdynamic);
  const std::string log = dir / "host.log";
  const json before = crash_of(run_tool({"--json", log}));
  ASSERT_FALSE(fault_frame(before)["symbol"].is_null()) << "the frame is logged by its symbol";
  EXPECT_FALSE(fault_frame(before)["not_crashed_build"].boolean);
  EXPECT_EQ(notes_of(fault_frame(before)), "");

  replace_with(program, linkage::rebuilt_rdynamic);
  const json after = crash_of(run_tool({"--json", log}));
  const json &frame = fault_frame(after);
  EXPECT_TRUE(frame["not_crashed_build"].boolean) << notes_of(frame);
  EXPECT_NE(notes_of(frame).find("not the crashed build: write_null()+0x"), std::string::npos)
      << notes_of(frame);
}

TEST(FaultLine, ShownAtTheTopAndInJson) {
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string log = dir / "host.log";
  const json without = crash_of(run_tool({"--json", log}));
  EXPECT_TRUE(without["fault"].is_null());
  EXPECT_EQ(run_tool({log}).out.find("fault:"), std::string::npos);

  const std::string fault =
      "SIGSEGV writing address 0x0 (not mapped) at instruction 0x55d0c2a1b5be";
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(log, {.fault = "fault: " + fault}));
  const json crash = crash_of(run_tool({"--json", log}));
  const json &f = crash["fault"];
  ASSERT_FALSE(f.is_null()) << crash["before"].size();
  EXPECT_EQ(f["text"].string, fault);
  EXPECT_EQ(f["signal_name"].string, "SIGSEGV");
  EXPECT_EQ(f["access"].string, "writing");
  EXPECT_EQ(f["address"].string, "0x0");
  EXPECT_EQ(f["cause"].string, "not mapped");
  EXPECT_EQ(f["instruction"].string, "0x55d0c2a1b5be");
  for (const json &l : crash["before"].items) {
    EXPECT_EQ(l["message"].string.find("fault: "), std::string::npos) << "shown as context";
  }
  const std::vector<std::string> text = split_lines(run_tool({log}).out);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text[1], "  fault: " + fault);
}

// A fault line of another signal than its trace's marker is not the trace's
// fault: it stays an ordinary line of the context, in the text and the JSON.
TEST(FaultLine, OfAnotherSignalIsNotTheTracesFault) {
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string log = dir / "host.log";
  const std::string fault = "fault: SIGFPE (integer divide by zero) at instruction 0x401000";
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(log, {.fault = fault}));
  const json crash = crash_of(run_tool({"--json", log}));
  EXPECT_EQ(crash["signal"].integer(), 11);
  EXPECT_TRUE(crash["fault"].is_null()) << crash["fault"]["text"].string;
  ASSERT_FALSE(crash["before"].items.empty());
  EXPECT_EQ(crash["before"].items.back()["message"].string, fault);
  const std::string text = run_tool({log}).out;
  EXPECT_EQ(text.find("  fault: "), std::string::npos) << text;
  EXPECT_NE(text.find("[EXCEPTION]: " + fault), std::string::npos) << text;
}

// The library's own fault and module lines, read back from a real crash.
TEST(FaultLine, TheLibrarysOwnLinesRead) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(
      ended_as_planned(run_host({.log = log, .actions = {"null:worker"}}), {"null:worker"}));
  const json crash = crash_of(run_tool({"--json", log}));
  const json &f = crash["fault"];
  ASSERT_FALSE(f.is_null()) << read_file(log);
  EXPECT_EQ(f["signal_name"].string, "SIGSEGV");
  EXPECT_EQ(f["access"].string, "writing");
  EXPECT_EQ(f["address"].string, "0x0");
  EXPECT_EQ(f["cause"].string, "not mapped");
  const json &frame = fault_frame(crash);
  EXPECT_FALSE(frame["not_crashed_build"].boolean) << notes_of(frame);
  EXPECT_EQ(notes_of(frame).find("may not match"), std::string::npos) << notes_of(frame);
}

TEST(FrameLimit, TextSaysOuterFramesMayBeMissing) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(
      ended_as_planned(run_host({.log = log, .actions = {"overflow:main"}}), {"overflow:main"}));
  EXPECT_NE(run_tool({log}).out.find("  outer frames may be missing: the trace holds the "
                                     "handler's limit of 100 frames"),
            std::string::npos);
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"null:main"}}), {"null:main"}));
  EXPECT_EQ(run_tool({log}).out.find("outer frames may be missing"), std::string::npos);
}

// --exe applies to the program's frames, whatever path the log names.
TEST(Options, ExeWithAnotherNameAndFolder) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain);
  std::filesystem::remove(program);
  const std::string release = dir / "release/renamed_host";
  std::filesystem::create_directories(dir / "release");
  std::filesystem::copy_file(crash_host(linkage::plain), release);
  const child_result tool = run_tool({"--json", "--exe", release, dir / "host.log"});
  const json crash = crash_of(tool);
  expect_resolved(fault_frame(crash));
  EXPECT_EQ(fault_frame(crash)["module_file"].string, release);
  EXPECT_EQ(tool.err, "");
}

struct search_case {
  const char *name;
  bool as_root;  // the module below the folder at its logged path, else by base name
};

void PrintTo(const search_case &c, std::ostream *os) {
  *os << c.name;
}

class ModulePath : public testing::TestWithParam<search_case> {};

// A module that moved is found in a folder given with --module-path.
TEST_P(ModulePath, FindsAModuleThatMoved) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  const std::string folder = dir / "copy";
  const std::string moved = GetParam().as_root ? folder + program : folder + "/crash_host";
  std::filesystem::create_directories(std::filesystem::path(moved).parent_path());
  std::filesystem::rename(program, moved);
  const std::string empty = dir / "empty";
  std::filesystem::create_directories(empty);

  const child_result tool =
      run_tool({"--json", "--module-path", empty, "--module-path=" + folder, dir / "host.log"});
  const json crash = crash_of(tool);
  expect_resolved(fault_frame(crash));
  EXPECT_EQ(fault_frame(crash)["module_file"].string, moved);
  EXPECT_EQ(tool.err, "vorn-crash: note: --module-path " + empty +
                          " was not used: no module of a frame was found there\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModulePath,
                         testing::Values(search_case{"by_base_name", false},
                                         search_case{"under_it_as_a_root", true}),
                         [](const testing::TestParamInfo<search_case> &info) {
                           return info.param.name;
                         });

// Where several folders hold the module, the file with the logged build-id
// is read; without module lines, the first folder's.
TEST(ModulePath, TheFileWithTheLoggedBuildIdWins) {
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  std::filesystem::remove(program);
  const std::string newer = dir / "newer";
  const std::string release = dir / "release";
  for (const auto &[folder, build] :
       {std::pair{newer, linkage::rebuilt}, {release, linkage::plain}}) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(crash_host(build), folder + "/crash_host");
  }
  const std::string log = dir / "host.log";
  const std::vector<std::string> args = {"--json",        "--module-path", newer,
                                         "--module-path", release,         log};
  EXPECT_EQ(fault_frame(crash_of(run_tool(args)))["module_file"].string, newer + "/crash_host");

  ASSERT_NO_FATAL_FAILURE(add_trace_lines(
      log,
      {.modules = true, .ids = {{program, vorn_test::elf_build_id(release + "/crash_host")}}}));
  const json crash = crash_of(run_tool(args));
  const json &frame = fault_frame(crash);
  EXPECT_EQ(frame["module_file"].string, release + "/crash_host");
  expect_resolved(frame);
  EXPECT_FALSE(frame["not_crashed_build"].boolean) << notes_of(frame);
}

// An option that found nothing for any frame is said, in one line.
TEST(Options, ExeNotUsedIsSaid) {
  temp_dir dir;
  const std::string log = dir / "libs.log";
  const std::string prefix = "2026-12-17 04:12:27 [pid:7][tid:7][EXCEPTION]: ";
  write_file(log, prefix + k_marker_11 + "\n" + prefix +
                      "/lib/x86_64-linux-gnu/libc.so.6(+0x891f5) [0x7f00000891f5]\n" + prefix +
                      k_marker_11 + "\n");
  const child_result tool = run_tool({"--exe", crash_host(linkage::plain), log});
  EXPECT_EQ(tool.exit_code, 0) << tool.describe();
  EXPECT_EQ(tool.err, "vorn-crash: note: --exe " + crash_host(linkage::plain) +
                          " was not used: no frame is in a program (every module is a shared "
                          "library)\n");
}

TEST(TextReport, LambdaNamedByItsFunctionAndStandardNamesShortened) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(ended_as_planned(run_host({.log = log, .actions = {"map:main"}}), {"map:main"}));
  const std::string shortened = "lookup(std::map<std::string, int> const&, std::string const&) at ";
  const child_result text = run_tool({log});
  EXPECT_NE(text.out.find("  " + shortened), std::string::npos) << text.out;
  const child_result full = run_tool({"--full", log});
  EXPECT_EQ(full.out.find(shortened), std::string::npos) << full.out;
  EXPECT_NE(
      full.out.find("lookup(std::map<std::__cxx11::basic_string<char, std::char_traits<char>, "
                    "std::allocator<char> >, int, std::less<"),
      std::string::npos)
      << full.out;

  ASSERT_TRUE(
      ended_as_planned(run_host({.log = log, .actions = {"lambda:worker"}}), {"lambda:worker"}));
  const child_result lambda = run_tool({log});
  EXPECT_NE(lambda.out.find("  run_lambda()::{lambda}::operator() at "), std::string::npos)
      << lambda.out;
}

// The rebuilt host's source is indented with tabs.
TEST(TextReport, SourceTabsExpanded) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  ASSERT_TRUE(ended_as_planned(
      run_host({.log = log, .actions = {"null:main"}, .link = linkage::rebuilt}), {"null:main"}));
  const int line = crash_line(crash_host_rebuilt_source(), "null");
  ASSERT_EQ(line, crash_line(crash_host_source(), "null") + 3);
  const std::string source = split_lines(read_file(crash_host_rebuilt_source()))[line - 1];
  ASSERT_EQ(source.rfind("\t*target = 1;", 0), 0u) << source;
  const child_result text = run_tool({log});
  char focus[32];
  snprintf(focus, sizeof focus, ">   %3d | ", line);
  EXPECT_NE(text.out.find(focus + std::string(8, ' ') + source.substr(1) + "\n"), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("\\x09"), std::string::npos) << text.out;
}

// A port no one listens on now, on the loopback address.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

// The status line of one HTTP GET on the loopback address; empty when nothing answers.
std::string http_status(int port, const std::string &path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string status;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) status.assign(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return status.substr(0, status.find('\r'));
}

std::string in_path(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// A stripped program crashed and is gone; the server holds its unstripped
// build, found by the build-id the trace logged.
TEST(Debuginfod, GoneProgramFetchedByItsBuildId) {
  const std::string server = in_path("debuginfod");
  if (server.empty())
    GTEST_SKIP() << "no debuginfod server program (Debian: apt-get install debuginfod)";
  if (std::string(STRIP_PATH).empty())
    GTEST_SKIP() << "no strip program was found at configure time";
  temp_dir dir;
  const std::string program = crashed_copy(dir, linkage::plain, "run/crash_host");
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, program};
  ASSERT_EQ(run_child(strip).exit_code, 0);
  std::filesystem::remove(program);
  const std::string log = dir / "host.log";
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(
      log,
      {.modules = true, .ids = {{program, vorn_test::elf_build_id(crash_host(linkage::plain))}}}));
  std::filesystem::create_directories(dir / "serve");
  std::filesystem::copy_file(crash_host(linkage::plain), dir / "serve/crash_host");
  const std::string id = vorn_test::elf_build_id(crash_host(linkage::plain));

  const std::string cache = dir / "cache";
  const child_result unset = run_tool({"--json", log}, {"DEBUGINFOD_CACHE_PATH=" + cache});
  EXPECT_NE(notes_of(fault_frame(crash_of(unset))).find("not found: " + program),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(cache)) << "nothing fetched without DEBUGINFOD_URLS";

  const int port = free_port();
  ASSERT_GT(port, 0);
  vorn_test::child_command command;
  command.argv = {
      server, "-F", "-p", std::to_string(port), "-d", dir / "index.sqlite", "-t", "0", "-g",
      "0",    "-c", "1",  dir / "serve"};
  command.env = vorn_test::environment_with({});
  vorn_test::child_process running(command, std::chrono::seconds(120));
  std::string status;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status.find(" 200") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = http_status(port, "/buildid/" + id + "/executable");
  }
  if (status.find(" 200") == std::string::npos) {
    GTEST_SKIP() << "the debuginfod server did not serve the build on 127.0.0.1:" << port
                 << " within a minute (last answer: '" << status << "')";
  }

  const std::vector<std::string> env = {"DEBUGINFOD_URLS=http://127.0.0.1:" + std::to_string(port),
                                        "DEBUGINFOD_CACHE_PATH=" + cache};
  const json crash = crash_of(run_tool({"--json", log}, env));
  const json &frame = fault_frame(crash);
  expect_resolved(frame);
  EXPECT_EQ(base_name(frame["file"].string), "crash_host.cpp");
  EXPECT_NE(notes_of(frame).find("fetched from debuginfod by its build-id"), std::string::npos)
      << notes_of(frame);
  EXPECT_EQ(frame["module_file"].string.rfind(cache, 0), 0u) << frame["module_file"].string;
  EXPECT_FALSE(frame["not_crashed_build"].boolean);

  // Kept in the client's cache: read again with the server gone.
  kill(running.pid(), SIGKILL);
  running.finish();
  expect_resolved(fault_frame(crash_of(run_tool({"--json", log}, env))));
}

}  // namespace

namespace {

// A debuginfod server on 127.0.0.1 that accepts every connection and either
// never answers or answers each request "404 Not Found", keeping the first
// line of each request.
class fake_server {
 public:
  explicit fake_server(bool answers) : answers_(answers) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto &c : clients_) close(c.first);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
      for (const auto &c : clients_) fds.push_back({c.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) read_from(fds[i].fd);
      }
    }
  }
  void accept_one() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd] = "";
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
  }
  void read_from(int fd) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      clients_.erase(fd);
      return;
    }
    std::string &text = clients_[fd];
    text.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = text.find("\r\n\r\n")) != std::string::npos;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(text.substr(0, text.find("\r\n")));
      }
      text.erase(0, end + 4);
      if (answers_) {
        const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (write(fd, answer.data(), answer.size()) < 0) break;
      }
    }
  }

  bool answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<int, std::string> clients_;  // the serving thread's alone
  std::mutex mutex_;
  size_t connections_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Two crashes of two programs that are gone, each logged with its
// build-id, in a log of their own in dir.
std::string log_of_gone_programs(const temp_dir &dir) {
  std::string text;
  for (const linkage l : {linkage::plain, linkage::rdynamic}) {
    temp_dir run;
    const std::string program = crashed_copy(run, l, "run/crash_host");
    EXPECT_NO_FATAL_FAILURE(add_trace_lines(
        run / "host.log", {.modules = true, .ids = {{program, vorn_test::elf_build_id(crash_host(l))}}}));
    text += read_file(run / "host.log");
  }
  const std::string log = dir / "gone.log";
  write_file(log, text);
  return log;
}

// A server that takes the question and never answers holds the reading one
// budget at most, is asked once, and is named in a note with the wait.
TEST(Debuginfod, ASilentServerCostsOneBudgetAndIsAskedOnce) {
  temp_dir dir;
  const std::string log = log_of_gone_programs(dir);
  fake_server silent(false);
  ASSERT_GT(silent.port(), 0);
  const std::vector<std::string> env = {"DEBUGINFOD_URLS=" + silent.url(),
                                        "DEBUGINFOD_CACHE_PATH=" + dir / "cache"};
  constexpr double k_budget_s = 2;
  const child_result tool = run_tool({"--all", "--json", "--debuginfod-budget", "2", log}, env);
  ASSERT_FALSE(tool.timed_out) << tool.describe();
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  EXPECT_EQ(json_lines(tool.out).size(), 2u);
  // An upper bound with room for a loaded machine: without a budget each
  // program cost 30 s.
  EXPECT_LT(tool.seconds, k_budget_s + 8) << tool.err;
  EXPECT_EQ(silent.connections(), 1u) << "a server that timed out is not asked again";
  EXPECT_NE(tool.err.find("vorn-crash: note: debuginfod server " + silent.url() +
                          " did not answer within 2."),
            std::string::npos)
      << tool.err;
  EXPECT_NE(tool.err.find("not asked again in this reading"), std::string::npos) << tool.err;
  const json first = json_lines(tool.out).at(1);
  EXPECT_NE(notes_of(fault_frame(first)).find(silent.url() + " did not answer in time"),
            std::string::npos)
      << notes_of(fault_frame(first));

  const child_result none = run_tool({"--all", "--json", "--debuginfod-budget=0", log}, env);
  EXPECT_EQ(none.exit_code, 0) << none.describe();
  EXPECT_EQ(silent.connections(), 1u) << "a budget of 0 asks no server";

  const child_result help = run_tool({"--help"});
  EXPECT_NE(help.out.find("--debuginfod-budget S"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("(default 15;"), std::string::npos) << help.out;
}

// Each build-id is asked once per kind of file in a reading, however many
// crashes and modules name it: the gone programs for themselves, a stripped
// one at hand for its debug file.
TEST(Debuginfod, EachBuildIdAskedOnce) {
  if (std::string(STRIP_PATH).empty())
    GTEST_SKIP() << "no strip program was found at configure time";
  temp_dir dir;
  const std::string gone_log = read_file(log_of_gone_programs(dir));
  const std::string stripped = crashed_copy(dir, linkage::plain, "kept/stripped_host");
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, stripped};
  ASSERT_EQ(run_child(strip).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(dir / "host.log", {.modules = true}));
  const std::string log = dir / "all.log";
  write_file(log, gone_log + read_file(dir / "host.log") + gone_log);  // every crash twice

  fake_server refusing(true);
  ASSERT_GT(refusing.port(), 0);
  const std::vector<std::string> env = {"DEBUGINFOD_URLS=" + refusing.url(),
                                        "DEBUGINFOD_CACHE_PATH=" + dir / "cache"};
  const child_result tool = run_tool({"--all", "--json", log}, env);
  ASSERT_EQ(tool.exit_code, 0) << tool.describe();
  ASSERT_GE(json_lines(tool.out).size(), 5u);
  std::map<std::string, int> asked;
  for (const std::string &r : refusing.requests()) ++asked[r];
  for (const auto &[request, n] : asked) EXPECT_EQ(n, 1) << request;
  const auto was_asked = [&](const std::string &id, const std::string &kind) {
    return asked.count("GET /buildid/" + id + "/" + kind + " HTTP/1.1") == 1;
  };
  EXPECT_TRUE(was_asked(vorn_test::elf_build_id(crash_host(linkage::plain)), "executable"))
      << testing::PrintToString(asked);
  EXPECT_TRUE(was_asked(vorn_test::elf_build_id(crash_host(linkage::rdynamic)), "executable"))
      << testing::PrintToString(asked);
  EXPECT_TRUE(was_asked(vorn_test::elf_build_id(stripped), "debuginfo"))
      << testing::PrintToString(asked);
}

}  // namespace
