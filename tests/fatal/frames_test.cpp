// The trace renders frames with backtrace_symbols_fd, which needs no
// allocator, and must show each exactly as backtrace_symbols would.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame_shape.h"
#include "vorn_exception_frame_text.h"

namespace {

std::vector<std::string> fd_lines(void *const *frames, int n) {
  const int fd = memfd_create("frames", 0);
  backtrace_symbols_fd(frames, n, fd);
  const off_t size = lseek(fd, 0, SEEK_END);
  std::string text(static_cast<size_t>(size), '\0');
  pread(fd, text.data(), text.size(), 0);
  close(fd);
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string as_symbols(const std::string &fd_line) {
  std::string out(fd_line.size() + vorn::exception::k_frame_growth, '\0');
  out.resize(vorn::exception::frame_as_symbols(fd_line.data(), fd_line.size(), out.data()));
  return out;
}

__attribute__((noinline)) int capture(void **frames, int depth) {
  if (depth > 0) return capture(frames, depth - 1) + 0 * depth;
  return backtrace(frames, 64);
}

TEST(TraceFrames, ReadExactlyAsBacktraceSymbolsGivesThem) {
  void *frames[64];
  const int n = capture(frames, 3);
  // Frames of this program, of the C library, and addresses no module holds.
  std::vector<void *> all(frames, frames + n);
  all.push_back(reinterpret_cast<void *>(0x10));
  all.push_back(reinterpret_cast<void *>(&capture));
  char **want = backtrace_symbols(all.data(), static_cast<int>(all.size()));
  ASSERT_NE(want, nullptr);
  const std::vector<std::string> got = fd_lines(all.data(), static_cast<int>(all.size()));
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(as_symbols(got[i]), want[i]) << got[i];
    EXPECT_TRUE(vorn_test::looks_like_frame(as_symbols(got[i]))) << got[i];
  }
  free(want);
}

// backtrace_symbols_fd's lines as each C library release wrote them, taken
// from the releases themselves: a program exporting its functions, the C
// library, a program linked at a fixed address, an address no module holds.
TEST(TraceFrames, EveryReleasesShapeReadsAsBacktraceSymbols) {
  const struct {
    const char *glibc, *fd, *symbols;
  } cases[] = {
      {"2.36", "./pie(exported_fn+0x19)[0x561bcc8a6192]",
       "./pie(exported_fn+0x19) [0x561bcc8a6192]"},
      {"2.36", "/lib/x86_64-linux-gnu/libc.so.6(+0x2724a)[0x7f153273324a]",
       "/lib/x86_64-linux-gnu/libc.so.6(+0x2724a) [0x7f153273324a]"},
      {"2.36", "./nopie[0x40117f]", "./nopie() [0x40117f]"},
      {"2.36", "[0x10]", "[0x10]"},
      {"2.41", "./pie(exported_fn+0x19) [0x55e4e3a2a192]",
       "./pie(exported_fn+0x19) [0x55e4e3a2a192]"},
      {"2.41", "/lib/x86_64-linux-gnu/libc.so.6(+0x29ca8) [0x7f91c12d4ca8]",
       "/lib/x86_64-linux-gnu/libc.so.6(+0x29ca8) [0x7f91c12d4ca8]"},
      {"2.41", "./nopie() [0x40117f]", "./nopie() [0x40117f]"},
      {"2.41", "[0x10]", "[0x10]"},
      // A frame cut to fit a line keeps its offset and address in either.
      {"2.36", "./host(_ZN3app...+0x1d)[0x55]", "./host(_ZN3app...+0x1d) [0x55]"},
      {"2.41", "./host(_ZN3app...+0x1d) [0x55]", "./host(_ZN3app...+0x1d) [0x55]"},
  };
  for (const auto &c : cases) {
    const std::string got = as_symbols(c.fd);
    EXPECT_EQ(got, c.symbols) << "glibc " << c.glibc << ": " << c.fd;
    EXPECT_TRUE(vorn_test::looks_like_frame(got)) << got;
  }
}

// The check the crash tests hold every frame of a real trace to: what it
// lets through and what it does not.
TEST(TraceFrames, StrictFormCheck) {
  for (const char *good : {"./host(main+0x19) [0x557a2b2db192]", "/lib/libc.so.6(+0x2724a) [0x7f7d]",
                           "/opt/x(sym-0x8) [0x401000]", "./nopie() [0x40117f]", "[0x10]",
                           "./host(_ZN3app...+0x1d) [0x55]", "/a b/host(f+0x1) [0x2]"}) {
    EXPECT_TRUE(vorn_test::looks_like_frame(good)) << good;
  }
  for (const char *bad :
       {"./host(main+0x19)[0x557a]", "./host(main+0x19)  [0x557a]", "./nopie[0x40117f]",
        "./host(main+0x19) () [0x557a]", "./host() () [0x557a]", " [0x10]", "() [0x10]",
        "./host(main) [0x557a]", "./host(main+19) [0x557a]", "./host(main+0x19) [0x557A]",
        "./host(main+0x19) [0x557a] ", "./host(ma in+0x19) [0x557a]", "./host(main+0x19)"}) {
    EXPECT_FALSE(vorn_test::looks_like_frame(bad)) << bad;
  }
}

// The trace reads each frame back cut to the room its log line has. A text
// of exactly that room comes back whole; one byte more is cut in its symbol,
// marked "...", and keeps its offset and address. Nothing is written past the
// room, and the line after a cut one is read whole.
struct cut_case {
  const char *name;
  size_t cap;
  size_t over;  // bytes past cap
};

const cut_case k_cut_cases[] = {
    {"exactly_the_smallest_room", 2 * vorn::exception::k_cut_tail_cap + 1, 0},
    {"one_more_than_the_smallest_room", 2 * vorn::exception::k_cut_tail_cap + 1, 1},
    {"exactly_950", 950, 0},
    {"one_more_than_950", 950, 1},
    // As long as the reader's own buffer: the line ends past its first fill.
    {"exactly_the_read_buffer", 1024, 0},
    {"one_more_than_the_read_buffer", 1024, 1},
};

constexpr char k_tail[] = "+0x1d)[0x557a2b2db192]";

std::string frame_of_length(size_t len) {
  const std::string head = "./host(_Z4stepILi";
  return head + std::string(len - head.size() - strlen(k_tail), '7') + k_tail;
}

TEST(TraceFrames, ReadBackWholeUpToTheRoomAndCutOneByteBeyond) {
  constexpr char k_guard = '\x5a';
  const std::string next_line = "./host(main+0x19)[0x557a2b2db192]";
  for (const cut_case &c : k_cut_cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = frame_of_length(c.cap + c.over);
    const std::string text = frame + "\n" + next_line + "\n";
    const int fd = memfd_create("frames", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    vorn::exception::frame_reader reader(fd);

    std::vector<char> out(c.cap + 16, k_guard);
    size_t len = 0;
    ASSERT_TRUE(reader.next(out.data(), c.cap, &len));
    const std::string got(out.data(), len);
    if (c.over == 0) {
      EXPECT_EQ(got, frame);
    } else {
      const std::string kept = frame.substr(0, c.cap - 3 - strlen(k_tail));
      EXPECT_EQ(got, kept + "..." + k_tail);
    }
    EXPECT_EQ(len, c.cap);
    for (size_t i = c.cap; i < out.size(); ++i) {
      ASSERT_EQ(out[i], k_guard) << "written past the room at byte " << i;
    }

    ASSERT_TRUE(reader.next(out.data(), c.cap, &len));
    EXPECT_EQ(std::string(out.data(), len), next_line);
    EXPECT_FALSE(reader.next(out.data(), c.cap, &len));
    close(fd);
  }
}

}  // namespace
