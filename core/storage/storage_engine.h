// StorageEngine: the block store. It owns the pinned allocator, the sealed
// block cache, the load-pin tables through which batch loads take their
// blocks, the command channel of its insert worker and, when configured,
// the SSD tier (core/ssd/ssd_cache.h): its state, and under the storage lock
// its ring and the keys being prefetched.
//
// Locks: the storage lock (mu_) guards StorageInner and is held only for
// short steps: one whole lookup, one cache insertion, each take of up to 64
// evicted entries. It is never held while a pinned pool's lock is taken
// (the allocator is called outside it), nor across I/O or a wait; evicted
// blocks are dropped after it is released. metaserver_mu_ is never held
// together with it.
//
// Thread-safety: internally synchronized; shared by reference counting.
// The insert worker and the SSD tier's callbacks hold it only weakly.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/channel.h"
#include "core/base/fatal.h"
#include "core/base/io_error.h"
#include "core/blocks/block.h"
#include "core/blocks/block_key.h"
#include "core/blocks/cache.h"
#include "core/blocks/pinned_pool.h"
#include "core/platform/numa.h"
#include "core/ssd/ssd_cache.h"
#include "core/ssd/ssd_ring.h"
#include "core/storage/insert_worker.h"

namespace kvharbor_core {

struct StorageConfig {
  std::optional<std::uint64_t> block_size_hint;  // sizes the sketch; the pools' unit hint
  std::optional<SsdCacheConfig> ssd;             // present: an SSD tier is wanted
  std::uint64_t reserved_count = 0;              // kept, read by nothing
  bool enable_admission = true;
  bool reserved_flag = false;  // read by nothing
};

class StorageEngine {
 public:
  struct Created {
    std::shared_ptr<StorageEngine> engine;
    channel::Receiver<SealNotification> seal_notifications;
  };

  // Builds the pools (one per listed node, or one global pool), the cache,
  // the insert worker thread and, with SSD settings, the SSD tier and its
  // tasks. Failures are fatal, except the SSD tier's: those are logged and
  // the engine runs without the tier. `node_dir` is the sysfs node
  // directory the per-node pool threads bind by.
  static std::expected<Created, Fatal> new_with_config(
      std::uint64_t capacity_bytes, bool use_hugepages, StorageConfig config,
      std::vector<NumaNode> numa_nodes, const std::string& node_dir = numa::kSysfsNodeDir);

  StorageEngine(const StorageEngine&) = delete;
  StorageEngine& operator=(const StorageEngine&) = delete;
  ~StorageEngine();

  // One sealed block per hash, in hash order, each consuming one load pin
  // of (instance, (namespace, hash)); the first hash without a pin fails the
  // lookup ("missing pinned KV block at index {} (namespace={},
  // hash_len={})"), leaving the pins consumed before it consumed.
  std::expected<std::vector<SealedBlockRef>, std::string> cache_lookup_many(
      const std::string& instance_id, const std::string& namespace_,
      const std::vector<std::string>& hashes);

  // Pinned memory of `bytes` (> 0) from the pool that serves `numa` (the
  // global pool, or the node's own), evicting cached blocks, oldest first,
  // to make room there: with one pool per node, only blocks with memory in
  // that pool. Null when even that fails.
  std::shared_ptr<const PinnedAllocation> allocate(std::uint64_t bytes,
                                                   std::optional<NumaNode> numa);

  // Queues a command for the insert worker; never waits.
  void send_insert_command(InsertWorkerCommand command);

  // The SSD tier's start-up: creates the file (and its parent directories)
  // for direct I/O, sizes it, starts the io_uring engine on it and makes
  // the write and prefetch queues.
  static std::expected<std::pair<SsdState, SsdReceivers>, IoError> init_ssd_state(
      SsdCacheConfig config);
  // The callback table of the tier's tasks, each callback holding `engine`
  // weakly; null when the engine has no SSD tier.
  static std::shared_ptr<const SsdStorageHandle> make_ssd_handle(
      const std::shared_ptr<StorageEngine>& engine);
  // Starts the write and prefetch pipelines. REQUIRES: the engine has an
  // SSD tier.
  static void spawn_ssd_workers(const std::shared_ptr<StorageEngine>& engine,
                                std::shared_ptr<const SsdStorageHandle> handle,
                                SsdReceivers receivers);

  const PinnedAllocator& pinned_allocator() const { return *allocator_; }
  bool is_numa_aware() const { return allocator_->is_numa(); }
  // Whether the SSD tier started (hosts then pad segments to 512 bytes).
  bool has_ssd_tier() const { return ssd_state_.has_value(); }
  std::uint64_t reserved_count() const { return reserved_count_; }

