// The trace names its own frames, with no descriptor and no allocator, and
// must show each in backtrace_symbols' text; a frame too long for its line
// is cut in its symbol and keeps its offset and address.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frame_shape.h"
#include "vorn_exception_modules.h"

namespace {

// Room enough for any frame of this program whole.
constexpr size_t k_whole_room = vorn::exception::k_symbol_name_cap - 1;

// The program's frames are named by the loader's name for it, as
// backtrace_symbols names them, unless its real path is given (the trace's
// way, which finds its symbol table too).
// The address is named where it stands, as backtrace_symbols names it (the
// trace's interrupted frame); out gets at most cap bytes.
size_t name_one(void *address, char *out, size_t cap, const char *program) {
  vorn::exception::module_table modules;
  vorn::exception::frame_namer namer(&modules, program);
  namer.add(address, true, false);
  namer.locate(0);
  for (size_t m = 0; m < modules.count(); ++m) namer.read_table(m);
  const size_t len = namer.text(0, out, cap);
  modules.close_files();
  return len;
}

std::string trace_text(void *address, size_t cap, const char *program = nullptr) {
  std::string out(cap, '\0');
  out.resize(name_one(address, out.data(), cap, program));
  return out;
}

std::string program_path() {
  char path[4096];
  const size_t n = vorn::exception::program_path(path, sizeof path);
  return n > 0 ? std::string(path, n) : std::string();
}

__attribute__((noinline)) int capture(void **frames, int depth) {
  if (depth > 0) return capture(frames, depth - 1) + 0 * depth;
  return backtrace(frames, 64);
}

// Frames of this program, of the C library, and addresses no module holds.
// Where the loader knows the function, the trace's text is backtrace_symbols'
// to the byte; where only the module's symbol table does, the trace names it
// and backtrace_symbols leaves the name out, the rest alike.
TEST(TraceFrames, NamedAsBacktraceSymbolsNamesThem) {
  void *frames[64];
  const int n = capture(frames, 3);
  std::vector<void *> all(frames, frames + n);
  all.push_back(reinterpret_cast<void *>(0x10));
  all.push_back(reinterpret_cast<void *>(&capture));
  char **want = backtrace_symbols(all.data(), static_cast<int>(all.size()));
  ASSERT_NE(want, nullptr);
  int exact = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string got = trace_text(all[i], k_whole_room);
    const std::string symbols = want[i];
    EXPECT_TRUE(vorn_test::looks_like_frame(got)) << got;
    Dl_info info = {};
    if (dladdr(all[i], &info) == 0 || info.dli_sname != nullptr) {
      EXPECT_EQ(got, symbols);
      ++exact;
      continue;
    }
    const size_t open = symbols.find('(');
    ASSERT_NE(open, std::string::npos) << symbols;
    EXPECT_EQ(got.substr(0, open + 1), symbols.substr(0, open + 1)) << got;
    const size_t address = symbols.rfind(") [");
    ASSERT_NE(address, std::string::npos) << symbols;
    EXPECT_TRUE(got.ends_with(symbols.substr(address))) << got << " | " << symbols;
  }
  EXPECT_GE(exact, 2) << "frames the loader names, and the address no module holds";
  free(want);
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

// A function whose name alone is longer than the smallest room a frame has.
template <int... N>
[[gnu::noinline]] int long_named_step_for_the_cut_of_a_frame_text_that_runs_past_its_line(int x) {
  asm volatile("" ::: "memory");
  return x + static_cast<int>(sizeof...(N));
}

int (*const k_long_named)(int) = &long_named_step_for_the_cut_of_a_frame_text_that_runs_past_its_line<
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
    27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49>;

// The room a frame's text has, against the length of its whole text. A text
// of exactly its room comes back whole; one byte more is cut in its symbol,
// marked "...", and keeps its offset and address. Nothing is written past
// the room.
struct cut_case {
  const char *name;
  long room;  // > 0: the room itself; <= 0: the whole text's length plus this
};

const cut_case k_cut_cases[] = {
    {"the_smallest_room", 2 * vorn::exception::k_cut_tail_cap + 1},
    {"exactly_the_text", 0},
    {"one_byte_short_of_the_text", -1},
};

TEST(TraceFrames, WholeUpToTheRoomAndCutOneByteBeyond) {
  constexpr char k_guard = '\x5a';
  void *const address = reinterpret_cast<char *>(k_long_named) + 1;
  const std::string program = program_path();
  ASSERT_FALSE(program.empty()) << "/proc/self/exe unreadable";
  const std::string whole = trace_text(address, k_whole_room, program.c_str());
  ASSERT_GT(whole.size(), 2 * vorn::exception::k_cut_tail_cap + 1) << whole;
  ASSERT_LT(whole.size(), k_whole_room) << whole;
  const size_t offset = whole.rfind("+0x");
  ASSERT_NE(offset, std::string::npos) << whole;
  const std::string tail = whole.substr(offset);
  for (const cut_case &c : k_cut_cases) {
    SCOPED_TRACE(c.name);
    const size_t room =
        c.room > 0 ? static_cast<size_t>(c.room) : static_cast<size_t>(static_cast<long>(whole.size()) + c.room);
    std::vector<char> out(room + 16, k_guard);
    const size_t len = name_one(address, out.data(), room, program.c_str());
    const std::string got(out.data(), len);
    if (room >= whole.size()) {
      EXPECT_EQ(got, whole);
    } else {
      EXPECT_EQ(len, room);
      EXPECT_EQ(got, whole.substr(0, room - 3 - tail.size()) + "..." + tail);
      EXPECT_TRUE(vorn_test::looks_like_frame(got)) << got;
    }
    for (size_t i = room; i < out.size(); ++i) {
      ASSERT_EQ(out[i], k_guard) << "written past the room at byte " << i;
    }
  }
}

}  // namespace
