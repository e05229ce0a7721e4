// The files behind the frames: a program that is gone, stripped, or changed
// after the crash; a program logged by a relative or a bare name; a source
// file changed after its module was built. Each is said on the frames it
// touches, and the other frames still resolve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

std::string copy_host(const temp_dir &dir, linkage l) {
  const std::string to = dir / "crash_host";
  std::filesystem::copy_file(crash_host(l), to);
  return to;
}

// Frames in the maintenance library resolve whatever became of the program.
void expect_library_resolved(const json &crash) {
  const json f = frame_named(crash, "vorn_exception_trace");
  EXPECT_EQ(base_name(f["file"].string), "vorn_exception_trace.cpp") << f["logged"].string;
  EXPECT_EQ(notes_of(f), "");
}

void expect_note(const json &frame, const std::string &text) {
  EXPECT_NE(notes_of(frame).find(text), std::string::npos)
      << "'" << text << "' not in: " << notes_of(frame);
}

child_result crash_copy(const temp_dir &dir, const std::string &program,
                        const std::string &argv0 = "", const std::string &cwd = "") {
  return run_host({.log = dir / "host.log",
                   .actions = {"null:main"},
                   .program = program,
                   .argv0 = argv0,
                   .cwd = cwd});
}

// The trace names the program by the file that runs; a log from a layer
// that named it by argv[0] (or by backtrace_symbols) has the name as the
// program was started. Such a log, made from this one.
void name_program_as(const std::string &log, const std::string &program, const std::string &name) {
  const std::string real = std::filesystem::canonical(program).string();
  std::string text = read_file(log);
  for (const char *after : {"(", " build-id "}) {
    const std::string from = real + after;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), name + after);
      at += name.size();
    }
  }
  FILE *f = fopen(log.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

TEST(Module, MissingIsSaidAndTheLoggedNameShown) {
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::rdynamic);
  ASSERT_EQ(crash_copy(dir, program).term_signal, SIGSEGV);
  std::filesystem::remove(program);
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  expect_note(frame, "not found: " + program);
  EXPECT_EQ(frame["function"].string, "write_null()") << "demangled from the log";
  EXPECT_TRUE(frame["name_from_log"].boolean);
  EXPECT_TRUE(frame["file"].is_null());
  expect_library_resolved(crash);
}

TEST(Module, StrippedIsSaid) {
  if (std::string(STRIP_PATH).empty())
    GTEST_SKIP() << "no strip program was found at configure time";
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::rdynamic);
  child_options strip;
  strip.program = STRIP_PATH;
  strip.args = {STRIP_PATH, program};
  ASSERT_EQ(run_child(strip).exit_code, 0);
  ASSERT_EQ(crash_copy(dir, program).term_signal, SIGSEGV);
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  // Named from its exported symbols: it has a symbol table of sorts.
  expect_note(frame, "stripped: exported names only, no debug information");
  EXPECT_EQ(notes_of(frame).find("no symbol table"), std::string::npos) << notes_of(frame);
  EXPECT_EQ(frame["function"].string, "write_null()") << "from the exported symbols";
  EXPECT_TRUE(frame["file"].is_null());
  expect_library_resolved(crash);
}

// A log without build-ids: the time is the last signal left.
TEST(Module, ChangedAfterTheCrashIsSaid) {
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::plain);
  ASSERT_EQ(crash_copy(dir, program).term_signal, SIGSEGV);
  strip_fault_and_module_lines(dir / "host.log");
  set_mtime(program, time(nullptr) + 3600);
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  expect_note(frame, "may not match: changed after the crash");
  expect_resolved(frame);
  expect_library_resolved(crash);
  const child_result text = run_tool({dir / "host.log"});
  EXPECT_NE(text.out.find("! may not match: changed after the crash"), std::string::npos)
      << text.out;
}

