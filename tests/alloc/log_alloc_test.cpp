// Counts heap allocations while lines are logged. Once the log file is open
// nothing allocates: not a line, not a rotation, nor the first line into the
// file a rotation opened, since the log writes to its descriptor itself.
//
// The counting allocator is defined in this binary, so it stands in for the
// system library's for every caller, the logger and the C library under it
// included. The sanitizers bring their own allocator, so there it is left out
// and the tests skip.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn_log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_COUNTING_ALLOCATOR 0
#else
#define VORN_COUNTING_ALLOCATOR 1
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

}  // namespace

#if VORN_COUNTING_ALLOCATOR
namespace {

void count_one() {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);

void* malloc(size_t size) noexcept {
  count_one();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  count_one();
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) noexcept {
  count_one();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  count_one();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  count_one();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  count_one();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* ptr) noexcept { __libc_free(ptr); }
}
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* k_peers[] = {"10.0.0.1", "192.168.17.42", "172.16.254.3"};

void log_request(int n) {
  vorn_log_write(1, "request %d served in %d us from %s", n, n % 977, k_peers[static_cast<unsigned>(n) % 3u]);
}

// Rotations so far: the backups are numbered 0, 1, 2, ... in one process.
int backups_in(const fs::path& dir) {
  int n = 0;
  struct stat st;
  while (stat((dir / ("app.log.bak" + std::to_string(n))).c_str(), &st) == 0) ++n;
  return n;
}

long lines_in(const fs::path& dir) {
  long lines = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) ++lines;
  }
  return lines;
}

class LogAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VORN_COUNTING_ALLOCATOR)
      GTEST_SKIP() << "the sanitizer owns malloc here; counting it would fight it";
    char pattern[] = "/tmp/vorn-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(setenv("VORN_LOG", (dir_ / "app.log").c_str(), 1), 0);
    ASSERT_EQ(vorn_log_init(), 0);  // writes the first line: the file is open
  }

  void TearDown() override {
    g_counting = false;
    if (dir_.empty()) return;
    vorn_log_flush(nullptr);
    fs::remove_all(dir_);
  }

  // One line, counted on its own; returns the allocations it made.
  long counted_line(int n) {
    long before = g_allocations.load();
    g_counting = true;
    log_request(n);
    g_counting = false;
    return g_allocations.load() - before;
  }

  fs::path dir_;
};

TEST_F(LogAllocation, NoLineAllocatesNotEvenAcrossARotation) {
  // Warm-up: a close and a reopen, so that whatever the system library sets
  // up once per process (time zone, stdio) is behind us.
  log_request(-1);
  vorn_log_flush(nullptr);
  log_request(-2);

  constexpr int k_lines = 5000;
  std::vector<int> allocating_lines;
  for (int n = 0; n < k_lines; ++n) {
    // Half-way, wait for the next second, so that the date-time changes
    // under counting too.
    if (n == k_lines / 2) {
      const std::time_t now = std::time(nullptr);
      while (std::time(nullptr) == now) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (counted_line(n) != 0) allocating_lines.push_back(n);
  }
  vorn_log_flush(nullptr);
  const int rotations = backups_in(dir_);
  EXPECT_GE(rotations, 3) << "too few rotations to say anything about them";
  EXPECT_EQ(lines_in(dir_), k_lines + 3);  // with the init line and the warm-up
  EXPECT_TRUE(allocating_lines.empty())
      << allocating_lines.size() << " lines allocated where they may not, the first at line "
      << allocating_lines.front();
}

TEST_F(LogAllocation, LinesFromManyThreadsAllocateNothingAcrossRotations) {
  constexpr int k_threads = 4;
  constexpr int k_lines_each = 1500;
  std::atomic<bool> go{false}, leave{false};
  std::atomic<int> ready{0}, done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < k_threads; ++t) {
    writers.emplace_back([&, t] {
      log_request(-1 - t);  // a thread's first line may set up its own caches
      ++ready;
      while (!go) std::this_thread::yield();
      for (int n = 0; n < k_lines_each; ++n) log_request(t * k_lines_each + n);
      ++done;
      while (!leave) std::this_thread::yield();  // thread exit is not counted
    });
  }
  while (ready != k_threads) std::this_thread::yield();
  const long before = g_allocations.load();
  g_counting = true;
  go = true;
  while (done != k_threads) std::this_thread::yield();
  g_counting = false;
  leave = true;
  for (std::thread& w : writers) w.join();
  vorn_log_flush(nullptr);

  const int rotations = backups_in(dir_);
  EXPECT_GE(rotations, 3) << "too few rotations to say anything about them";
  EXPECT_EQ(lines_in(dir_), 1 + k_threads + k_threads * k_lines_each);
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
