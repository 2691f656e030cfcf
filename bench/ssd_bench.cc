// Write and read-back throughput of the SSD tier's pipelines against fio
// (ioengine=io_uring, direct=1) on the same file, at the same queue depth,
// in the same run. Blocks of 1 MiB and of 64 KiB; the goal is at least 0.95
// of fio's throughput for 1 MiB blocks and 0.9 for 64 KiB blocks.
//
// The pipelines run as the storage engine runs them, through a callback
// table over a ring of their own: the write pipeline writes every block
// with one vectored write, the prefetch pipeline reads each back into
// pinned memory (the simulated CUDA runtime's, found through the build
// tree's sim/cuda/lib) and hands it to a finish callback that drops it.
//
// The machine's load and the disk's own caching vary from second to
// second, so each case runs several rounds, each measuring the tier and fio
// back to back, and reports medians (the ratio: the median of the rounds'
// ratios).
//
// Usage: kvharbor_ssd_bench [directory [MiB per case [queue depth [rounds]]]];
// the directory defaults to $TMPDIR or /tmp and must be on a disk file
// system; 5 rounds unless told. Needs fio on PATH.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/platform/command.h"
#include "core/platform/uring.h"
#include "core/ssd/ssd_cache.h"
#include "core/ssd/ssd_prefetch.h"
#include "core/ssd/ssd_ring.h"
#include "core/ssd/ssd_writer.h"
#include "core/store/pinned_pool.h"

namespace kvharbor_core {
namespace {

constexpr std::size_t kBatch = 16;  // blocks per queued batch
constexpr std::size_t kBlocksInMemory = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ssd_bench: %s\n", what.c_str());
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tier over one file: its ring behind a lock, as the storage engine
// keeps it.
struct Tier {
  std::shared_ptr<const CacheFile> file;
  std::shared_ptr<UringIoEngine> uring;
  std::mutex mu;
  std::optional<SsdRingBuffer> ring;  // guarded by mu
  std::shared_ptr<PinnedMemoryPool> pool;
  std::shared_ptr<SsdStorageHandle> handle = std::make_shared<SsdStorageHandle>();
  std::size_t failed = 0;  // guarded by mu

  Tier(const std::string& path, std::uint64_t capacity, std::uint64_t pool_bytes) {
    auto made = CacheFile::create(path, capacity);
    if (!made) die("cannot create the file: " + made.error().display());
    file = *made;
    auto engine = UringIoEngine::create(file->fd(), {1, 128, 10, false});
    if (!engine) die("io_uring: " + engine.error().display());
    uring = *engine;
    ring.emplace(capacity);
    auto created = PinnedMemoryPool::create(pool_bytes, false, 0);
    if (!created) die("pinned pool: " + created.error().message);
    pool = *created;
    handle->reserve_writes = [this](std::vector<std::pair<BlockKey, SealedBlockRef>> blocks) {
      std::lock_guard lock(mu);
      return ring->reserve(std::move(blocks));
    };
    handle->commit_write = [this](const BlockKey& key, std::uint64_t offset, bool ok) {
      std::lock_guard lock(mu);
      if (!ok) ++failed;
      ring->commit(key, offset, ok);
    };
    handle->allocate = [this](std::uint64_t bytes, std::optional<NumaNode>) {
      return PinnedMemoryPool::allocate(pool, bytes);
    };
    handle->is_offset_valid = [this](std::uint64_t offset) {
      std::lock_guard lock(mu);
      return ring->is_offset_valid(offset);
    };
    handle->finish_prefetch = [this](BlockKey, SealedBlockRef block) {
      if (block == nullptr) {
        std::lock_guard lock(mu);
        ++failed;
      }
    };
  }
};

// Bytes per second writing `total` bytes of `block` bytes each.
double tier_write(Tier& tier, std::uint64_t total, std::uint64_t block, std::size_t depth) {
  std::vector<SealedBlockRef> blocks;
  for (std::size_t i = 0; i < kBlocksInMemory; ++i) {
    auto memory = PinnedMemoryPool::allocate(tier.pool, block);
    if (memory == nullptr) die("pinned pool too small");
    std::memset(memory->ptr(), static_cast<int>(i), block);
    blocks.push_back(std::make_shared<const SealedBlock>(
        SealedBlock{{NumaNode(0)},
                    {std::make_shared<const LayerBlock>(
                        LayerBlock{memory->ptr(), memory, nullptr, block, nullptr})},
                    block}));
  }
  auto [tx, rx] = channel::bounded<SsdWriteBatch>(64);
  const Clock::time_point start = Clock::now();
  std::thread writer([&, rx = std::move(rx)]() mutable {
    ssd_cache::ssd_writer_loop(tier.handle, std::move(rx), tier.uring, depth, total);
  });
  const std::uint64_t count = total / block;
  for (std::uint64_t i = 0; i < count; i += kBatch) {
    SsdWriteBatch batch;
    for (std::uint64_t j = i; j < std::min(count, i + kBatch); ++j)
      batch.emplace_back(BlockKey{"bench", std::to_string(j)}, blocks[j % kBlocksInMemory]);
    tx.send(std::move(batch));
  }
  { auto closing = std::move(tx); }
  writer.join();
  return static_cast<double>(total) / seconds_since(start);
}

// Bytes per second reading every committed block back.
double tier_read(Tier& tier, std::uint64_t total, std::size_t depth) {
  std::vector<PrefetchBatch> batches(1);
  {
    std::lock_guard lock(tier.mu);
    for (const auto& [key, offset] : tier.ring->order()) {
      const SsdIndexEntry* entry = tier.ring->find(key);
      if (entry == nullptr || entry->state != SsdIndexEntry::State::kCommitted) continue;
      if (batches.back().size() == kBatch) batches.emplace_back();
      batches.back().push_back(
          {key, entry->slots, entry->offset, entry->len, entry->physical_offset});
    }
  }
  auto [tx, rx] = channel::bounded<PrefetchBatch>(64);
  const Clock::time_point start = Clock::now();
  std::thread reader([&, rx = std::move(rx)]() mutable {
    ssd_cache::ssd_prefetch_loop(tier.handle, std::move(rx), tier.uring, total, depth);
  });
  for (PrefetchBatch& batch : batches) tx.send(std::move(batch));
  { auto closing = std::move(tx); }
  reader.join();
  return static_cast<double>(total) / seconds_since(start);
}

// This process's library search path without the folders of simulated
// platform libraries: fio links the real libibverbs (its RDMA engine), and a
// stand-in found first would end it with a symbol lookup error.
std::string search_path_without_stand_ins() {
  const char* value = std::getenv("LD_LIBRARY_PATH");
  std::string kept;
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || access((dir + "/kvharbor-simulated").c_str(), F_OK) == 0) continue;
    if (!kept.empty()) kept += ':';
    kept += dir;
  }
  return kept;
}

