// The block cache's hashing and admission, on keys shaped like the
// engine's: a 16-character namespace and a block hash of 32 bytes (also 8
// and 128 for the hash alone).
//
//   BM_BlockKeyHash   ns per key of BlockKeyHash beside a plain SipHash-1-3
//                     of the same message (each field preceded by its
//                     length as 8 little-endian bytes) written here; both
//                     under the same key, and checked to agree on every
//                     key before timing. `vs_plain` is ours / plain time.
//   BM_TinyLfuInsert  offers per second to the facade's cache (30 GiB, no
//                     block-size hint: a sketch 653 wide and 8 deep), with
//                     admission (`inserts_per_s`) and without
//                     (`plain_inserts_per_s`), keys drawn with a skew from
//                     4 times as many as the cache keeps, the cache held at
//                     4096 entries by evicting its oldest as the storage
//                     engine would.
//   BM_TinyLfuLookup  offers of keys already cached (the cache's only
//                     look-up), with and without admission, and the
//                     sketch's own estimates per second.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "core/base/hash.h"
#include "core/blocks/block.h"
#include "core/blocks/block_key.h"
#include "core/blocks/cache.h"

namespace kvharbor_core {
namespace {

using kvharbor_bench::median;

constexpr std::uint64_t kK0 = 0x0706050403020100ull, kK1 = 0x0f0e0d0c0b0a0908ull;
constexpr std::size_t kKeys = 1024;
constexpr std::size_t kCached = 4096;

// SipHash-1-3 as its paper gives it, over one buffer.
std::uint64_t plain_siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* in,
                              std::size_t len) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull,
                v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, in + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = 0; i < (len & 7); ++i) b |= std::uint64_t{in[whole + i]} << (8 * i);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The same function as Hasher::hash of (namespace, hash): the message laid
// out in one buffer, then hashed.
std::uint64_t plain_block_key_hash(const BlockKey& key) {
  unsigned char message[512];
  std::size_t len = 0;
  for (std::string_view piece : {std::string_view(key.namespace_), std::string_view(key.hash)}) {
    const std::uint64_t n = piece.size();
    std::memcpy(message + len, &n, 8);
    std::memcpy(message + len + 8, piece.data(), piece.size());
    len += 8 + piece.size();
  }
  return plain_siphash13(kK0, kK1, message, len);
}

std::string random_bytes(std::size_t len, std::uint64_t& state) {
  std::string out(len, '\0');
  for (char& c : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

std::vector<BlockKey> make_keys(std::size_t count, std::size_t hash_len, std::uint64_t seed) {
  std::vector<BlockKey> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back({"instance-ns-0001", random_bytes(hash_len, seed)});
  }
  return keys;
}

template <typename F>
double seconds_of(F work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BlockKeyHash(benchmark::State& state) {
  const std::vector<BlockKey> keys = make_keys(kKeys, static_cast<std::size_t>(state.range(0)), 1);
  const Hasher hasher(kK0, kK1);
  for (const BlockKey& key : keys) {
    if (hasher.hash(key.namespace_, key.hash) != plain_block_key_hash(key)) {
      std::fprintf(stderr, "cache_bench: BlockKeyHash and the plain SipHash-1-3 disagree\n");
      std::exit(1);
    }
  }
  std::vector<double> ours_ns, plain_ns;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    const double plain = seconds_of([&] {
      for (int r = 0; r < 16; ++r)
        for (const BlockKey& key : keys) sum += plain_block_key_hash(key);
    });
    const double ours = seconds_of([&] {
      for (int r = 0; r < 16; ++r)
        for (const BlockKey& key : keys) sum += hasher.hash(key.namespace_, key.hash);
    });
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(ours);
    ours_ns.push_back(ours * 1e9 / (16 * kKeys));
    plain_ns.push_back(plain * 1e9 / (16 * kKeys));
  }
  state.counters["ns_per_key"] = median(ours_ns);
  state.counters["plain_ns_per_key"] = median(plain_ns);
  state.counters["vs_plain"] = median(ours_ns) / median(plain_ns);
}

// A skewed draw over `keys`: the square of a uniform number favours the
// front of the list, as popular prefixes are offered again and again.
std::vector<std::uint32_t> skewed_draws(std::size_t keys, std::size_t count) {
  std::vector<std::uint32_t> draws(count);
  std::uint64_t state = 99;
  for (std::uint32_t& d : draws) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    d = static_cast<std::uint32_t>(u * u * static_cast<double>(keys));
  }
  return draws;
}

