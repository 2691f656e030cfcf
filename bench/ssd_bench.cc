// Write and read-back throughput of the SSD tier's pipelines against two
// peers on the same file, at the same queue depth, in the same run: fio
// (ioengine=io_uring, direct=1), which shows what the device gives, and a
// bare io_uring loop (one thread, its own ring, refilled on each
// completion) that moves the same blocks into and out of the same pinned
// pool the tier uses, which shows what the device gives into that memory.
// Blocks of 1 MiB and of 64 KiB.
//
// The pipelines run as the storage engine runs them, through a callback
// table over a ring of their own: the write pipeline writes every block
// with one vectored write, the prefetch pipeline reads each back into
// pinned memory (the simulated CUDA runtime's, found through the build
// tree's sim/cuda/lib) and hands it to a finish callback that checks the
// stamps of its pages against what was written and drops it. The pinned pool is built
// once for the process, as the storage engine keeps one for its life, and
// sized to the pipelines' peak.
//
// Beside every figure the mechanism that explains a gap on any disk: the
// mean number of requests in flight at the device (from the time in flight
// the device counts in /sys/dev/block/*/stat, by Little's law) and their
// mean size, CPU time and context switches per block (getrusage of this
// process; fio's own figures for fio). The block layer merges reads of
// adjacent blocks that reach it in one submission into one request: fio
// submits one read per system call and its requests stay one block each,
// while the tier and the bare loop hand several over at once, so their
// requests in flight count several blocks each. Requests in flight times
// their size is what the device holds.
//
// The machine's load and the disk's own caching vary from second to
// second, so each case runs several rounds, each measuring the tier and
// both peers back to back in a rotating order, and reports medians (the
// ratios: the median of the rounds' ratios).
//
// Usage: kvharbor_ssd_bench [directory [MiB per case [queue depth [rounds]]]];
// the directory defaults to $TMPDIR or /tmp and must be on a disk file
// system; 5 rounds unless told. Needs fio on PATH.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <liburing.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/blocks/pinned_pool.h"
#include "core/platform/command.h"
#include "core/platform/uring.h"
#include "core/ssd/ssd_cache.h"
#include "core/ssd/ssd_prefetch.h"
#include "core/ssd/ssd_ring.h"
#include "core/ssd/ssd_writer.h"

