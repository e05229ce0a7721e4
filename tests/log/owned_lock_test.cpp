// The logger's lock names its holder in its own word: a signal handler on
// the holding thread always finds itself named, and the lock excludes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vorn_owned_lock.h"

namespace {

pid_t tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// The logger stops waiting once the process ends; here it never does.
const std::atomic<bool> k_never{false};

TEST(OwnedLock, NamesItsHolderAndNoOneElse) {
  vorn::owned_lock lock;
  const pid_t self = tid();
  EXPECT_FALSE(lock.held_by(self));
  ASSERT_TRUE(lock.try_lock(self));
  EXPECT_TRUE(lock.held_by(self));
  EXPECT_FALSE(lock.held_by(self + 1));
  EXPECT_FALSE(lock.try_lock(self + 1));
  lock.unlock();
  EXPECT_FALSE(lock.held_by(self));
}

// A handler that runs on the thread while it holds the lock, as a fatal
// signal would: it finds its own thread named.
vorn::owned_lock g_signalled_lock;
std::atomic<int> g_seen{-1};

void look_at_lock(int) {
  g_seen = g_signalled_lock.held_by(static_cast<pid_t>(syscall(SYS_gettid))) ? 1 : 0;
}

TEST(OwnedLock, HandlerOnTheHoldingThreadFindsItselfNamed) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = look_at_lock;
  sigaction(SIGUSR1, &sa, &old);
  ASSERT_TRUE(g_signalled_lock.lock_unless(tid(), k_never));
  raise(SIGUSR1);
  g_signalled_lock.unlock();
  EXPECT_EQ(g_seen.load(), 1);
  raise(SIGUSR1);
  EXPECT_EQ(g_seen.load(), 0);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(OwnedLock, TimedTakeGivesUpOnALockHeldElsewhereAndGetsAFreedOne) {
  vorn::owned_lock lock;
  std::atomic<bool> taken{false}, release{false};
  std::thread holder([&] {
    if (!lock.lock_unless(tid(), k_never)) return;
    taken = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.unlock();
  });
  while (!taken) std::this_thread::yield();
  EXPECT_FALSE(lock.lock_within(tid(), 1000)) << "held elsewhere for longer than the wait";
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
  });
  EXPECT_TRUE(lock.lock_within(tid(), 5000)) << "freed within the wait";
  EXPECT_TRUE(lock.held_by(tid()));
  lock.unlock();
  holder.join();
  releaser.join();
}

// Eight threads, each adding to a plain counter under the lock: none of the
// additions is lost, so the lock excludes, sleeping waiters included.
TEST(OwnedLock, ExcludesUnderContention) {
  vorn::owned_lock lock;
  long counter = 0;
  constexpr int k_threads = 8;
  constexpr int k_rounds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&] {
      const pid_t self = tid();
      for (int i = 0; i < k_rounds; ++i) {
        if (!lock.lock_unless(self, k_never)) return;
        ++counter;
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        lock.unlock();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(k_threads) * k_rounds);
}

// Sleepers that only a release wakes: each wait is far longer than the whole
// test, so one wake lost (a release that saw a sleeper and woke nobody, or
// saw none that was about to sleep) shows as a wait of a minute.
TEST(OwnedLock, EveryReleaseReachesASleeper) {
  vorn::owned_lock lock;
  long counter = 0;
  constexpr int k_threads = 8;
  constexpr int k_rounds = 20000;
  constexpr long k_wait_ms = 60000;
  std::atomic<bool> gave_up{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&] {
      const pid_t self = tid();
      for (int i = 0; i < k_rounds; ++i) {
        if (!lock.lock_within(self, k_wait_ms)) {
          gave_up = true;
          return;
        }
        ++counter;
        // Now and then the holder stays long enough for every waiter to sleep.
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        lock.unlock();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(gave_up.load());
  EXPECT_EQ(counter, static_cast<long>(k_threads) * k_rounds);
  EXPECT_LT(took, std::chrono::seconds(30)) << "a sleeper waited out its wait: a release woke nobody";
}

}  // namespace