// fio's bytes per second for `rw` ("write" or "read") on the same file.
double fio(const std::string& path, const char* rw, std::uint64_t total, std::uint64_t block,
           std::size_t depth) {
  const std::vector<std::string> argv{"env",
                                      "LD_LIBRARY_PATH=" + search_path_without_stand_ins(),
                                      "fio",
                                      "--name=kvharbor",
                                      "--filename=" + path,
                                      std::string("--rw=") + rw,
                                      fmt::format("--bs={}", block),
                                      fmt::format("--size={}", total),
                                      "--ioengine=io_uring",
                                      "--direct=1",
                                      fmt::format("--iodepth={}", depth),
                                      "--numjobs=1",
                                      "--output-format=json"};
  auto ran = run_command(argv, std::chrono::minutes(10));
  if (!ran) die(std::string("cannot run fio: ") + ran.error());
  if (!ran->success) die("fio failed (scripts/deps.sh --bench installs it): " + ran->err);
  const std::regex bw(std::string("\"") + rw + R"("\s*:\s*\{[^}]*?"bw_bytes"\s*:\s*(\d+))");
  std::smatch match;
  if (!std::regex_search(ran->out, match, bw)) die("no bandwidth in fio's output");
  return std::stod(match[1].str());
}

// One round: the tier writes and reads back a fresh file, then fio does the
// same (or fio first, in every other round, so that a trend in the
// machine's load favours neither). Bytes per second of each.
struct Round {
  double write, read, fio_write, fio_read;
};

Round run_round(const std::string& path, std::uint64_t total, std::uint64_t block,
                std::size_t depth, bool fio_first) {
  Round round{};
  auto tier = [&] {
    Tier tier(path, total, (kBlocksInMemory + 4 * depth + 2 * kBatch) * block);
    round.write = tier_write(tier, total, block, depth);
    round.read = tier_read(tier, total, depth);
    if (tier.failed != 0) die(fmt::format("{} blocks failed", tier.failed));
  };  // the tier's lock on the file goes with it
  auto theirs = [&] {
    // fio writes into a freshly truncated file as well, as the tier does.
    if (!CacheFile::create(path, total)) die("cannot truncate the file");
    round.fio_write = fio(path, "write", total, block, depth);
    round.fio_read = fio(path, "read", total, block, depth);
  };
  if (fio_first) {
    theirs();
    tier();
  } else {
    tier();
    theirs();
  }
  return round;
}

// Prints the medians over `rounds` rounds; the ratio is the median of the
// rounds' own ratios, each of a tier run and a fio run back to back.
void run_case(const std::string& path, std::uint64_t total, std::uint64_t block, std::size_t depth,
              std::size_t rounds) {
  std::vector<Round> runs;
  for (std::size_t i = 0; i < rounds; ++i)
    runs.push_back(run_round(path, total, block, depth, i % 2 == 1));
  const double mib = 1 << 20;
  for (const auto& [what, ours, theirs] : {std::tuple{"write", &Round::write, &Round::fio_write},
                                           std::tuple{"read", &Round::read, &Round::fio_read}}) {
    std::vector<double> tier, peer, ratio;
    for (const Round& r : runs) {
      tier.push_back(r.*ours);
      peer.push_back(r.*theirs);
      ratio.push_back(r.*ours / r.*theirs);
    }
    std::printf("%-5s %5llu KiB blocks, depth %zu: tier %8.1f MiB/s, fio %8.1f MiB/s, ratio %.3f\n",
                what, static_cast<unsigned long long>(block >> 10), depth,
                kvharbor_bench::median(tier) / mib, kvharbor_bench::median(peer) / mib,
                kvharbor_bench::median(ratio));
  }
}

}  // namespace
}  // namespace kvharbor_core

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const std::uint64_t total = (argc > 2 ? std::stoull(argv[2]) : 512) << 20;
  const std::size_t depth = argc > 3 ? std::stoul(argv[3]) : 16;
  const std::size_t rounds = argc > 4 ? std::max<std::size_t>(std::stoul(argv[4]), 1) : 5;
  const std::string path = dir + "/kvharbor_ssd_bench.bin";
  for (const std::uint64_t block : {std::uint64_t{1} << 20, std::uint64_t{64} << 10})
    kvharbor_core::run_case(path, total, block, depth, rounds);
  std::remove(path.c_str());
  return 0;
}