namespace kvharbor_core {
namespace {

constexpr std::size_t kBatch = 16;  // blocks per queued batch
constexpr std::size_t kBlocksInMemory = 64;
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kSectorsPerPage = 4096 / kSector;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ssd_bench: %s\n", what.c_str());
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The most blocks the pipelines hold in pinned memory at once, at `depth`:
// the write pipeline's source blocks, or the read-back's batches in hand
// (2 x depth reads in the kernel or finished, depth tasks queued, and the
// dispatcher's batch), each batch one allocation until its last block goes.
std::size_t pipeline_peak_blocks(std::size_t depth) {
  const std::size_t batches = (3 * depth + kBatch - 1) / kBatch + 3;
  return std::max(kBlocksInMemory, batches * kBatch);
}

// The stamp in the first word of sector `sector` of block `slot`.
std::uint64_t stamp(std::uint64_t slot, std::uint64_t sector) { return (slot << 32) | sector; }

void fill_block(std::byte* block, std::uint64_t bytes, std::uint64_t slot) {
  std::memset(block, static_cast<int>(slot), bytes);
  for (std::uint64_t k = 0; k < bytes / kSector; ++k) {
    const std::uint64_t word = stamp(slot, k);
    std::memcpy(block + k * kSector, &word, sizeof word);
  }
}

// Whether a block read back holds what was written for `slot`: the stamp of
// the first sector of each page, and of the last sector. A block read from
// the wrong place in the file, by any number of sectors, or into the wrong
// memory fails on its first page; one left partly unread fails on a page
// or on its end. Not every sector is read: on a virtual machine, reading
// each sector's stamp cost the tier a tenth to a fifth of its read-back
// throughput at 64 KiB, a cost no peer pays, and a stamp per page about
// half as much. (Flushing the lines it read from the cache did not help.)
bool block_is(const std::byte* block, std::uint64_t bytes, std::uint64_t slot) {
  const std::uint64_t sectors = bytes / kSector;
  auto holds = [&](std::uint64_t k) {
    std::uint64_t word = 0;
    std::memcpy(&word, block + k * kSector, sizeof word);
    return word == stamp(slot, k);
  };
  for (std::uint64_t k = 0; k < sectors; k += kSectorsPerPage) {
    if (!holds(k)) return false;
  }
  return sectors == 0 || holds(sectors - 1);
}

// What explains a throughput: the device's mean requests in flight (of the
// phase's direction) and their mean size in KiB, CPU microseconds and
// context switches per block.
struct Mechanism {
  double inflight = 0, cpu_us = 0, switches = 0, request_kib = 0;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double switches_of(const rusage& r) { return static_cast<double>(r.ru_nvcsw + r.ru_nivcsw); }

// The statistics file of the device that holds `path`.
std::string device_stat_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) die("cannot stat " + path);
  return fmt::format("/sys/dev/block/{}:{}/stat", major(st.st_dev), minor(st.st_dev));
}

// The device's counts of its reads (or writes): requests completed, sectors
// moved, and milliseconds spent in flight summed over requests (its
// requests in flight integrated over time).
struct DeviceCounts {
  double requests = 0, sectors = 0, busy_ms = 0;
};

DeviceCounts device_counts(const std::string& stat_path, bool reads) {
  std::ifstream file(stat_path);
  std::vector<double> fields;
  for (double field = 0; file >> field;) fields.push_back(field);
  if (fields.size() < 8) die("cannot read " + stat_path);
  const std::size_t first = reads ? 0 : 4;
  return DeviceCounts{fields[first], fields[first + 2], fields[first + 3]};
}

// Measures a phase: the device's mean requests in flight (of the phase's
// direction, by Little's law from the device's own time-in-flight count,
// which needs no sampling thread to disturb the threads measured), and
// this process's CPU time and context switches.
class Probe {
 public:
  Probe(std::string stat_path, bool reads) : stat_path_(std::move(stat_path)), reads_(reads) {
    getrusage(RUSAGE_SELF, &start_);
    device_ = device_counts(stat_path_, reads_);
    started_ = Clock::now();
  }
  // The phase's figures over `blocks` blocks; the requests in flight over
  // `active_seconds` when given (the time the device was in use), else
  // since the start.
  Mechanism stop(std::uint64_t blocks, std::optional<double> active_seconds = std::nullopt) {
    const double seconds = active_seconds.value_or(seconds_since(started_));
    const DeviceCounts device = device_counts(stat_path_, reads_);
    const double busy_ms = device.busy_ms - device_.busy_ms;
    const double requests = device.requests - device_.requests;
    const double request_kib =
        requests > 0 ? (device.sectors - device_.sectors) * kSector / 1024 / requests : 0;
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    const double n = static_cast<double>(blocks);
    return Mechanism{busy_ms / (seconds * 1e3), (cpu_seconds(end) - cpu_seconds(start_)) * 1e6 / n,
                     (switches_of(end) - switches_of(start_)) / n, request_kib};
  }

 private:
  const std::string stat_path_;
  const bool reads_;
  rusage start_{};
  DeviceCounts device_;
  Clock::time_point started_;
};

// One phase's throughput and mechanism.
struct Phase {
  double bytes_per_s = 0;
  Mechanism mechanism;
};

// The tier over one file: its ring behind a lock, as the storage engine
// keeps it, and the process's pinned pool.
struct Tier {
  std::shared_ptr<const CacheFile> file;
  std::shared_ptr<UringIoEngine> uring;
  std::mutex mu;
  std::optional<SsdRingBuffer> ring;  // guarded by mu
  std::shared_ptr<PinnedMemoryPool> pool;
  std::shared_ptr<SsdStorageHandle> handle = std::make_shared<SsdStorageHandle>();
  std::size_t failed = 0;        // guarded by mu
  std::size_t wrong_bytes = 0;   // blocks read back unlike their key's; guarded by mu
  std::uint64_t block_size = 0;  // set before any pipeline runs