TEST(Module, RelativeNameFoundThroughExeOrFromHere) {
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::plain);
  ASSERT_EQ(crash_copy(dir, program, "./crash_host", dir.path()).term_signal, SIGSEGV);
  const std::string log = dir / "host.log";
  name_program_as(log, program, "./crash_host");
  ASSERT_NE(read_file(log).find("]: ./crash_host(_Z10write_nullv+0x"), std::string::npos);

  const json elsewhere = crash_of(run_tool({"--json", log}, {}, "/"));
  expect_note(fault_frame(elsewhere),
              "not found: ./crash_host (a relative name: give the program with --exe)");
  expect_library_resolved(elsewhere);
  expect_resolved(fault_frame(crash_of(run_tool({"--json", "--exe", program, log}, {}, "/"))));
  expect_resolved(fault_frame(crash_of(run_tool({"--json", log}, {}, dir.path()))));
  expect_note(fault_frame(crash_of(run_tool({"--json", "--exe=/etc/passwd", log}, {}, "/"))),
              "--exe /etc/passwd: not an x86-64 program or library");
}

// A library the log names by a relative name, as a plugin loaded as
// "./libdecoder.so" is: --exe is for the program alone, so the note names
// --module-path, which finds it.
TEST(Module, RelativeLibraryNameNamesModulePath) {
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::plain);
  ASSERT_EQ(crash_copy(dir, program).term_signal, SIGSEGV);
  const std::string log = dir / "host.log";
  const std::string library =
      frame_named(crash_of(run_tool({"--json", log})), "vorn_exception_trace")["module"].string;
  ASSERT_EQ(library.rfind('/', 0), 0u) << library;
  const std::string relative = "./" + base_name(library);
  name_program_as(log, library, relative);
  ASSERT_NE(read_file(log).find("]: " + relative + "(vorn_exception_trace+0x"), std::string::npos);

  const std::string none = dir / "none";
  std::filesystem::create_directory(none);
  const struct {
    std::vector<std::string> options;
    std::string note;  // empty: found
  } cases[] = {
      {{}, "not found: " + relative + " (a relative name: give its folder with --module-path)"},
      {{"--exe", program},
       "not found: " + relative + " (a relative name: give its folder with --module-path)"},
      {{"--module-path", none},
       "not found: " + relative +
           " (a relative name: give its folder with --module-path; it is in none of those given)"},
      {{"--module-path", std::filesystem::path(library).parent_path()}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", log});
    const json crash = crash_of(run_tool(args, {}, "/"));
    const json f = frame_named(crash, "vorn_exception_trace");
    if (c.note.empty()) {
      expect_library_resolved(crash);
    } else {
      EXPECT_EQ(notes_of(f), c.note) << join(c.options);
    }
  }
}

TEST(Module, BareNameFoundThroughPath) {
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::plain);
  ASSERT_EQ(crash_copy(dir, program, "crash_host", "/").term_signal, SIGSEGV);
  const std::string log = dir / "host.log";
  name_program_as(log, program, "crash_host");
  ASSERT_NE(read_file(log).find("]: crash_host(_Z10write_nullv+0x"), std::string::npos);
  expect_resolved(
      fault_frame(crash_of(run_tool({"--json", log}, {"PATH=/nonexistent:" + dir.path()}, "/"))));
  expect_note(fault_frame(crash_of(run_tool({"--json", log}, {"PATH=/nonexistent"}, "/"))),
              "not found: crash_host (not in PATH: give the program with --exe)");
}

TEST(Source, NewerThanTheModuleIsFlagged) {
  temp_dir dir;
  const std::string program = copy_host(dir, linkage::plain);
  set_mtime(program, 978307200);  // 2001: older than any source of this tree
  ASSERT_EQ(crash_copy(dir, program).term_signal, SIGSEGV);
  const json crash = crash_of(run_tool({"--json", dir / "host.log"}));
  const json &frame = fault_frame(crash);
  expect_resolved(frame);
  EXPECT_EQ(notes_of(frame), "") << "an older module did not change after the crash";
  ASSERT_FALSE(frame["source"].is_null());
  EXPECT_TRUE(frame["source"]["newer_than_module"].boolean);
  EXPECT_EQ(frame["source"]["focus"].integer(), crash_line(crash_host_source(), "null"));
  EXPECT_EQ(frame["source"]["lines"].size(), 3u);
  const child_result text = run_tool({dir / "host.log"});
  EXPECT_NE(text.out.find("! source may not match: changed after the module was built"),
            std::string::npos)
      << text.out;
}

}  // namespace
