// The trace renders frames with backtrace_symbols_fd, which needs no
// allocator, and must show each exactly as backtrace_symbols would.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorn_exception_frames.h"

namespace {

// Writes the frames' text to an anonymous in-memory file with backtrace_symbols_fd, reads it all
// back, and splits it at each newline into one string per frame.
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
  // Sized to the line plus k_frame_growth, room for what frame_as_symbols adds, then cut to the
  // length it returns: "./host[0x401136]" grows by three to "./host() [0x401136]".
  std::string out(fd_line.size() + vorn::exception::k_frame_growth, '\0');
  out.resize(vorn::exception::frame_as_symbols(fd_line.data(), fd_line.size(), out.data()));
  return out;
}

__attribute__((noinline)) int capture(void **frames, int depth) {
  if (depth > 0) return capture(frames, depth - 1) + 0 * depth;
  // At most 64 frames, the size of the caller's array.
  return backtrace(frames, 64);
}

TEST(TraceFrames, ReadExactlyAsBacktraceSymbolsGivesThem) {
  void *frames[64];
  const int n = capture(frames, 3);
  // Frames of this program, of the C library, and addresses no module holds.
  std::vector<void *> all(frames, frames + n);
  // 0x10 lies in no loaded object, so it shows as a bare address; &capture is a function's own
  // start.
  all.push_back(reinterpret_cast<void *>(0x10));
  all.push_back(reinterpret_cast<void *>(&capture));
  char **want = backtrace_symbols(all.data(), static_cast<int>(all.size()));
  ASSERT_NE(want, nullptr);
  const std::vector<std::string> got = fd_lines(all.data(), static_cast<int>(all.size()));
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(as_symbols(got[i]), want[i]) << got[i];
  // backtrace_symbols returns the array and its strings in one allocated block, freed once.
  free(want);
}

TEST(TraceFrames, EachShapeOfFrameText) {
  const struct {
    const char *fd, *symbols;
  } cases[] = {
      {"./host(main+0x19)[0x557a2b2db192]", "./host(main+0x19) [0x557a2b2db192]"},
      {"/lib/libc.so.6(+0x2724a)[0x7f7dfd85224a]", "/lib/libc.so.6(+0x2724a) [0x7f7dfd85224a]"},
      {"./host[0x401136]", "./host() [0x401136]"},
      {"[0x10]", "[0x10]"},
  };
  // Symbol with offset, offset alone, no parentheses (given "()"), and a bare address kept as is.
  for (const auto &c : cases) EXPECT_EQ(as_symbols(c.fd), c.symbols);
}

}  // namespace