  Tier(const std::string& path, std::uint64_t capacity, std::shared_ptr<PinnedMemoryPool> pinned)
      : pool(std::move(pinned)) {
    auto made = CacheFile::create(path, capacity);
    if (!made) die("cannot create the file: " + made.error().display());
    file = *made;
    auto engine = UringIoEngine::create(file->fd(), {1, 128, 10, false});
    if (!engine) die("io_uring: " + engine.error().display());
    uring = *engine;
    ring.emplace(capacity);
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
    handle->finish_prefetch = [this](BlockKey key, SealedBlockRef block) {
      const bool right =
          block != nullptr && block->slots.size() == 1 &&
          block_is(block->slots[0]->k_ptr, block_size, std::stoull(key.hash) % kBlocksInMemory);
      if (!right) {
        std::lock_guard lock(mu);
        ++(block == nullptr ? failed : wrong_bytes);
      }
    };
  }
};

// Writes `total` bytes of `block` bytes each through the write pipeline.
Phase tier_write(Tier& tier, const std::string& inflight, std::uint64_t total, std::uint64_t block,
                 std::size_t depth) {
  tier.block_size = block;
  std::vector<SealedBlockRef> blocks;
  for (std::size_t i = 0; i < kBlocksInMemory; ++i) {
    auto memory = PinnedMemoryPool::allocate(tier.pool, block);
    if (memory == nullptr) die("pinned pool too small");
    fill_block(memory->ptr(), block, i);
    blocks.push_back(std::make_shared<const SealedBlock>(
        SealedBlock{{NumaNode(0)},
                    {std::make_shared<const LayerBlock>(
                        LayerBlock{memory->ptr(), memory, nullptr, block, nullptr})},
                    block}));
  }
  auto [tx, rx] = channel::bounded<SsdWriteBatch>(64);
  Probe probe(inflight, false);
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
  const double seconds = seconds_since(start);
  return Phase{static_cast<double>(total) / seconds, probe.stop(count)};
}

// Reads every committed block back through the prefetch pipeline.
Phase tier_read(Tier& tier, const std::string& inflight, std::uint64_t total, std::size_t depth) {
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
  Probe probe(inflight, true);
  const Clock::time_point start = Clock::now();
  std::thread reader([&, rx = std::move(rx)]() mutable {
    ssd_cache::ssd_prefetch_loop(tier.handle, std::move(rx), tier.uring, total, depth);
  });
  for (PrefetchBatch& batch : batches) tx.send(std::move(batch));
  { auto closing = std::move(tx); }
  reader.join();
  const double seconds = seconds_since(start);
  return Phase{static_cast<double>(total) / seconds, probe.stop(total / tier.block_size)};
}

// One thread driving its own ring at `depth`, refilled on each completion:
// `block`-byte writes (or reads) over [0, total) of `fd`, from (into) the
// pool's memory `slots` blocks at `base` in turn, as the tier's blocks lie.
Phase bare_loop(int fd, const std::string& inflight, bool write, std::uint64_t total,
                std::uint64_t block, std::size_t depth, std::byte* base, std::size_t slots) {
  io_uring ring{};
  if (io_uring_queue_init(static_cast<unsigned>(depth), &ring, 0) < 0) die("io_uring_queue_init");
  const std::uint64_t count = total / block;
  std::uint64_t next = 0, done = 0, inflight_now = 0;
  Probe probe(inflight, !write);
  const Clock::time_point start = Clock::now();
  while (done < count) {
    while (inflight_now < depth && next < count) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      std::byte* memory = base + (next % slots) * block;
      if (write) {
        io_uring_prep_write(sqe, fd, memory, static_cast<unsigned>(block), next * block);
      } else {
        io_uring_prep_read(sqe, fd, memory, static_cast<unsigned>(block), next * block);
      }
      ++next;
      ++inflight_now;
    }
    if (io_uring_submit_and_wait(&ring, 1) < 0) die("io_uring_submit_and_wait");
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0, seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      if (cqe->res != static_cast<int>(block)) die(fmt::format("bare loop: result {}", cqe->res));
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
    done += seen;
    inflight_now -= seen;
  }
  const double seconds = seconds_since(start);
  io_uring_queue_exit(&ring);
  return Phase{static_cast<double>(total) / seconds, probe.stop(count)};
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

double fio_number(const std::string& out, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(out, match, std::regex(pattern))) die("fio's output lacks " + pattern);
  return std::stod(match[1].str());
}

