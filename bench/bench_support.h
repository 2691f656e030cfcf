// What the benchmarks share: timing one round from cold caches and the
// median of the rounds.
//
// Thread-safety: for the benchmark's own thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/cache_size.h"

namespace kvharbor_bench {

// Twice the last-level cache that sysfs lists, or 256 MiB when it lists none.
inline std::size_t eviction_bytes() {
  return 2 * last_level_cache_bytes().value_or(std::uint64_t{128} << 20);
}

// Reads through a buffer twice the size of the last-level cache, so that
// every timed copy starts from memory, as a DMA transfer does, and no copy
// is favoured by what an earlier one left in the cache of its core.
inline void evict_caches() {
  static std::vector<std::uint64_t> scratch(eviction_bytes() / sizeof(std::uint64_t), 1);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < scratch.size(); i += 8) sum += scratch[i];
  benchmark::DoNotOptimize(sum);
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// Seconds that `work` takes, from cold caches.
template <typename F>
double time_of(F work) {
  evict_caches();
  const auto start = std::chrono::steady_clock::now();
  work();
  benchmark::ClobberMemory();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kvharbor_bench
