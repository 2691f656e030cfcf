// The offset allocator of the pinned pools against a best-fit allocator on
// std::map written here, both over the units of the engine's 30 GiB pool
// (512-byte units) and both driven by the same random stream:
//
//   churn  random sizes (log-uniform from 16 KiB to 32 MiB, the range of a
//          layer slot up to a save batch's allocation), random frees, the
//          pool kept between 70 % and 90 % full;
//   lifo   from the same fragmented state, 64 allocations freed in reverse.
//
// Each round times both on the same machine moments; the counters give the
// nanoseconds per alloc+free pair of each (`ns_per_pair`, `map_ns_per_pair`),
// the pairs per second and the ratio of the medians (`vs_map`, how many
// times faster the offset allocator is).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "core/blocks/allocator.h"
#include "core/blocks/pinned_pool.h"

namespace kvharbor_core {
namespace {

using kvharbor_bench::median;

constexpr std::uint32_t kUnits = 62'914'560;  // 30 GiB of 512-byte units
constexpr std::uint32_t kSmallest = 32;       // 16 KiB
constexpr std::uint32_t kLargest = 65'536;    // 32 MiB
constexpr std::size_t kOpsPerRound = 1 << 16;
constexpr std::size_t kLifoDepth = 64;

// A best-fit allocator as one would write it on the standard containers:
// free ranges by offset, to merge with neighbours, and by (size, offset),
// to find the smallest range that fits.
class MapBestFit {
 public:
  struct Allocation {
    std::uint32_t offset;
    std::uint32_t size;
  };

  explicit MapBestFit(std::uint32_t units) { insert(0, units); }

  std::optional<Allocation> allocate(std::uint32_t units) {
    const auto fit = by_size_.lower_bound({units, 0});
    if (fit == by_size_.end()) return std::nullopt;
    const auto [size, offset] = *fit;
    by_size_.erase(fit);
    by_offset_.erase(offset);
    if (size > units) insert(offset + units, size - units);
    return Allocation{offset, units};
  }

  void free(Allocation a) {
    std::uint32_t offset = a.offset, size = a.size;
    auto next = by_offset_.lower_bound(offset);
    if (next != by_offset_.begin()) {
      const auto prev = std::prev(next);
      if (prev->first + prev->second == offset) {
        offset = prev->first;
        size += prev->second;
        by_size_.erase({prev->second, prev->first});
        by_offset_.erase(prev);
      }
    }
    if (next != by_offset_.end() && a.offset + a.size == next->first) {
      size += next->second;
      by_size_.erase({next->second, next->first});
      by_offset_.erase(next);
    }
    insert(offset, size);
  }

 private:
  void insert(std::uint32_t offset, std::uint32_t size) {
    by_offset_.emplace(offset, size);
    by_size_.emplace(size, offset);
  }

  std::map<std::uint32_t, std::uint32_t> by_offset_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> by_size_;
};

// The allocator under test, as the pinned pool builds it.
struct Offset {
  using Handle = OffsetAllocator::Allocation;
  OffsetAllocator a{kUnits, PinnedMemoryPool::kMaxAllocations};
  std::optional<Handle> allocate(std::uint32_t units) { return a.allocate(units); }
  void free(Handle h) { a.free(h); }
};

struct Map {
  using Handle = MapBestFit::Allocation;
  MapBestFit a{kUnits};
  std::optional<Handle> allocate(std::uint32_t units) { return a.allocate(units); }
  void free(Handle h) { a.free(h); }
};

// splitmix64: cheap enough not to weigh on either side's figure.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

// Log-uniform sizes from kSmallest to kLargest, drawn once and shared.
const std::vector<std::uint32_t>& sizes() {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> t(1 << 12);  // small: the cache is for the allocators
    Random r{42};
    const double span = std::log2(static_cast<double>(kLargest) / kSmallest);
    for (std::uint32_t& s : t) {
      const double u = static_cast<double>(r.next() >> 11) / static_cast<double>(1ull << 53);
      s = static_cast<std::uint32_t>(kSmallest * std::exp2(u * span));
    }
    return t;
  }();
  return table;
}

// One allocator with its live ranges, driven by its own copy of the stream.
template <typename A>
class Driver {
 public:
  explicit Driver(std::uint64_t seed) : random_{seed} {
    while (used_ < kUnits / 10 * 8) grow();  // start at 80 % full
  }

