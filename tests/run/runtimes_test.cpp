// Runtimes that report their own crashes keep their reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

using namespace vorn_run_test;

// What a sanitizer or valgrind prints names the process and addresses that
// differ from run to run: the same report but for those.
std::string masked(const std::string &text) {
  return std::regex_replace(std::regex_replace(text, std::regex("==\\d+=="), "==pid=="),
                            std::regex("0x[0-9A-Fa-f]+"), "0x");
}

// The program's address sanitizer reports the fault as it does without
// vorn-run, which runs it without the layer and says why in one line.
TEST(VornRunRuntimes, AnAddressSanitizedProgramReportsAsWithoutIt) {
  const std::string asan = RUN_FIXTURE_ASAN_PATH;
  if (asan.empty()) GTEST_SKIP() << "the compiler has no address sanitizer runtime";
  for (const std::string mode : {"state", "fault"}) {
    SCOPED_TRACE(mode);
    temp_dir dir("vorn-run");
    const child_ending plain = run(dir, {.argv = {asan, mode}});
    const child_ending e = run(dir, {.argv = with_log(dir, {asan, mode})});
    EXPECT_EQ(shell_status(e), shell_status(plain)) << describe(plain) << "\n" << describe(e);
    const std::string said = "vorn-run: " + asan +
                             " is built with the address sanitizer, which reports its own "
                             "crashes: it runs without the layer\n";
    ASSERT_EQ(e.err.substr(0, said.size()), said) << describe(e);
    EXPECT_EQ(masked(e.err.substr(said.size())), masked(plain.err));
    if (mode == "state") {
      EXPECT_EQ(e.out, plain.out);
    }
  }
}

// Tools that report a program's faults themselves, wherever they stand in
// the run: the program starts, ends and reports as without vorn-run.
TEST(VornRunRuntimes, SelfReportingProgramsReportAsWithoutIt) {
  const std::string asan = RUN_FIXTURE_ASAN_PATH;
  const std::string valgrind = on_path("valgrind");
  const std::string below = "\"$0\" \"$@\"; exit $?";
  const struct {
    const char *name;
    std::vector<std::string> command;
    const char *missing;   // why the case cannot run; empty: it can
    std::string vorn_said;  // the line vorn-run opens its standard error with
  } cases[] = {
      {"an address-sanitized program below the top",
       {"/bin/sh", "-c", below, asan, "fault"},
       asan.empty() ? "the compiler has no address sanitizer runtime" : "",
       ""},
      {"valgrind at the top",
       {valgrind, "-q", k_fixture, "fault"},
       valgrind.empty() ? "valgrind is not installed" : "",
       "vorn-run: " + valgrind +
           " reports the crashes of the program it runs itself: the layer leaves that program "
           "alone, and traces the programs it starts\n"},
      {"valgrind below the top",
       {"/bin/sh", "-c", below, valgrind, "-q", k_fixture, "fault"},
       valgrind.empty() ? "valgrind is not installed" : "",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.missing != '\0') {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << c.missing << "\n";
      continue;
    }
    temp_dir dir("vorn-run");
    const child_ending plain = run(dir, {.argv = c.command});
    const child_ending e = run(dir, {.argv = with_log(dir, c.command)});
    EXPECT_EQ(e.term_signal, plain.term_signal) << describe(plain) << "\n" << describe(e);
    EXPECT_EQ(e.exit_code, plain.exit_code) << describe(plain) << "\n" << describe(e);
    ASSERT_EQ(e.err.substr(0, c.vorn_said.size()), c.vorn_said) << describe(e);
    EXPECT_EQ(masked(e.err.substr(c.vorn_said.size())), masked(plain.err));
    EXPECT_EQ(e.out.empty(), plain.out.empty()) << describe(plain) << "\n" << describe(e);
  }
}

// A Go program's runtime takes every fault, C code's included, and reports
// them with its goroutines: it runs without the layer. Recognised by the
// section the Go linker writes, added here to a C program.
TEST(VornRunRuntimes, AGoProgramRunsWithoutTheLayer) {
  temp_dir dir("vorn-run");
  const std::string go = dir / "go_shaped";
  write_file(dir / "buildinfo", "\xff Go buildinf:");
  int status = 0;
  const std::string out = output_of(
      "objcopy --add-section .go.buildinfo=" + (dir / "buildinfo") + " " + k_fixture + " " + go,
      status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "objcopy is not installed";
  ASSERT_EQ(status, 0) << out;
  const child_ending e = run(dir, {.argv = with_log(dir, {go, "fault"})});
  EXPECT_EQ(shell_status(e), 128 + SIGSEGV) << describe(e);
  EXPECT_EQ(e.err.rfind("vorn-run: " + go +
                            " is a Go program, whose runtime reports its own crashes: it runs "
                            "without the layer\n",
                        0),
            0u)
      << describe(e);
  EXPECT_EQ(e.err.find("crash of this run"), std::string::npos) << describe(e);
}

// Rust prints its own message for a stack overflow, on the main thread and
// on a spawned one, and ends by SIGABRT: the same under vorn-run.
TEST(VornRunRuntimes, RustKeepsItsStackOverflowMessage) {
  const std::string rustc = on_path("rustc");
  if (rustc.empty()) GTEST_SKIP() << "rustc is not installed";
  temp_dir dir("vorn-run");
  write_file(dir / "overflow.rs",
             "fn deep(n: u64) -> u64 { let a = [n; 512]; std::hint::black_box(&a);"
             " deep(n + 1) + a[3] }\n"
             "fn main() {\n"
             "  if std::env::args().nth(1).as_deref() == Some(\"thread\") {\n"
             "    std::thread::spawn(|| deep(0)).join().unwrap();\n"
             "  } else { deep(0); }\n"
             "}\n");
  int status = 0;
  const std::string out =
      output_of(rustc + " -O -o " + (dir / "overflow") + " " + (dir / "overflow.rs"), status);
  ASSERT_EQ(status, 0) << out;
  for (const std::string mode : {"main", "thread"}) {
    SCOPED_TRACE(mode);
    const child_ending plain = run(dir, {.argv = {dir / "overflow", mode}});
    ASSERT_NE(plain.err.find("has overflowed its stack"), std::string::npos) << describe(plain);
    const child_ending e = run(dir, {.argv = with_log(dir, {dir / "overflow", mode})});
    EXPECT_EQ(shell_status(e), shell_status(plain)) << describe(e);
    // The message names the thread by its id, which differs from run to run.
    const std::regex tid("\\(\\d+\\)");
    const std::string message = std::regex_replace(plain.err, tid, "(tid)");
    EXPECT_EQ(std::regex_replace(e.err, tid, "(tid)").rfind(message, 0), 0u)
        << describe(plain) << "\n"
        << describe(e);
  }
}

}  // namespace