// fio's figures for `rw` ("write" or "read") on the same file.
Phase fio(const std::string& path, const std::string& inflight, const char* rw, std::uint64_t total,
          std::uint64_t block, std::size_t depth) {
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
  Probe probe(inflight, std::string_view(rw) == "read");
  auto ran = run_command(argv, std::chrono::minutes(10));
  if (!ran) die(std::string("cannot run fio: ") + ran.error());
  if (!ran->success) die("fio failed (scripts/deps.sh --bench installs it): " + ran->err);
  const std::string& out = ran->out;
  const double bw =
      fio_number(out, std::string("\"") + rw + R"("\s*:\s*\{[^}]*?"bw_bytes"\s*:\s*(\d+))");
  // fio's own accounting of its job: CPU as a share of the job's run time.
  const double runtime_s = fio_number(out, R"x("job_runtime"\s*:\s*(\d+))x") / 1e3;
  const double cpu_share = (fio_number(out, R"x("usr_cpu"\s*:\s*([\d.]+))x") +
                            fio_number(out, R"x("sys_cpu"\s*:\s*([\d.]+))x")) /
                           100;
  const double blocks = static_cast<double>(total / block);
  // fio's own I/O happens only while its job runs.
  const Mechanism device = probe.stop(1, runtime_s);
  return Phase{bw,
               Mechanism{device.inflight, cpu_share * runtime_s * 1e6 / blocks,
                         fio_number(out, R"x("ctx"\s*:\s*(\d+))x") / blocks, device.request_kib}};
}

// One round: the tier writes and reads back a fresh file, the bare loop does
// the same with the pool's memory, and fio does the same; who goes first
// rotates from round to round, so that a trend in the machine's load
// favours none.
struct Round {
  Phase write, read, bare_write, bare_read, fio_write, fio_read;
};

Round run_round(const std::string& path, const std::string& inflight,
                const std::shared_ptr<PinnedMemoryPool>& pool, std::uint64_t total,
                std::uint64_t block, std::size_t depth, std::size_t first) {
  Round round{};
  auto tier = [&] {
    Tier tier(path, total, pool);
    round.write = tier_write(tier, inflight, total, block, depth);
    round.read = tier_read(tier, inflight, total, depth);
    if (tier.failed != 0) die(fmt::format("{} blocks failed", tier.failed));
    if (tier.wrong_bytes != 0) die(fmt::format("{} blocks read back wrong", tier.wrong_bytes));
  };  // the tier's lock on the file goes with it
  auto bare = [&] {
    auto file = CacheFile::create(path, total);
    if (!file) die("cannot truncate the file");
    const std::size_t slots = pipeline_peak_blocks(depth);
    auto memory = PinnedMemoryPool::allocate(pool, slots * block);
    if (memory == nullptr) die("pinned pool too small for the bare loop");
    round.bare_write =
        bare_loop((*file)->fd(), inflight, true, total, block, depth, memory->ptr(), slots);
    round.bare_read =
        bare_loop((*file)->fd(), inflight, false, total, block, depth, memory->ptr(), slots);
  };
  auto theirs = [&] {
    // fio writes into a freshly truncated file as well, as the tier does.
    if (!CacheFile::create(path, total)) die("cannot truncate the file");
    round.fio_write = fio(path, inflight, "write", total, block, depth);
    round.fio_read = fio(path, inflight, "read", total, block, depth);
  };
  const std::function<void()> order[] = {tier, bare, theirs};
  for (std::size_t i = 0; i < 3; ++i) order[(first + i) % 3]();
  return round;
}

