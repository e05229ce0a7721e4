// One run in its own process: a throughput phase timed as a whole, then a
// latency phase that times each call, both through the same open logger.
#include "log_bench.h"

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <thread>

namespace bench {

namespace {

std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// What the two clock reads around a call cost on their own, so that the
// latency columns can be read against it.
std::uint64_t clock_overhead_ns() {
  std::vector<std::uint64_t> samples(10000);
  for (std::uint64_t& s : samples) {
    std::uint64_t t0 = now_ns();
    s = now_ns() - t0;
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2,
                   samples.end());
  return samples[samples.size() / 2];
}

std::uint64_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int run_child(const subject& s, unsigned threads, unsigned lines,
              unsigned latency_lines, const std::string& dir) {
  const unsigned timed = lines / threads;
  const unsigned sampled = latency_lines / threads;
  if (!s.open(dir, threads)) {
    std::fprintf(stderr, "%s: cannot open its log in %s\n", s.name, dir.c_str());
    return 2;
  }
  // Each thread reads the clock itself: a thread woken late by the barrier
  // starts late, and the window from the first start to the last end holds
  // every timed line whatever the scheduler did.
  std::barrier sync(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::uint64_t> starts(threads), ends(threads);
  std::vector<std::vector<std::uint32_t>> samples(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::uint32_t>& mine = samples[t];
      mine.resize(sampled);
      if (s.prepare_thread) s.prepare_thread(t, timed + sampled);
      sync.arrive_and_wait();
      starts[t] = now_ns();
      for (unsigned seq = 0; seq < timed; ++seq) s.write(t, seq);
      ends[t] = now_ns();
      sync.arrive_and_wait();
      for (unsigned i = 0; i < sampled; ++i) {
        std::uint64_t t0 = now_ns();
        s.write(t, timed + i);
        mine[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            now_ns() - t0, UINT32_MAX));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  s.close();
  const std::uint64_t elapsed = *std::max_element(ends.begin(), ends.end()) -
                                *std::min_element(starts.begin(), starts.end());

  std::vector<std::uint32_t> all;
  for (const auto& mine : samples) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  std::printf("%llu %llu %llu %llu %llu\n",
              static_cast<unsigned long long>(elapsed),
              static_cast<unsigned long long>(percentile(all, 0.50)),
              static_cast<unsigned long long>(percentile(all, 0.99)),
              static_cast<unsigned long long>(percentile(all, 0.999)),
              static_cast<unsigned long long>(clock_overhead_ns()));
  return 0;
}

bool parse_result(const std::string& text, run_result& out) {
  unsigned long long v[5];
  if (std::sscanf(text.c_str(), "%llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                  &v[3], &v[4]) != 5)
    return false;
  out = {v[0], v[1], v[2], v[3], v[4]};
  return out.elapsed_ns > 0;
}

}  // namespace bench
