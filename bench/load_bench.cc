// The load path end to end on the simulated GPU platform: load pins placed
// on 256 sealed blocks of 32 layers each, then (timed) one
// batch_load_kv_blocks_multi_layer naming them all and the wait for its
// load-state record to turn 1, from cold caches. The blocks lie in one
// pinned allocation of the engine's pool as save batches leave them (per
// layer, block after block); the GPU block ids are a random permutation,
// so that every piece is a copy of its own.
//
// BM_EmptyLoadCalls: the calls per second of batch loads without blocks on
// one engine, from 1 and from 8 threads: the engine's part of what the
// Python benchmark measures with the interpreter.
//
// Cases: 16 KiB and 128 KiB segments; split layout (K and V apart: two
// pieces per block and layer) and contiguous layout (one segment per
// block: one piece). Each round also times, on this thread, a memcpy of
// the same pieces between the same buffers (`vs_memcpy_pieces`, the goal
// is at least 0.9) and one memcpy of the same bytes (`vs_memcpy`).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "core/base/logging.h"
#include "core/engine/harbor_engine.h"
#include "core/engine/load_state.h"

namespace kvharbor_core {
namespace {

using kvharbor_bench::median;
using kvharbor_bench::time_of;

constexpr std::size_t kLayers = 32;
constexpr std::size_t kBlocks = 256;
constexpr char kInstance[] = "bench";
constexpr char kNamespace[] = "instance-ns-0001";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  std::exit(1);
}

// An engine with a pool of `capacity` bytes that finds the simulated GPU's
// nvidia-smi by path.
std::unique_ptr<HarborEngine> engine_on_the_simulated_gpu(std::uint64_t capacity) {
  HarborEngine::Options options;
  options.capacity_bytes = capacity;
  options.numa_sources.nvidia_smi = KVHARBOR_BENCH_NVIDIA_SMI;
  auto created = HarborEngine::create(options);
  if (!created) die("cannot build the engine: " + created.error().message);
  return std::move(*created);
}

struct Piece {
  std::byte* dst;
  const std::byte* src;
};

// One case's engine, memory, blocks and the pieces a load copies.
class LoadCase {
 public:
  LoadCase(std::uint64_t segment, bool split)
      : segment_(segment), halves_(split ? 2 : 1), bytes_(kLayers * kBlocks * halves_ * segment) {
    engine_ = engine_on_the_simulated_gpu(bytes_ + (std::uint64_t{64} << 20));
    gpu_.resize(bytes_);
    std::memset(gpu_.data(), 0, bytes_);

    const NumaNode node = engine_->topology().gpu_node(0);
    host_ = engine_->storage().pinned_allocator().allocate(bytes_, node);
    if (host_ == nullptr) die("pinned pool exhausted");
    for (std::uint64_t i = 0; i < bytes_; i += 4096) host_->ptr()[i] = std::byte(i >> 12);

    std::vector<std::size_t> block_ids(kBlocks);
    std::iota(block_ids.begin(), block_ids.end(), 0);
    std::shuffle(block_ids.begin(), block_ids.end(), std::mt19937(5));
    const std::uint64_t layer_bytes = kBlocks * halves_ * segment;
    std::vector<std::vector<LayerBlockRef>> slots(kBlocks, std::vector<LayerBlockRef>(kLayers));
    for (std::size_t l = 0; l < kLayers; ++l) {
      const std::string name = fmt::format("layer.{}", l);
      std::byte* gpu_layer = gpu_.data() + l * layer_bytes;
      // Split: all K segments, then all V segments; contiguous: one segment
      // per block.
      const std::uint64_t kv_stride = split ? kBlocks * segment : 0;
      auto registered = engine_->register_context_layer(
          kInstance, kNamespace, 0, name, reinterpret_cast<std::uint64_t>(gpu_layer), layer_bytes,
          kBlocks, segment, kv_stride, halves_, 0, 1, 1, kLayers);
      if (!registered) die("cannot register a layer");
      layer_names_.push_back(name);
      const std::uint64_t slot = *(*engine_->get_instance(kInstance))->get_layer_id(name);
      std::byte* host_layer = host_->ptr() + l * layer_bytes;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        std::byte* k = host_layer + i * segment;
        std::byte* v = split ? host_layer + (kBlocks + i) * segment : nullptr;
        slots[i][slot] = std::make_shared<const LayerBlock>(
            LayerBlock{k, host_, v, halves_ * segment, split ? host_ : nullptr});
        pieces_.push_back({gpu_layer + block_ids[i] * segment, k});
        if (split) pieces_.push_back({gpu_layer + kv_stride + block_ids[i] * segment, v});
      }
    }
    for (std::size_t i = 0; i < kBlocks; ++i) {
      std::string hash(32, '\0');
      std::snprintf(hash.data(), hash.size(), "block-%zu", i);
      hashes_.push_back(hash);
      ids_.push_back(static_cast<std::int32_t>(block_ids[i]));
      blocks_.push_back(std::make_shared<const SealedBlock>(SealedBlock{
          std::vector<NumaNode>(kLayers, node), std::move(slots[i]), kLayers * halves_ * segment}));
    }
  }

