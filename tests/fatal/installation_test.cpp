// What start-up installs and what the layer leaves alone: the eleven
// signals get its handler, every other signal keeps its action and kills by
// it; without a usable log nothing is installed; a frame loaded but never
// called changes nothing; a frame library unloaded after start-up stays
// mapped for its handlers. Each case is a real host process with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crash_checks.h"
#include "host_run.h"

using namespace vorn_fatal_test;

namespace {

// The eleven signals get the handler with the classic call's three
// properties plus the alternate stack, and a mask that holds the five
// requested stops (a second stop waits for the run of the first); every
// other signal keeps its action.
TEST(Untouched, OnlyTheElevenSignalsChangeTheirAction) {
  temp_dir dir;
  const host_result r = run_host({{"ignore:USR2", "frame", "disp"}, dir / "host.log"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  std::vector<bool> handled(32, false);
  for (const handled_signal &s : k_handled) handled[static_cast<size_t>(s.number)] = true;
  for (int sig = 1; sig < 32; ++sig) {
    const std::string prefix = "signal " + std::to_string(sig) + " ";
    const size_t at = r.out.find(prefix);
    ASSERT_NE(at, std::string::npos) << sig;
    std::istringstream line(r.out.substr(at + prefix.size(), r.out.find('\n', at) - at));
    std::string action, flags_word, masked_word;
    long flags = 0;
    int masked = 0;
    line >> action >> flags_word >> flags >> masked_word >> masked;
    if (handled[static_cast<size_t>(sig)]) {
      EXPECT_EQ(action, "handler") << sig;
      EXPECT_EQ(flags & (SA_RESTART | SA_ONSTACK), SA_RESTART | SA_ONSTACK) << sig;
      EXPECT_EQ(flags & (SA_RESETHAND | SA_NODEFER | SA_SIGINFO), 0) << sig;
      EXPECT_EQ(masked, 5) << sig;
    } else {
      EXPECT_EQ(action, sig == SIGUSR2 ? "ignore" : "default") << sig;
    }
  }
  EXPECT_NE(r.out.find("altstack on\n"), std::string::npos);
}

class UnhandledSignal : public ::testing::TestWithParam<int> {};

TEST_P(UnhandledSignal, KillsByItsDefaultActionWithoutCallbacks) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{"cb:1", "log:3", "wait"}, log_path};
  o.signal_when_waiting = GetParam();
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.term_signal, GetParam()) << r.describe();
  EXPECT_TRUE(callback_lines(r.out).empty()) << r.describe();
  for (const log_line &line : read_log(log_path)) {
    EXPECT_EQ(line.message.find("trace_info_"), std::string::npos) << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Untouched, UnhandledSignal, ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return signal_name(info.param);
                         });

// Without a usable VORN_LOG the start-up fails with -1 and installs nothing:
// a later fault kills by the default action.
class NoLog : public ::testing::TestWithParam<const char *> {};

TEST_P(NoLog, StartUpFailsAndAFaultKillsByTheSignal) {
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  temp_dir dir;
  host_options o{{"cb:1", "crash:SEGV:main:idle"}, std::nullopt};
  const std::string value = GetParam();
  if (value != "unset") o.log_path = value == "empty" ? "" : dir / std::string(256, 'x');
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.out.rfind("frame -1\n", 0), 0u) << r.describe();
  EXPECT_EQ(r.term_signal, SIGSEGV) << r.describe();
  EXPECT_TRUE(callback_lines(r.out).empty()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Untouched, NoLog, ::testing::Values("unset", "empty", "too_long"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

// Loaded as a needed library but never called, the frame changes nothing.
TEST(Untouched, LoadingTheFrameWithoutCallingItChangesNothing) {
  if (k_asan) GTEST_SKIP() << k_asan_owns_faults;
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  const host_result shown = run_host({{"noframe", "disp"}, log_path});
  ASSERT_EQ(shown.exit_code, 0) << shown.describe();
  for (const std::string &line : lines_of(shown.out)) {
    if (line.rfind("signal ", 0) == 0) {
      EXPECT_NE(line.find(" default "), std::string::npos) << line;
    }
  }
  EXPECT_NE(shown.out.find("altstack off\n"), std::string::npos);
  const host_result crashed = run_host({{"noframe", "cb:1", "crash:SEGV:main:idle"}, log_path});
  EXPECT_EQ(crashed.term_signal, SIGSEGV) << crashed.describe();
  EXPECT_TRUE(callback_lines(crashed.out).empty());
  EXPECT_FALSE(std::ifstream(log_path).good()) << "no log file is written";
}

// A host that loads the frame library itself, brings the layer up and
// unloads the library again: the handlers still have their code.
TEST(Unloading, LibraryStaysMappedOnceItsHandlersAreInstalled) {
  temp_dir dir;
  const std::string log_path = dir / "host.log";
  host_options o{{VORN_FRAME_LIBRARY}, log_path};
  o.program = VORN_DL_HOST_PATH;
  o.signal_when_waiting = SIGTERM;
  const host_result r = run_host(o);
  ASSERT_FALSE(r.timed_out) << r.describe();
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.out.find("frame 0\nunloaded\nwaiting\n"), std::string::npos) << r.describe();
  const std::vector<log_line> log = read_log(log_path);
  EXPECT_EQ(find_trace(log, SIGTERM).markers, 2);
}

}  // namespace
