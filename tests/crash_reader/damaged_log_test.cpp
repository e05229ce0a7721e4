// Logs in any state: random bytes, a real crash log damaged at random,
// frames naming files that are no programs, a gigabyte-long line, and the
// frame shapes the fatal path writes when it must cut a frame or cannot
// unwind. vorn-crash gives a sound report or a clear message, within its
// deadline and a bounded memory, and never crashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "report_support.h"

using namespace crash_reader_test;

namespace {

// A sanitizer's finding must not pass for "no crash in the log" (status 1).
const std::vector<std::string> k_sanitizer_env = {
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=97",
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=97"};

child_result run_tool_checked(const std::vector<std::string> &args) {
  return run_tool(args, k_sanitizer_env);
}

// Ended by itself, with a status it documents, and with no sanitizer report.
void expect_sound(const child_result &r, const std::string &what) {
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_EQ(r.term_signal, 0) << what << "\n" << r.describe();
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << what << "\n" << r.describe();
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
}

std::string crash_log(const temp_dir &dir, const std::vector<std::string> &actions) {
  const std::string log = dir / "seed.log";
  const child_result host = run_host({.log = log, .actions = actions, .link = linkage::rdynamic});
  EXPECT_TRUE(ended_as_planned(host, actions)) << host.describe();
  return read_file(log);
}

TEST(DamagedLog, RandomBytesAreNoCrash) {
  temp_dir dir;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    std::mt19937 random(seed);
    std::string bytes(2 << 20, '\0');
    for (char &c : bytes) c = static_cast<char>(random() % 12 == 0 ? '\n' : random());
    const std::string log = dir / "random.log";
    write_file(log, bytes);
    const child_result r = run_tool_checked({log});
    expect_sound(r, "seed " + std::to_string(seed));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "vorn-crash: no crash in " + log + "\n");
  }
}

// One random change of a real crash log.
class mutator {
 public:
  explicit mutator(unsigned seed) : random_(seed) {}

  std::string apply(std::string log) {
    const int changes = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < changes && !log.empty(); ++i) log = change(log);
    return log;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : random_() % n; }

  std::string garbage(size_t n) {
    std::string g(n, '\0');
    for (char &c : g) c = static_cast<char>(random_());
    return g;
  }

  std::string change(std::string log) {
    const size_t at = pick(log.size());
    switch (pick(8)) {
      case 0:  // flipped bytes
        for (size_t k = 0, n = 1 + pick(50); k < n; ++k) {
          log[pick(log.size())] = static_cast<char>(random_());
        }
        return log;
      case 1:  // torn
        return log.substr(0, at);
      case 2:  // garbage inserted
        return log.insert(at, garbage(pick(5000)));
      case 3:  // NUL bytes
        return log.insert(at, std::string(1 + pick(64), '\0'));
      case 4: {  // a piece repeated
        const size_t len = pick(std::min<size_t>(4000, log.size() - at));
        return log.insert(at, log.substr(at, len));
      }
      case 5:  // a piece removed
        return log.erase(at, pick(400));
      case 6: {  // a hex digit or number changed
        const size_t digit = log.find_first_of("0123456789abcdef", at);
        if (digit != std::string::npos) log[digit] = "0123456789abcdef+-.()["[pick(22)];
        return log;
      }
      default: {  // one line made very long
        const size_t nl = log.find('\n', at);
        return nl == std::string::npos ? log : log.insert(nl, std::string(5000 + pick(20000), 'x'));
      }
    }
  }

  std::mt19937 random_;
};

// Seeds in blocks, each block a test of its own: a sanitized run of the
// report takes about a second, and ctest runs the blocks side by side.
constexpr unsigned k_seeds_per_block = 15;

class Mutated : public testing::TestWithParam<unsigned> {};

