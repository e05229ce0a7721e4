/*
 * Runs the orphanfile program, which removes the name "tempfile" in its folder and then waits, in
 * two groups of cases. The quick cases set tempfile up so that opening or removing it fails, and
 * expect one error line well within a 5 s limit. The normal cases give the program a terminal or a
 * pipe as standard output and read its lines as they come. For each line they note when it
 * arrived, whether tempfile still existed and whether the program still ran. The name must go at
 * once, while the exit and the last line follow a wait of about 15 s.
 */
#include "program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>

namespace vorn_test {
namespace {

using namespace std::chrono_literals;

enum class tempfile_is { missing, not_writable, directory, in_read_only_folder };

struct quick_case {
  const char *name;
  tempfile_is setup;
  std::string out;
  bool unprivileged = false;
};

void PrintTo(const quick_case &c, std::ostream *os) {
  static const char *const setups[] = {"no tempfile", "tempfile read-only", "tempfile a folder",
                                       "tempfile in a read-only folder"};
  *os << c.name << ": " << setups[static_cast<int>(c.setup)]
      << (c.unprivileged ? ", unprivileged" : "") << "; orphanfile writes " << quoted(c.out);
}

class OrphanfileQuickTest : public ::testing::TestWithParam<quick_case> {
 protected:
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

// Failures answer at once, without the wait.
TEST_P(OrphanfileQuickTest, FailsAtOnce) {
  const quick_case &c = GetParam();
  if (c.unprivileged && !why_no_unprivileged_run().empty())
    GTEST_SKIP() << why_no_unprivileged_run();
  std::string tempfile = dir / "tempfile";
  switch (c.setup) {
    case tempfile_is::missing:
      break;
    case tempfile_is::not_writable:
      write_file(tempfile, "kept", 0444);
      break;
    case tempfile_is::directory:
      ASSERT_EQ(mkdir(tempfile.c_str(), 0777), 0);
      break;
    case tempfile_is::in_read_only_folder:
      // The caller may open the file but not remove names from the folder.
      write_file(tempfile, "kept", 0600);
      // Owned by the caller, so opening succeeds and only the removal from the 0555 folder fails.
      ASSERT_EQ(chown(tempfile.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
      ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
      break;
  }

  // The 5 s limit: a failing run that waited 15 s would end with timed_out set.
  run_result r = run(program_path("orphanfile"),
                     {.args = {"ignored"}, .cwd = dir.path(), .unprivileged = c.unprivileged}, 5s);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // Every failure leaves tempfile where it was; in the missing case it never existed.
  EXPECT_EQ(exists(tempfile), c.setup != tempfile_is::missing);
}

// The two cases that run as the caller need it, since the mode 0444 and the 0555 folder refuse
// only someone without privilege.
const quick_case quick_cases[] = {
    {"Missing", tempfile_is::missing, "open error!\n"},
    {"Directory", tempfile_is::directory, "open error!\n"},
    {"NotWritableForCaller", tempfile_is::not_writable, "open error!\n", true},
    {"FolderRefusesRemoval", tempfile_is::in_read_only_folder, "unlink error!\n", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OrphanfileQuickTest, ::testing::ValuesIn(quick_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each normal run waits 15 s; as separate cases they run side by side.
enum class other_name { none, hard_link, link_target };

// On a terminal the stream writes each line as it ends; into a pipe it holds
// them until the process ends.
enum class output_to { terminal, pipe };

struct normal_case {
  const char *name;
  other_name other;
  output_to output = output_to::terminal;
};

void PrintTo(const normal_case &c, std::ostream *os) {
  static const char *const others[] = {"no other name", "a hard link", "a symbolic link"};
  *os << c.name << ": tempfile with " << others[static_cast<int>(c.other)] << ", output to a "
      << (c.output == output_to::terminal ? "terminal" : "pipe");
}

// Where the program's standard output goes, and the end the test reads.
struct channel {
  int read_end = -1;
  int write_end = -1;
};

// For a pipe the program gets the write end. For a terminal the test reads the master side and the
// program gets the opened subsidiary side, so its stream sees a terminal. Any failure aborts the
// whole test process.
channel open_channel(output_to output) {
  channel ch;
  if (output == output_to::pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) abort();
    return {fds[0], fds[1]};
  }
  ch.read_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // grantpt and unlockpt must come before ptsname's device can be opened.
  if (ch.read_end < 0 || grantpt(ch.read_end) < 0 || unlockpt(ch.read_end) < 0) abort();
  ch.write_end = open(ptsname(ch.read_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw;
  if (ch.write_end < 0 || tcgetattr(ch.write_end, &raw) < 0) abort();
  cfmakeraw(&raw);  // lines arrive as written, without a carriage return added
  if (tcsetattr(ch.write_end, TCSANOW, &raw) < 0) abort();
  return ch;
}

struct timed_line {
  std::string text;
  double at;             // seconds after the start
  bool name_there;       // whether "tempfile" still existed when it arrived
  bool program_running;  // whether the program still ran then
};

class OrphanfileNormalTest : public ::testing::TestWithParam<normal_case> {
 protected:
  temp_dir dir{"vorn-programs", folder_access::others_may_search};
};

TEST_P(OrphanfileNormalTest, NameGoesAtOnceFileGoesAtEnd) {
  const normal_case &c = GetParam();
  std::string tempfile = dir / "tempfile", other = dir / "other";
  switch (c.other) {
    case other_name::none:
      write_file(tempfile, "contents", 0644);
      break;
    case other_name::hard_link:
      write_file(tempfile, "contents", 0644);
      ASSERT_EQ(link(tempfile.c_str(), other.c_str()), 0);
      break;
    case other_name::link_target:
      write_file(other, "contents", 0644);
      ASSERT_EQ(symlink("other", tempfile.c_str()), 0);
      break;
  }

  channel ch = open_channel(c.output);
  // Standard output goes to the channel, so nothing is captured.
  child_process p = spawn(program_path("orphanfile"),
                          {.cwd = dir.path(), .capture_stdout = false, .fds = {{1, ch.write_end}}});
  // The test's copy of the write end is closed, so the read end sees the end once the program's
  // copy goes.
  close(ch.write_end);
  auto since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - p.started()).count();
  };

  // Each line with the moment it arrived; the read ends when the program
  // has gone (end of file on a pipe, an error on a terminal).
  std::vector<timed_line> lines;
  std::optional<double> name_gone;
  std::string partial;
  // The loop gives up after 60 s. poll waits at most 10 ms, so the name is checked about every 10
  // ms even while no output comes.
  while (since_start() < 60) {
    if (!name_gone && !exists(tempfile)) name_gone = since_start();
    pollfd ready{ch.read_end, POLLIN, 0};
    if (poll(&ready, 1, 10) == 0) continue;
    char buf[256];
    ssize_t n = read(ch.read_end, buf, sizeof buf);
    // Zero is end of file on a pipe; a negative count is the terminal's error once the program has
    // gone.
    if (n <= 0) break;
    // Bytes gather in partial until a newline. Each whole line is stored with its time and state,
    // so a line split over two reads counts once.
    for (char byte : std::string_view(buf, n)) {
      partial += byte;
      if (byte != '\n') continue;
      lines.push_back({partial, since_start(), exists(tempfile), p.running()});
      partial.clear();
    }
  }
  close(ch.read_end);
  // By now the program has gone or 60 s have passed; finish_within gives it 5 s more.
  run_result r = p.finish_within(5s);

  ASSERT_EQ(lines.size(), 2u) << "partial line: " << quoted(partial);
  EXPECT_EQ(lines[0].text, "file unlinked\n");
  EXPECT_EQ(lines[1].text, "done\n");
  ASSERT_TRUE(name_gone);
  EXPECT_LT(*name_gone, 5) << "the name should go at once";
  if (c.output == output_to::terminal) {
    EXPECT_LT(lines[0].at, 5) << "\"file unlinked\" should show before the wait";
    EXPECT_FALSE(lines[0].name_there) << "\"file unlinked\" came before the name went";
    EXPECT_TRUE(lines[0].program_running);
  } else {
    // Into a pipe both lines arrive at the end, so even the first comes after the 15 s wait.
    EXPECT_GE(lines[0].at, 14.9) << "into a pipe, the stream should hold the line until the end";
  }
  // The wait: at least 15 s less a tenth for the clocks, and a generous bound above.
  double waited = c.output == output_to::terminal ? lines[1].at - lines[0].at : lines[1].at;
  EXPECT_GE(waited, 14.9);
  EXPECT_LE(waited, 25);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(exists(tempfile));
  // With no other name the contents go with tempfile. A hard link keeps them; for a symbolic link
  // only the link goes and "other" stays.
  if (c.other == other_name::none)
    EXPECT_FALSE(exists(other));
  else
    EXPECT_EQ(read_file(other), "contents");
}

const normal_case normal_cases[] = {
    {"OnlyName", other_name::none},
    {"HardLinkKeepsContents", other_name::hard_link},
    {"SymlinkTargetKeepsName", other_name::link_target},
    {"IntoAPipeBothLinesAtTheEnd", other_name::none, output_to::pipe},
};

INSTANTIATE_TEST_SUITE_P(Cases, OrphanfileNormalTest, ::testing::ValuesIn(normal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn_test