TinyLfuCache::Block any_block() {
  static const TinyLfuCache::Block block =
      std::make_shared<const SealedBlock>(SealedBlock{{}, {}, 0});
  return block;
}

// Offers every drawn key, evicting the oldest entry whenever the cache holds
// more than kCached; returns the seconds it took.
double offer_all(TinyLfuCache& cache, const std::vector<BlockKey>& keys,
                 const std::vector<std::uint32_t>& draws) {
  return seconds_of([&] {
    for (const std::uint32_t d : draws) {
      cache.insert(keys[d], any_block());
      if (cache.size() > kCached) cache.pop_front();
    }
  });
}

TinyLfuCache facade_cache(bool admission) {
  return TinyLfuCache::new_unbounded(30ull << 30, admission, std::nullopt);
}

void BM_TinyLfuInsert(benchmark::State& state) {
  const std::vector<BlockKey> keys = make_keys(4 * kCached, 32, 2);
  const std::vector<std::uint32_t> draws = skewed_draws(keys.size(), 1 << 15);
  TinyLfuCache with = facade_cache(true), without = facade_cache(false);
  offer_all(with, keys, draws);  // reach the steady state first
  offer_all(without, keys, draws);
  std::vector<double> with_rate, without_rate;
  for (auto _ : state) {
    const double plain = offer_all(without, keys, draws);
    const double ours = offer_all(with, keys, draws);
    state.SetIterationTime(ours);
    with_rate.push_back(static_cast<double>(draws.size()) / ours);
    without_rate.push_back(static_cast<double>(draws.size()) / plain);
  }
  state.counters["inserts_per_s"] = median(with_rate);
  state.counters["plain_inserts_per_s"] = median(without_rate);
  state.counters["vs_plain"] = median(with_rate) / median(without_rate);
}

void BM_TinyLfuLookup(benchmark::State& state) {
  const std::vector<BlockKey> keys = make_keys(kCached, 32, 3);
  const std::vector<std::uint32_t> draws = skewed_draws(keys.size(), 1 << 15);
  TinyLfuCache with = facade_cache(true), without = facade_cache(false);
  // Without admission every key goes in; with it, offering each key until
  // it is in fills the cache just as well.
  for (const BlockKey& key : keys) {
    without.insert(key, any_block());
    while (with.insert(key, any_block()) == CacheInsertOutcome::kRejected) {
    }
  }
  const TinyLfu& sketch = *with.admission();
  std::vector<double> with_rate, without_rate, estimate_rate;
  for (auto _ : state) {
    const double plain = offer_all(without, keys, draws);
    const double ours = offer_all(with, keys, draws);
    std::uint64_t sum = 0;
    const double estimates = seconds_of([&] {
      for (const std::uint32_t d : draws) sum += sketch.estimate(keys[d]);
    });
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(ours);
    with_rate.push_back(static_cast<double>(draws.size()) / ours);
    without_rate.push_back(static_cast<double>(draws.size()) / plain);
    estimate_rate.push_back(static_cast<double>(draws.size()) / estimates);
  }
  state.counters["lookups_per_s"] = median(with_rate);
  state.counters["plain_lookups_per_s"] = median(without_rate);
  state.counters["estimates_per_s"] = median(estimate_rate);
  state.counters["vs_plain"] = median(with_rate) / median(without_rate);
}

BENCHMARK(BM_BlockKeyHash)
    ->ArgName("hash_bytes")
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TinyLfuInsert)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyLfuLookup)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvharbor_core

BENCHMARK_MAIN();