  // Places the pins, then (timed) loads every block and waits for the record.
  double load() {
    for (std::size_t i = 0; i < kBlocks; ++i) {
      engine_->storage().place_load_pin_for_testing(kInstance, {kNamespace, hashes_[i]},
                                                    blocks_[i]);
    }
    auto record = LoadState::create();
    if (!record) die("cannot create a load-state record");
    std::int64_t state = 0;
    const double seconds = time_of([&] {
      auto started = engine_->batch_load_kv_blocks_multi_layer(
          kInstance, 0, 0, std::string(record->name()), layer_names_, ids_, hashes_);
      if (!started) die("the batch load failed: " + started.error().display());
      while ((state = record->get()) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    if (state != 1) die("the load reported failure");
    return seconds;
  }

  // Whether every piece arrived.
  bool copied_all() const {
    return std::all_of(pieces_.begin(), pieces_.end(),
                       [&](const Piece& p) { return std::memcmp(p.dst, p.src, segment_) == 0; });
  }

  double memcpy_pieces() {
    return time_of([&] {
      for (const Piece& p : pieces_) std::memcpy(p.dst, p.src, segment_);
    });
  }

  double memcpy_once() {
    return time_of([&] { std::memcpy(gpu_.data(), host_->ptr(), bytes_); });
  }

  std::uint64_t bytes() const { return bytes_; }
  std::size_t pieces() const { return pieces_.size(); }

 private:
  std::uint64_t segment_;
  std::uint64_t halves_;
  std::uint64_t bytes_;
  std::unique_ptr<HarborEngine> engine_;
  std::vector<std::byte> gpu_;
  std::shared_ptr<const PinnedAllocation> host_;
  std::vector<std::string> layer_names_;
  std::vector<std::string> hashes_;
  std::vector<std::int32_t> ids_;
  std::vector<SealedBlockRef> blocks_;
  std::vector<Piece> pieces_;
};

void BM_LoadPath(benchmark::State& state) {
  const std::uint64_t segment = static_cast<std::uint64_t>(state.range(0)) << 10;
  const bool split = state.range(1) != 0;
  LoadCase c(segment, split);
  c.load();
  if (!c.copied_all()) die("a load left pieces uncopied");
  // The ratios are the medians of each round's ratios: a round's three
  // timings face the machine at nearly the same moment, which keeps other
  // work on a shared host from tilting the comparison.
  std::vector<double> ours, pieces_times, vs_pieces, vs_once;
  for (auto _ : state) {
    const double pieces = c.memcpy_pieces();
    const double once = c.memcpy_once();
    const double seconds = c.load();
    state.SetIterationTime(seconds);
    ours.push_back(seconds);
    pieces_times.push_back(pieces);
    vs_pieces.push_back(pieces / seconds);
    vs_once.push_back(once / seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes()));
  state.counters["pieces"] = static_cast<double>(c.pieces());
  state.counters["bytes_per_s"] = static_cast<double>(c.bytes()) / median(ours);
  state.counters["memcpy_pieces_bytes_per_s"] =
      static_cast<double>(c.bytes()) / median(pieces_times);
  state.counters["vs_memcpy_pieces"] = median(vs_pieces);
  state.counters["vs_memcpy"] = median(vs_once);
  state.SetLabel(split ? "split" : "contiguous");
}

// Calls per second of a batch load without blocks (the record attached,
// the instance and device found, 1 written), for `threads` threads at once
// on one engine for about `seconds`.
double empty_load_calls_per_s(HarborEngine& engine, std::size_t threads, double seconds) {
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> calls{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      auto record = LoadState::create();
      if (!record) die("cannot create a load-state record");
      const std::string name(record->name());
      const std::vector<std::string> no_layers, no_hashes;
      const std::vector<std::int32_t> no_ids;
      while (!go.load(std::memory_order_acquire)) {
      }
      std::uint64_t n = 0;
      while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i, ++n) {
          if (!engine.batch_load_kv_blocks_multi_layer(kInstance, 0, 0, name, no_layers, no_ids,
                                                       no_hashes)) {
            die("a batch load without blocks failed");
          }
        }
      }
      calls.fetch_add(n, std::memory_order_relaxed);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(calls.load()) / elapsed;
}

// The engine's share of a Python batch load, without the interpreter: the
// same call from 1 and from 8 threads, rounds alternating.
void BM_EmptyLoadCalls(benchmark::State& state) {
  const std::unique_ptr<HarborEngine> created =
      engine_on_the_simulated_gpu(std::uint64_t{64} << 20);
  HarborEngine& engine = *created;
  static std::byte gpu[1 << 20];
  if (!engine.register_context_layer(kInstance, kNamespace, 0, "layer.0",
                                     reinterpret_cast<std::uint64_t>(gpu), sizeof gpu, 16, 65536,
                                     65536, 1, 0, 1, 1, 1)) {
    die("cannot register a layer");
  }
  std::vector<double> one, eight, ratio;
  for (auto _ : state) {
    one.push_back(empty_load_calls_per_s(engine, 1, 0.2));
    eight.push_back(empty_load_calls_per_s(engine, 8, 0.2));
    ratio.push_back(eight.back() / one.back());
    state.SetIterationTime(0.4);
  }
  state.counters["calls_per_s_1_thread"] = median(one);
  state.counters["calls_per_s_8_threads"] = median(eight);
  state.counters["ratio"] = median(ratio);
}

BENCHMARK(BM_EmptyLoadCalls)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_LoadPath)
    ->ArgNames({"segment_kib", "split"})
    ->ArgsProduct({{16, 128}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvharbor_core

int main(int argc, char** argv) {
  // The engine logs as the module does, "Load task completed" included.
  if (!kvharbor_core::logging::init_stderr(kvharbor_core::logging::kDefaultFilter)) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