// Prints the medians over `rounds` rounds; a ratio is the median of the
// rounds' own ratios, each of runs back to back.
void run_case(const std::string& path, const std::string& inflight,
              const std::shared_ptr<PinnedMemoryPool>& pool, std::uint64_t total,
              std::uint64_t block, std::size_t depth, std::size_t rounds) {
  std::vector<Round> runs;
  for (std::size_t i = 0; i < rounds; ++i)
    runs.push_back(run_round(path, inflight, pool, total, block, depth, i % 3));
  const double mib = 1 << 20;
  using Of = Phase Round::*;
  for (const auto& [what, ours, bare, theirs] :
       {std::tuple<const char*, Of, Of, Of>{"write", &Round::write, &Round::bare_write,
                                            &Round::fio_write},
        std::tuple<const char*, Of, Of, Of>{"read", &Round::read, &Round::bare_read,
                                            &Round::fio_read}}) {
    auto median_of = [&](auto figure) {
      std::vector<double> values;
      for (const Round& r : runs) values.push_back(figure(r));
      return kvharbor_bench::median(values);
    };
    auto of = [&](Of phase, double Phase::*field) {
      return median_of([&](const Round& r) { return r.*phase.*field; });
    };
    auto mech = [&](Of phase, double Mechanism::*field) {
      return median_of([&](const Round& r) { return (r.*phase).mechanism.*field; });
    };
    const double vs_fio =
        median_of([&](const Round& r) { return (r.*ours).bytes_per_s / (r.*theirs).bytes_per_s; });
    const double vs_bare =
        median_of([&](const Round& r) { return (r.*ours).bytes_per_s / (r.*bare).bytes_per_s; });
    std::printf(
        "%-5s %5llu KiB blocks, depth %zu: tier %8.1f MiB/s, fio %8.1f MiB/s, ratio %.3f; "
        "bare %8.1f MiB/s, ratio %.3f; inflight tier %.2f fio %.2f bare %.2f; "
        "cpu_us tier %.2f fio %.2f bare %.2f; switches tier %.3f fio %.3f bare %.3f; "
        "request_kib tier %.0f fio %.0f bare %.0f\n",
        what, static_cast<unsigned long long>(block >> 10), depth,
        of(ours, &Phase::bytes_per_s) / mib, of(theirs, &Phase::bytes_per_s) / mib, vs_fio,
        of(bare, &Phase::bytes_per_s) / mib, vs_bare, mech(ours, &Mechanism::inflight),
        mech(theirs, &Mechanism::inflight), mech(bare, &Mechanism::inflight),
        mech(ours, &Mechanism::cpu_us), mech(theirs, &Mechanism::cpu_us),
        mech(bare, &Mechanism::cpu_us), mech(ours, &Mechanism::switches),
        mech(theirs, &Mechanism::switches), mech(bare, &Mechanism::switches),
        mech(ours, &Mechanism::request_kib), mech(theirs, &Mechanism::request_kib),
        mech(bare, &Mechanism::request_kib));
    std::fflush(stdout);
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
  const std::string inflight = kvharbor_core::device_stat_file(dir);
  for (const std::uint64_t block : {std::uint64_t{1} << 20, std::uint64_t{64} << 10}) {
    auto pool = kvharbor_core::PinnedMemoryPool::create(
        kvharbor_core::pipeline_peak_blocks(depth) * block, false, 0);
    if (!pool) kvharbor_core::die("pinned pool: " + pool.error().message);
    kvharbor_core::run_case(path, inflight, *pool, total, block, depth, rounds);
  }
  std::remove(path.c_str());
  return 0;
}