TEST_P(Mutated, CrashLogsGiveSoundResults) {
  temp_dir dir;
  const std::string seed_log =
      crash_log(dir, {"log:20", "null:worker"}) + crash_log(dir, {"inline:main"});
  const std::string log = dir / "mutated.log";
  const unsigned first = GetParam() * k_seeds_per_block + 1;
  for (unsigned seed = first; seed < first + k_seeds_per_block; ++seed) {
    write_file(log, mutator(seed).apply(seed_log));
    const bool as_json = seed % 2 == 0;
    const child_result r =
        run_tool_checked(as_json ? std::vector<std::string>{"--all", "--json", log}
                                 : std::vector<std::string>{"--all", "--full", log});
    const std::string what = "mutation seed " + std::to_string(seed);
    expect_sound(r, what);
    if (r.exit_code != 0) continue;
    EXPECT_FALSE(r.out.empty()) << what;
    if (as_json) {
      for (const std::string &line : split_lines(r.out)) {
        EXPECT_NO_THROW(parse_json(line)) << what << "\n" << line;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(DamagedLog, Mutated, testing::Range(0u, 4u),
                         [](const testing::TestParamInfo<unsigned> &info) {
                           const unsigned first = info.param * k_seeds_per_block + 1;
                           return "seeds_" + std::to_string(first) + "_to_" +
                                  std::to_string(first + k_seeds_per_block - 1);
                         });

// A log copied through a system that ends its lines in CR LF.
TEST(DamagedLog, CarriageReturnsBeforeTheNewlines) {
  temp_dir dir;
  std::string log;
  for (const std::string &line : split_lines(crash_log(dir, {"null:worker"}))) log += line + "\r\n";
  write_file(dir / "crlf.log", log);
  const child_result r = run_tool_checked({"--json", dir / "crlf.log"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const json crash = json_lines(r.out).at(0);
  const json &frame = fault_frame(crash);
  EXPECT_EQ(frame["function"].string, "write_null()");
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), "null"));
}

// Module paths that are no program: each is said on its frames, nothing
// waits on a pipe, and the library's frames still resolve.
TEST(DamagedLog, FramesNamingFilesThatAreNoPrograms) {
  temp_dir dir;
  const std::string seed_log = crash_log(dir, {"null:main"});
  const std::string host = crash_host(linkage::rdynamic);
  ASSERT_NE(seed_log.find(host + "("), std::string::npos);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_file(dir / "text", "not a program\n");
  write_file(dir / "empty", "");
  write_file(dir / "truncated", read_file(host).substr(0, 256));
  const std::vector<std::string> paths = {dir.path(),
                                          fifo,
                                          dir / "text",
                                          dir / "empty",
                                          dir / "truncated",
                                          "/dev/zero",
                                          "/proc/self/mem",
                                          "/proc/self/environ",
                                          "/" + std::string(3000, 'a'),
                                          "/usr/lib/cut...name",
                                          "relative/../x"};
  for (const std::string &path : paths) {
    std::string log = seed_log;
    for (size_t at = log.find(host + "("); at != std::string::npos; at = log.find(host + "(", at)) {
      log.replace(at, host.size(), path);
    }
    write_file(dir / "odd.log", log);
    const child_result r = run_tool_checked({"--json", dir / "odd.log"});
    expect_sound(r, path.substr(0, 80));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    const json crash = json_lines(r.out).at(0);
    EXPECT_NE(notes_of(fault_frame(crash)), "") << path.substr(0, 80);
    EXPECT_TRUE(fault_frame(crash)["file"].is_null()) << path.substr(0, 80);
    EXPECT_EQ(frame_named(crash, "vorn_exception_trace")["function"].string, "vorn_exception_trace")
        << path.substr(0, 80);
  }
}

// A gigabyte of bytes with no newline, then a crash: read as a stream, in a
// bounded memory.
TEST(DamagedLog, GigabyteLineBeforeACrash) {
  temp_dir dir;
  const std::string tail = "\n" + crash_log(dir, {"divzero:main"});
  const std::string log = dir / "huge.log";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const off_t gigabyte = off_t{1} << 30;
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), gigabyte), static_cast<ssize_t>(tail.size()));
  close(fd);  // the gigabyte before the crash is a hole: zeros that take no disk
  child_options o;
  o.program = VORN_CRASH_PATH;
  o.args = {o.program, "--json", log};
  o.env = k_sanitizer_env;
  // The sanitizers reserve terabytes of address space up front.
  if (!k_sanitized) o.address_space_mb = 256;
  const child_result r = run_child(o);
  expect_sound(r, "a gigabyte line");
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(json_lines(r.out).at(0)["signal"].integer(), 8);
}

