// StorageEngine: the block store. It owns the pinned allocator, the sealed
// block cache, the load-pin tables through which batch loads take their
// blocks, and the command channel of its insert worker.
//
// Locks: the storage lock (mu_) guards StorageInner and is held only for
// short steps: one whole lookup, one cache insertion, each take of up to 64
// evicted entries. It is never held while a pinned pool's lock is taken
// (the allocator is called outside it), nor across I/O or a wait; evicted
// blocks are dropped after it is released. metaserver_mu_ is never held
// together with it.
//
// Thread-safety: internally synchronized; shared by reference counting.
// The insert worker holds it only weakly.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/block.h"
#include "core/block_key.h"
#include "core/cache.h"
#include "core/channel.h"
#include "core/fatal.h"
#include "core/numa.h"
#include "core/pinned_pool.h"
#include "core/seal_offload.h"

namespace kvharbor_core {

struct StorageConfig {
  std::optional<std::uint64_t> block_size_hint;  // sizes the sketch; the pools' unit hint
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

  // Builds the pools (one per listed node, or one global pool), the cache
  // and the insert worker thread. Failures are fatal. `node_dir` is the
  // sysfs node directory the per-node pool threads bind by.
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

  // Pinned memory of `bytes` (> 0) on `numa` (or the global pool), evicting
  // cached blocks, oldest first, to make room. Null when even that fails.
  std::shared_ptr<const PinnedAllocation> allocate(std::uint64_t bytes,
                                                   std::optional<NumaNode> numa);

  // Queues a command for the insert worker; never waits.
  void send_insert_command(InsertWorkerCommand command);

  const PinnedAllocator& pinned_allocator() const { return *allocator_; }
  bool is_numa_aware() const { return allocator_->is_numa(); }
  bool has_ssd_tier() const { return false; }
  std::uint64_t reserved_count() const { return reserved_count_; }

  // For the insert worker: offers a sealed block to the cache under the
  // storage lock, recording the outcome's metrics.
  CacheInsertOutcome insert_sealed(const BlockKey& key, SealedBlockRef block);
  // For the insert worker: announces a sealed block, if anyone listens.
  void notify_sealed(const BlockKey& key, const SealedBlockRef& block);
  // For the insert worker: tells the metadata server, if there is one.
  void notify_metaserver(MetaserverInsertCmd command);
  // For the insert worker: hands a batch to the SSD writer without waiting.
  // False when there is no SSD tier.
  bool has_ssd_writer() const { return false; }
  // Returns false (the batch is dropped) when the queue is full or closed.
  bool offer_ssd_batch(SsdWriteBatch batch);

  // Places one load pin of (instance, key) on `block`, as a producer of pins
  // would. Nothing in the engine places pins; tests stand in for one.
  void place_load_pin_for_testing(const std::string& instance_id, const BlockKey& key,
                                  SealedBlockRef block);
  std::size_t cache_size_for_testing();

 private:
  StorageEngine(std::shared_ptr<PinnedAllocator> allocator, TinyLfuCache cache,
                channel::Sender<InsertWorkerCommand> insert_tx,
                channel::Sender<SealNotification> seal_notify_tx, std::uint64_t reserved_count);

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
    TinyLfuCache cache;
    std::unordered_map<PinKey, Pinned, PinKeyHash> pinned_for_load;
    std::unordered_map<BlockKey, PinnedByKey, BlockKeyHash> pinned_for_load_by_key;
  };

  // Takes up to 64 of the oldest cached entries under the lock.
  std::vector<std::pair<BlockKey, SealedBlockRef>> take_oldest();

  channel::Sender<InsertWorkerCommand> insert_tx_;
  std::shared_ptr<PinnedAllocator> allocator_;
  std::mutex mu_;       // the storage lock
  StorageInner inner_;  // guarded by mu_
  std::optional<channel::Sender<SealNotification>> seal_notify_tx_;
  std::uint64_t reserved_count_;
  std::mutex metaserver_mu_;
  std::optional<channel::Sender<MetaserverInsertCmd>> metaserver_tx_;  // guarded by metaserver_mu_
};

}  // namespace kvharbor_core