  // One churn step: grow below 70 %, shrink above 90 %, either in between.
  void churn_step() {
    const std::uint64_t low = kUnits / 10 * 7, high = kUnits / 10 * 9;
    const std::uint64_t draw = random_.next();
    const bool grow_now = used_ < low || (used_ <= high && (draw & 1) != 0);
    if (!grow_now || !grow()) shrink(draw >> 1);
  }

  // kLifoDepth allocations, then their frees in reverse order.
  void lifo_round() {
    const std::size_t base = live_.size();
    for (std::size_t i = 0; i < kLifoDepth; ++i) grow();
    while (live_.size() > base) {
      a_.free(live_.back().handle);
      used_ -= live_.back().size;
      live_.pop_back();
    }
  }

  std::uint64_t ops() const { return ops_; }

 private:
  struct Live {
    typename A::Handle handle;
    std::uint32_t size;
  };

  bool grow() {
    const std::uint32_t size = sizes_[random_.next() & (sizes_.size() - 1)];
    const auto handle = a_.allocate(size);
    if (!handle) return false;
    live_.push_back({*handle, size});
    used_ += size;
    ++ops_;
    return true;
  }

  void shrink(std::uint64_t draw) {
    // A multiply and a shift pick the victim: a division would cost as
    // much as the operations timed.
    const std::size_t i = static_cast<std::size_t>(((draw >> 32) * live_.size()) >> 32);
    a_.free(live_[i].handle);
    used_ -= live_[i].size;
    live_[i] = live_.back();
    live_.pop_back();
    ++ops_;
  }

  A a_;
  const std::vector<std::uint32_t>& sizes_ = sizes();
  Random random_;
  std::vector<Live> live_;
  std::uint64_t used_ = 0;
  std::uint64_t ops_ = 0;
};

// Seconds of `work`, and the alloc and free operations it did.
template <typename D, typename F>
std::pair<double, std::uint64_t> timed(D& driver, F work) {
  const std::uint64_t before = driver.ops();
  const auto start = std::chrono::steady_clock::now();
  work(driver);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {seconds, driver.ops() - before};
}

template <typename F>
void compare(benchmark::State& state, F work) {
  Driver<Offset> ours(7);
  Driver<Map> map(7);
  std::vector<double> ours_ns, map_ns;
  for (auto _ : state) {
    const auto [map_s, map_ops] = timed(map, work);
    const auto [ours_s, ours_ops] = timed(ours, work);
    state.SetIterationTime(ours_s);
    ours_ns.push_back(ours_s * 1e9 / (static_cast<double>(ours_ops) / 2));
    map_ns.push_back(map_s * 1e9 / (static_cast<double>(map_ops) / 2));
  }
  const double ns = median(ours_ns), peer = median(map_ns);
  state.counters["ns_per_pair"] = ns;
  state.counters["map_ns_per_pair"] = peer;
  state.counters["pairs_per_s"] = 1e9 / ns;
  state.counters["map_pairs_per_s"] = 1e9 / peer;
  state.counters["vs_map"] = peer / ns;
}

void BM_OffsetAllocatorChurn(benchmark::State& state) {
  compare(state, [](auto& driver) {
    for (std::size_t i = 0; i < kOpsPerRound; ++i) driver.churn_step();
  });
}

void BM_OffsetAllocatorLifo(benchmark::State& state) {
  compare(state, [](auto& driver) {
    for (std::size_t i = 0; i < kOpsPerRound / (2 * kLifoDepth); ++i) driver.lifo_round();
  });
}

BENCHMARK(BM_OffsetAllocatorChurn)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OffsetAllocatorLifo)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kvharbor_core

BENCHMARK_MAIN();
