// The insert worker sealing save batches into the facade's cache (30 GiB,
// admission on): each round hands a fresh storage engine 16 batches of 256
// blocks x 32 layer slots, every block complete within its batch as a save
// of a whole prefix delivers it, and waits for the worker to have handled
// them (a clean-up command queued behind them answers once it has).
//
// Counters: slots and bytes (of the slots' pinned memory, which is referred
// to, never copied) sealed per second (`slots_per_s`, `bytes_per_s`), and
// the slots per second of a plain grouping of the same slots by hash into
// a std::unordered_map on the calling thread (`plain_slots_per_s`), the
// least work that gathering a batch's blocks can cost; `vs_plain` is ours
// / plain.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "core/base/channel.h"
#include "core/storage/insert_worker.h"
#include "core/storage/storage_engine.h"

namespace kvharbor_core {
namespace {

using kvharbor_bench::median;

constexpr std::size_t kLayers = 32;
constexpr std::size_t kBlocks = 256;
constexpr std::size_t kBatches = 16;
constexpr std::uint64_t kCapacity = 30ull << 30;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "insert_worker_bench: %s\n", what);
  std::exit(1);
}

std::string hash_of(std::size_t batch, std::size_t block) {
  std::string h(32, '\0');
  std::uint64_t state = batch * 1'000'003 + block + 1;
  for (char& c : h) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(state >> 56);
  }
  return h;
}

// The batches of one round, each layer in its own pinned allocation.
std::vector<RawSaveBatch> make_batches(StorageEngine& engine, std::uint64_t slot_size) {
  std::vector<std::shared_ptr<const PinnedAllocation>> layers;
  for (std::size_t l = 0; l < kLayers; ++l) {
    auto allocation = engine.pinned_allocator().allocate(kBlocks * slot_size, NumaNode(0));
    if (allocation == nullptr) die("pinned pool exhausted");
    layers.push_back(std::move(allocation));
  }
  std::vector<RawSaveBatch> batches;
  for (std::size_t b = 0; b < kBatches; ++b) {
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < kBlocks; ++i) hashes.push_back(hash_of(b, i));
    RawSaveBatch batch{"instance-ns-0001", {}, kLayers, NumaNode(0)};
    for (std::size_t l = 0; l < kLayers; ++l) {
      batch.layers.push_back(
          RawSaveLayer{hashes, l, slot_size, nullptr, layers[l], layers[l]->ptr(), nullptr, 0});
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

std::shared_ptr<StorageEngine> facade_storage() {
  auto created = StorageEngine::new_with_config(kCapacity, false,
                                                StorageConfig{.block_size_hint = std::nullopt,
                                                              .ssd = std::nullopt,
                                                              .reserved_count = 1500,
                                                              .enable_admission = true,
                                                              .reserved_flag = true},
                                                {});
  if (!created) die("cannot build the storage engine");
  return std::move(created->engine);
}

// Seconds from the first batch sent until the worker has handled them all.
double seal(StorageEngine& engine, std::vector<RawSaveBatch> batches) {
  const auto start = std::chrono::steady_clock::now();
  for (RawSaveBatch& batch : batches) engine.send_insert_command(std::move(batch));
  auto [reply, answer] = channel::oneshot<std::uint64_t>();
  engine.send_insert_command(GcCommand{std::move(reply), std::chrono::hours(1)});
  if (!answer.recv()) die("the insert worker ended");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same slots grouped by hash with their layer blocks, on this thread.
double plain_grouping(const std::vector<RawSaveBatch>& batches) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t groups = 0;
  for (const RawSaveBatch& batch : batches) {
    std::unordered_map<std::string, std::vector<std::pair<std::size_t, LayerBlockRef>>> by_hash;
    for (const RawSaveLayer& layer : batch.layers) {
      for (std::size_t i = 0; i < layer.block_hashes.size(); ++i) {
        by_hash[layer.block_hashes[i]].emplace_back(
            layer.slot, std::make_shared<const LayerBlock>(
                            LayerBlock{layer.k_base + layer.slot_size * i, layer.allocation,
                                       nullptr, layer.slot_size, nullptr}));
      }
    }
    groups += by_hash.size();
  }
  benchmark::DoNotOptimize(groups);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_InsertWorkerSeal(benchmark::State& state) {
  const std::uint64_t slot_size = static_cast<std::uint64_t>(state.range(0)) << 10;
  const double slots = static_cast<double>(kBatches * kBlocks * kLayers);
  std::vector<double> ours, plain;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<StorageEngine> engine = facade_storage();
    std::vector<RawSaveBatch> batches = make_batches(*engine, slot_size);
    plain.push_back(plain_grouping(batches));
    state.ResumeTiming();
    const double seconds = seal(*engine, std::move(batches));
    state.SetIterationTime(seconds);
    ours.push_back(seconds);
    state.PauseTiming();
    engine.reset();  // its cache, blocks and pool go with it
    state.ResumeTiming();
  }
  const double s = median(ours);
  state.counters["slots_per_s"] = slots / s;
  state.counters["bytes_per_s"] = slots * static_cast<double>(slot_size) / s;
  state.counters["plain_slots_per_s"] = slots / median(plain);
  state.counters["vs_plain"] = median(plain) / s;
}

BENCHMARK(BM_InsertWorkerSeal)
    ->ArgName("slot_kib")
    ->Arg(128)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvharbor_core

BENCHMARK_MAIN();
