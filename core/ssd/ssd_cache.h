// The SSD cache tier: an optional second cache level below the pinned
// block cache. Sealed blocks are appended to one file on a local SSD used
// as a ring log (core/ssd/ssd_ring.h), written through the io_uring engine by
// the write pipeline (core/ssd/ssd_writer.h) and read back into pinned memory
// by the prefetch pipeline (core/ssd/ssd_prefetch.h). Nothing survives a
// restart: the file is truncated at start and has no header and no index.
// A tier holds an exclusive lock (flock) on its file for its whole life, so
// a second storage engine configured with the same path, in this process
// or another, starts without the tier instead of overwriting the first.
//
// This header holds what the parts share: the settings, the open file, the
// state the storage engine keeps (the file, the io_uring engine and the
// sending ends of the two queues), and the callback table through which
// the pipelines reach the storage engine, each callback holding the engine
// only weakly.
//
// How the tasks run: on plain threads, with the project's bounded channels
// and one-shot replies, rather than on an event loop. The write pipeline is
// one "ssd-writer" thread (takes batches, reserves ring space, hands writes
// to the io_uring engine in batches); a finished write's completion, on the
// shard's thread, commits the finished writes in start order and starts the
// next pending ones. The prefetch pipeline is one "ssd-prefetch" thread (the
// dispatcher, which allocates pinned memory and hands out one task per
// block) and one "ssd-read" worker that keeps up to n reads in the io_uring
// engine, handed over in batches with a completion each, and handles each
// read as it finishes; a finished read starts the next queued one on the
// shard's thread, and the wake-ups of the worker (and of the writer) wait
// until the shard has submitted, so the device never waits for a thread to
// wake. Every thread ends on its own when the queue it drains closes; nobody
// joins the first thread of each pipeline.
//
// Tear-down: the storage engine drops its SsdState, which closes the
// queues; the pipelines drain and end. Every holder of the io_uring engine
// also holds the cache file, and the engine is stopped (its shard threads
// joined) before the file's last reference is released, so the descriptor
// stays open for as long as any request may still use it.
//
// Thread-safety: SsdCacheConfig, PrefetchRequest and CacheFile are plain
// or immutable values. SsdState's senders are internally synchronized.
// SsdStorageHandle is immutable and its callbacks may be called from any
// thread; each takes the storage lock itself.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/channel.h"
#include "core/base/io_error.h"
#include "core/blocks/block.h"
#include "core/blocks/block_key.h"
#include "core/blocks/pinned_pool.h"
#include "core/platform/numa.h"
#include "core/platform/uring.h"
#include "core/ssd/ssd_ring.h"

namespace kvharbor_core {

// The tier's settings. No defaults: whoever builds the storage
// configuration chooses every value.
struct SsdCacheConfig {
  std::string path;                  // the cache file
  std::uint64_t capacity_bytes;      // the file's length and the ring's capacity
  std::size_t write_queue_depth;     // batches; must be > 0
  std::size_t prefetch_queue_depth;  // batches; must be > 0
  std::size_t write_inflight;        // most writes in flight (0 counts as 1)
  std::size_t prefetch_inflight;     // most reads in flight (0 counts as 1)
};

// One block to read back, built from a committed index entry.
struct PrefetchRequest {
  BlockKey key;
  std::vector<SlotMeta> slots;  // the block's layout on disk
  std::uint64_t offset;         // logical ring offset
  std::uint64_t len;            // bytes to read
  std::uint64_t physical_offset;
};

using PrefetchBatch = std::vector<PrefetchRequest>;

// The open cache file; closed when the last holder drops it.
class CacheFile {
 public:
  // Creates the parent directories (mode 0777) and the file (mode 0666),
  // opens it for direct I/O, locks it exclusively (held until the file is
  // closed), truncates it and sets its length to `capacity`. A file locked
  // by another opener fails with "cache file {path} is locked by another
  // storage engine" and is left as it is. Nothing falls back to buffered
  // I/O: a file system that refuses direct I/O fails the open.
  static std::expected<std::shared_ptr<const CacheFile>, IoError> create(const std::string& path,
                                                                         std::uint64_t capacity);

  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;
  ~CacheFile();

  int fd() const { return fd_; }

 private:
  explicit CacheFile(int fd) : fd_(fd) {}
  int fd_;
};

// What the storage engine keeps of the tier.
struct SsdState {
  SsdCacheConfig config;
  std::shared_ptr<const CacheFile> file;
  // Holding the engine also holds `file`, which closes only after the
  // engine has stopped.
  std::shared_ptr<UringIoEngine> uring;
  channel::Sender<SsdWriteBatch> write_tx;
  channel::Sender<PrefetchBatch> prefetch_tx;
};

// The receiving ends, for the pipelines.
struct SsdReceivers {
  channel::Receiver<SsdWriteBatch> write_rx;
  channel::Receiver<PrefetchBatch> prefetch_rx;
};

// The five callbacks through which the pipelines reach the storage engine.
// Each holds the engine weakly; once it is gone they drop their arguments
// and return nothing, false, no allocation, an empty list, nothing.
struct SsdStorageHandle {
  // Clears the key from the keys being prefetched and, with a block,
  // offers the block to the cache.
  std::function<void(BlockKey key, SealedBlockRef block)> finish_prefetch;
  // Whether a logical offset is still at or above the ring's tail.
  std::function<bool(std::uint64_t offset)> is_offset_valid;
  // Pinned memory (null for 0 bytes or when none can be had).
  std::function<std::shared_ptr<const PinnedAllocation>(std::uint64_t bytes,
                                                        std::optional<NumaNode> node)>
      allocate;
  // Ring space for the blocks not yet indexed.
  std::function<std::vector<WriteInfo>(std::vector<std::pair<BlockKey, SealedBlockRef>> blocks)>
      reserve_writes;
  // The outcome of the write of `key` placed at logical `offset`.
  std::function<void(const BlockKey& key, std::uint64_t offset, bool ok)> commit_write;
  bool numa_aware = false;  // the pinned allocator keeps one pool per node
  // What the pinned pools hold now, for a log that tells how to size them;
  // may be empty (then nothing is told).
  struct PinnedUsage {
    std::uint64_t used;
    std::uint64_t capacity;
    std::uint64_t largest_free;  // the largest request sure to fit now
  };
  std::function<PinnedUsage()> pinned_usage;
};

namespace ssd_cache {

// Appends one slot's segments in the file's layout: the whole slot from
// `k`, or for a split slot its K half from `k`, then its V half from `v`.
void append_slot_segments(std::vector<iovec>& segments, const SlotMeta& slot, std::byte* k,
                          std::byte* v);

// Opens the file, starts the io_uring engine on it (one shard, 128
// entries, no submission polling) and makes the two queues. Every failure
// releases what was made before it.
std::expected<std::pair<SsdState, SsdReceivers>, IoError> open_tier(SsdCacheConfig config);

// Starts the write and prefetch pipelines on the state's io_uring engine.
void spawn_workers(const SsdState& state, std::shared_ptr<const SsdStorageHandle> handle,
                   SsdReceivers receivers);

}  // namespace ssd_cache

}  // namespace kvharbor_core
