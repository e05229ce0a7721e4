// The fault line the handler logs before a trace's opening marker, as the
// reader takes it: its grammar and nothing else, shown at the top of the
// report and in the JSON, kept apart when it belongs to another signal, and
// read back from a real crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_line.h"
#include "report_support.h"

using namespace crash_reader_test;
using namespace vorn::crash;

namespace {

// One expected reading of a fault message; when read is false the remaining fields keep their
// defaults and are never checked, and an empty access means the line has no address part.
struct fault_case {
  const char *message;
  bool read;
  const char *signal = "";
  const char *access = "";  // "" when no address
  unsigned long long address = 0;
  const char *cause = "";
  unsigned long long instruction = 0;
};

// Each accepted line must yield exactly these fields, and each rejected one shows a single
// departure from the handler's form: a leading zero, an uppercase hex digit, a missing or empty or
// nested cause, an unknown verb, trailing text, a lowercase signal name or no prefix;
// 0x12345678901234567 has seventeen hex digits, more than 64 bits hold.
TEST(ReaderFaultLine, TheGrammarAndNothingElse) {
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
  // ASSERT_EQ ends the test at the first wrong accept or reject, so the field checks below never
  // run on a line read by mistake.
  for (const fault_case &c : cases) {
    fault_info f;
    ASSERT_EQ(parse_fault(c.message, f), c.read) << c.message;
    if (!c.read) continue;
    // The kept text is the message without its seven-character "fault: " prefix.
    EXPECT_EQ(f.text, std::string(c.message).substr(7));
    EXPECT_EQ(f.signal, c.signal) << c.message;
    EXPECT_EQ(f.access, c.access) << c.message;
    // Only the SIGSEGV and SIGBUS lines name an access verb, and only they may report an address.
    EXPECT_EQ(f.has_address, *c.access != '\0') << c.message;
    EXPECT_EQ(f.address, c.address) << c.message;
    EXPECT_EQ(f.cause, c.cause) << c.message;
    EXPECT_EQ(f.instruction, c.instruction) << c.message;
  }
}

TEST(ReaderFaultLine, ShownAtTheTopAndInJson) {
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string log = dir / "host.log";
  // The log as copied has no fault line, so neither the JSON nor the text report may show one.
  const json without = crash_of(run_tool({"--json", log}));
  EXPECT_TRUE(without["fault"].is_null());
  EXPECT_EQ(run_tool({log}).out.find("fault:"), std::string::npos);

  const std::string fault =
      "SIGSEGV writing address 0x0 (not mapped) at instruction 0x55d0c2a1b5be";
  // ASSERT_NO_FATAL_FAILURE stops here if the helper's own assertions failed, rather than reading
  // a log it left half written.
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(log, {.fault = "fault: " + fault}));
  const json crash = crash_of(run_tool({"--json", log}));
  const json &f = crash["fault"];
  // On failure the number of context lines is printed, to show whether the fault line landed among
  // them instead.
  ASSERT_FALSE(f.is_null()) << crash["before"].size();
  EXPECT_EQ(f["text"].string, fault);
  EXPECT_EQ(f["signal_name"].string, "SIGSEGV");
  EXPECT_EQ(f["access"].string, "writing");
  // Address and instruction come out as lowercase hex strings, spelled as the handler wrote them.
  EXPECT_EQ(f["address"].string, "0x0");
  EXPECT_EQ(f["cause"].string, "not mapped");
  EXPECT_EQ(f["instruction"].string, "0x55d0c2a1b5be");
  // A line taken as the fault must not appear a second time as context.
  for (const json &l : crash["before"].items) {
    EXPECT_EQ(l["message"].string.find("fault: "), std::string::npos) << "shown as context";
  }
  const std::vector<std::string> text = split_lines(run_tool({log}).out);
  ASSERT_GE(text.size(), 2u);
  // In the text report the fault is the second line, indented by two spaces.
  EXPECT_EQ(text[1], "  fault: " + fault);
}

// A fault line of another signal than its trace's marker is not the trace's
// fault: it stays an ordinary line of the context, in the text and the JSON.
TEST(ReaderFaultLine, OfAnotherSignalIsNotTheTracesFault) {
  temp_dir dir;
  crashed_copy(dir, linkage::plain);
  const std::string log = dir / "host.log";
  const std::string fault = "fault: SIGFPE (integer divide by zero) at instruction 0x401000";
  ASSERT_NO_FATAL_FAILURE(add_trace_lines(log, {.fault = fault}));
  const json crash = crash_of(run_tool({"--json", log}));
  // Signal 11 is the marker's SIGSEGV, which the SIGFPE line does not match.
  EXPECT_EQ(crash["signal"].integer(), 11);
  EXPECT_TRUE(crash["fault"].is_null()) << crash["fault"]["text"].string;
  ASSERT_FALSE(crash["before"].items.empty());
  // The unmatched fault line is expected as the newest context line, unchanged.
  EXPECT_EQ(crash["before"].items.back()["message"].string, fault);
  const std::string text = run_tool({log}).out;
  EXPECT_EQ(text.find("  fault: "), std::string::npos) << text;
  // In the text it appears with its level tag, like any other logged line.
  EXPECT_NE(text.find("[EXCEPTION]: " + fault), std::string::npos) << text;
}

// The library's own fault and module lines, read back from a real crash.
TEST(ReaderFaultLine, TheLibrarysOwnLinesRead) {
  temp_dir dir;
  const std::string log = dir / "host.log";
  // The handler itself writes the fault and module lines while the worker thread crashes on a null
  // write.
  ASSERT_TRUE(
      ended_as_planned(run_host({.log = log, .actions = {"null:worker"}}), {"null:worker"}));
  const json crash = crash_of(run_tool({"--json", log}));
  const json &f = crash["fault"];
  // The whole log is printed on failure, so the handler's actual lines can be seen.
  ASSERT_FALSE(f.is_null()) << read_file(log);
  EXPECT_EQ(f["signal_name"].string, "SIGSEGV");
  EXPECT_EQ(f["access"].string, "writing");
  EXPECT_EQ(f["address"].string, "0x0");
  EXPECT_EQ(f["cause"].string, "not mapped");
  const json &frame = fault_frame(crash);
  // The build ids read back from the same crash must match its binary: no mismatch flag and no
  // "may not match" note on the fault frame.
  EXPECT_FALSE(frame["not_crashed_build"].boolean) << notes_of(frame);
  EXPECT_EQ(notes_of(frame).find("may not match"), std::string::npos) << notes_of(frame);
}

}  // namespace