  // For the insert worker: offers a sealed block to the cache under the
  // storage lock, recording the outcome's metrics.
  CacheInsertOutcome insert_sealed(const BlockKey& key, SealedBlockRef block);
  // For the insert worker: announces a sealed block, if anyone listens.
  void notify_sealed(const BlockKey& key, const SealedBlockRef& block);
  // For the insert worker: tells the metadata server, if there is one.
  void notify_metaserver(MetaserverInsertCmd command);
  // For the insert worker: whether sealed batches go to an SSD writer.
  bool has_ssd_writer() const { return ssd_state_.has_value(); }
  // Queues a batch for the SSD writer without waiting. Returns false (the
  // batch is dropped) when the queue is full or closed, or without a tier.
  bool offer_ssd_batch(SsdWriteBatch batch);

  // Places one load pin of (instance, key) on `block`, as a producer of pins
  // would. Nothing in the engine places pins; tests stand in for one.
  void place_load_pin_for_testing(const std::string& instance_id, const BlockKey& key,
                                  SealedBlockRef block);
  std::size_t cache_size_for_testing();
  // The cached block of `key`, or null; counts and reorders nothing.
  SealedBlockRef cached_block_for_testing(const BlockKey& key);
  // The admission sketch's estimate of `key` (0 without admission); counts
  // nothing.
  std::uint8_t admission_estimate_for_testing(const BlockKey& key);
  // Queues one prefetch batch of the keys that have a committed, valid SSD
  // entry and are not being prefetched yet, as a producer of prefetches
  // would; returns how many it queued (waits for room in the queue).
  std::size_t prefetch_for_testing(const std::vector<BlockKey>& keys);
  bool is_prefetching_for_testing(const BlockKey& key);
  // A copy of the SSD ring, when there is a tier.
  std::optional<SsdRingBuffer> ssd_ring_for_testing();

 private:
  StorageEngine(std::shared_ptr<PinnedAllocator> allocator, TinyLfuCache cache,
                channel::Sender<InsertWorkerCommand> insert_tx,
                channel::Sender<SealNotification> seal_notify_tx, std::uint64_t reserved_count,
                std::optional<SsdState> ssd_state);

  // The SSD tier's callbacks (see SsdStorageHandle); each takes the
  // storage lock as it needs, never across I/O.
  void ssd_finish_prefetch(BlockKey key, SealedBlockRef block);
  bool ssd_is_offset_valid(std::uint64_t offset);
  std::shared_ptr<const PinnedAllocation> ssd_allocate(std::uint64_t bytes,
                                                       std::optional<NumaNode> node);
  std::vector<WriteInfo> ssd_reserve_writes(
      std::vector<std::pair<BlockKey, SealedBlockRef>> blocks);
  void ssd_commit_write(const BlockKey& key, std::uint64_t offset, bool ok);
  SsdStorageHandle::PinnedUsage ssd_pinned_usage();
  // A callback that calls `method` while the engine lives, and otherwise
  // returns R's empty value.
  template <typename R, typename... Args>
  static std::function<R(Args...)> weakly(const std::shared_ptr<StorageEngine>& engine,
                                          R (StorageEngine::*method)(Args...));

  struct PinKey {
    std::string instance_id;
    BlockKey key;
    friend bool operator==(const PinKey&, const PinKey&) = default;
  };
  struct PinKeyHash {
    PinKeyHash() : hasher(Hasher::random()) {}
    Hasher hasher;
    std::size_t operator()(const PinKey& pin) const {
      return hasher.hash({pin.instance_id, pin.key.namespace_, pin.key.hash});
    }
  };
  struct Pinned {
    SealedBlockRef block;
    std::uint64_t count;
  };
  struct PinnedByKey {
    std::uint64_t footprint;
    std::uint64_t count;
  };
  // The state under the storage lock.
  struct StorageInner {
    std::optional<SsdRingBuffer> ssd_ring;  // present exactly with an SSD tier
    std::unordered_set<BlockKey, BlockKeyHash> prefetching_keys;  // read-backs under way
    TinyLfuCache cache;
    std::unordered_map<PinKey, Pinned, PinKeyHash> pinned_for_load;
    std::unordered_map<BlockKey, PinnedByKey, BlockKeyHash> pinned_for_load_by_key;
  };

  // Takes up to 64 of the oldest cached entries under the lock: of those
  // with memory in `pool`, or of all when it is null.
  std::vector<std::pair<BlockKey, SealedBlockRef>> take_oldest(const PinnedMemoryPool* pool);

  channel::Sender<InsertWorkerCommand> insert_tx_;
  // Dropping it closes the SSD queues; the tier's tasks then drain and end.
  std::optional<SsdState> ssd_state_;
  std::shared_ptr<PinnedAllocator> allocator_;
  std::mutex mu_;       // the storage lock
  StorageInner inner_;  // guarded by mu_
  std::optional<channel::Sender<SealNotification>> seal_notify_tx_;
  std::uint64_t reserved_count_;
  std::mutex metaserver_mu_;
  std::optional<channel::Sender<MetaserverInsertCmd>> metaserver_tx_;  // guarded by metaserver_mu_
};

}  // namespace kvharbor_core