// Shapes of frame lines no crash of these hosts writes today: a frame too
// long for a log line, cut with "..." inside its symbol; an address no
// module holds; and a trace whose unwinding failed, with no frames at all.
TEST(FrameShapes, CutSymbolAddressAloneAndNoFrames) {
  temp_dir dir;
  std::string log = crash_log(dir, {"null:main"});
  const size_t cut = log.find("(_Z10write_nullv+0x");
  ASSERT_NE(cut, std::string::npos) << log;
  log.replace(cut, 17, "(_Z10wr...nullv");
  const size_t start = log.find("/libc.so.6(__libc_start_main+");
  ASSERT_NE(start, std::string::npos) << log;
  const size_t text = log.rfind("]: ", start) + 3;
  log.erase(text, log.find(" [0x", start) + 1 - text);  // "[0x...]" alone
  write_file(dir / "shapes.log", log);

  const child_result r = run_tool_checked({"--json", dir / "shapes.log"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const json crash = json_lines(r.out).at(0);
  const json &frame = fault_frame(crash);
  EXPECT_TRUE(frame["symbol_cut"].boolean);
  EXPECT_NE(notes_of(frame).find("symbol cut in the log: placed by the other frames of its module"),
            std::string::npos)
      << notes_of(frame);
  EXPECT_EQ(frame["function"].string, "write_null()");
  EXPECT_EQ(frame["line"].integer(), crash_line(crash_host_source(), "null"));
  bool alone = false;
  for (const json &f : crash["frames"].items) {
    if (f["logged"].string.rfind("[0x", 0) == 0) {
      alone = true;
      EXPECT_NE(notes_of(f).find("no module holds this address"), std::string::npos);
    }
  }
  EXPECT_TRUE(alone);

  // The markers with nothing between them.
  std::string empty;
  for (const std::string &line : split_lines(log)) {
    if (line.find("[EXCEPTION]: ####") != std::string::npos ||
        line.find("[EXCEPTION]") == std::string::npos) {
      empty += line + "\n";
    }
  }
  write_file(dir / "empty.log", empty);
  const child_result none = run_tool_checked({"--json", dir / "empty.log"});
  ASSERT_EQ(none.exit_code, 0) << none.describe();
  const json bare = json_lines(none.out).at(0);
  EXPECT_TRUE(bare["complete"].boolean);
  EXPECT_EQ(bare["frames"].size(), 0u);
  const child_result text_report = run_tool_checked({dir / "empty.log"});
  EXPECT_NE(text_report.out.find("No frames logged"), std::string::npos) << text_report.out;
}

// A trace cut off inside the handler, the unwinder stopped before the
// signal's trampoline: with no trampoline to end them, the handler's frames
// are known by their names, every one of them.
TEST(FrameShapes, TraceCutInsideTheHandlerIsTheHandlersAlone) {
  temp_dir dir;
  const std::string log = crash_log(dir, {"null:main"});
  std::string cut;
  int markers = 0;
  bool past_handler = false;
  for (const std::string &line : split_lines(log)) {
    const bool marker = line.find("[EXCEPTION]: ####") != std::string::npos;
    if (marker) ++markers;
    if (!marker && markers == 1 && past_handler) continue;
    cut += line + "\n";
    if (markers == 1 && line.find("(vorn_exception_proc+") != std::string::npos) past_handler = true;
  }
  ASSERT_TRUE(past_handler) << log;
  write_file(dir / "cut.log", cut);

  const child_result r = run_tool_checked({"--json", dir / "cut.log"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const json crash = json_lines(r.out).at(0);
  const std::vector<json> &frames = crash["frames"].items;
  ASSERT_GE(frames.size(), 2u) << cut;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i]["handler"].boolean) << "frame " << i << ": " << frames[i]["logged"].string;
  }
}

}  // namespace
