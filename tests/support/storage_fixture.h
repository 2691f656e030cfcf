// A storage engine for tests, with helpers that feed its insert worker the
// way a producer of save batches would and wait until it has handled them,
// optionally with an SSD tier in a directory that accepts direct I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/metrics.h"
#include "core/ssd/ssd_cache.h"
#include "core/storage/storage_engine.h"
#include "tests/support/fixtures.h"

namespace kvharbor_test {

// A scratch directory for SSD cache files: on a file system that accepts
// direct I/O, with a kernel that offers io_uring. Otherwise the reason, for
// GTEST_SKIP (TMPDIR chooses where scratch directories go).
std::expected<TempDir, std::string> direct_io_dir();

// Settings for a cache file `dir`/ssd/cache.bin.
kvharbor_core::SsdCacheConfig ssd_config(const TempDir& dir, std::uint64_t capacity,
                                         std::size_t write_inflight = 4,
                                         std::size_t prefetch_inflight = 4,
                                         std::size_t queue_depth = 64);

// A sealed block of `slots` slots of `slot_size` bytes in one allocation of
// `pool`, on node `node`. A split block keeps every slot's K half in the
// first half of the allocation and its V half in the second, so that its
// halves lie apart. Its bytes, in the cache file's layout, are
// pattern_bytes(seed, footprint).
kvharbor_core::SealedBlockRef test_block(
    const std::shared_ptr<kvharbor_core::PinnedMemoryPool>& pool, std::size_t slots,
    std::uint64_t slot_size, bool split, unsigned seed,
    kvharbor_core::NumaNode node = kvharbor_core::NumaNode(0));

// `len` bytes that differ from sector (512 bytes) to sector and by seed.
std::string pattern_bytes(unsigned seed, std::uint64_t len);

// A block's bytes in the cache file's layout: its slots back to back, a
// split slot as its K half, then its V half.
std::string block_bytes(const kvharbor_core::SealedBlock& block);

// `len` bytes of the file at `path` from `offset`.
std::string file_bytes(const std::string& path, std::uint64_t offset, std::uint64_t len);

// The sum of what `recordings` recorded on instrument `name`, and the
// highest running sum it reached (for gauges counted up and down).
std::int64_t metric_total(const std::vector<kvharbor_core::metrics::Recording>& recordings,
                          std::string_view name);
std::int64_t metric_peak(const std::vector<kvharbor_core::metrics::Recording>& recordings,
                         std::string_view name);

// Waits (up to 30 s) until `done` holds; returns whether it did.
bool wait_until(const std::function<bool()>& done);

// Waits until every thread of an SSD tier (pipelines and io_uring shards)
// has ended; returns whether they did.
bool wait_for_ssd_threads_to_end();

class StorageFixture {
 public:
  // An engine with one global pool of `capacity` bytes (or one per node of
  // `nodes`, bound by `node_dir`), admission off unless asked for.
  explicit StorageFixture(std::uint64_t capacity, bool admission = false,
                          std::vector<kvharbor_core::NumaNode> nodes = {},
                          const std::string& node_dir = "/sys/devices/system/node",
                          std::optional<kvharbor_core::SsdCacheConfig> ssd = std::nullopt);
  // The same, with an SSD tier of `ssd`'s settings.
  StorageFixture(std::uint64_t capacity, kvharbor_core::SsdCacheConfig ssd);
  // With an SSD tier, waits for its threads to end once the engine is gone.
  ~StorageFixture();

  kvharbor_core::StorageEngine& engine() { return *engine_; }
  std::shared_ptr<kvharbor_core::StorageEngine>& shared() { return engine_; }

  // A batch of one layer filling `slot` of blocks `hashes` (each
  // `slot_size` bytes, the block's bytes set to `fill`) in pinned memory of
  // `node`; every block has `total_slots` slots.
  kvharbor_core::RawSaveBatch batch(const std::vector<std::string>& hashes, std::uint64_t slot_size,
                                    std::size_t slot = 0, std::size_t total_slots = 1,
                                    char fill = 'x',
                                    kvharbor_core::NumaNode node = kvharbor_core::NumaNode(0));

  // Sends the batch, then waits until the worker has handled it.
  void save(kvharbor_core::RawSaveBatch batch);
  // One batch per hash, so that each block has memory of its own.
  void save_each(const std::vector<std::string>& hashes, std::uint64_t slot_size);

  // Sends a clean-up command and waits for its reply.
  std::uint64_t gc(std::chrono::nanoseconds max_age);

  // Sealed blocks announced so far (still alive), oldest first.
  std::vector<kvharbor_core::SealedBlockRef> sealed();

  // Waits until the SSD ring's head has reached `head` and no entry is
  // pending any more (every reserved write committed or removed); returns
  // the ring then, or nullopt when that did not happen in time.
  std::optional<kvharbor_core::SsdRingBuffer> wait_ssd_settled(std::uint64_t head);

 private:
  explicit StorageFixture(kvharbor_core::StorageEngine::Created created);

  std::shared_ptr<kvharbor_core::StorageEngine> engine_;
  kvharbor_core::channel::Receiver<kvharbor_core::SealNotification> notifications_;
};

}  // namespace kvharbor_test
