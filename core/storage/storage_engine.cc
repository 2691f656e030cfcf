/*
 * Carries the block store from start-up through serving, eviction and the SSD tier's callbacks.
 * new_with_config builds pools, cache and optional tier, then starts the insert worker and the
 * tier's tasks, which reach the engine through weak pointers. Sealed blocks enter the cache
 * through insert_sealed or ssd_finish_prefetch, and leave it when allocate needs pinned memory and
 * calls take_oldest. Batch loads bypass the cache: cache_lookup_many consumes pins from two tables
 * that must change together under mu_. Across these methods, block references are moved or copied
 * out under the lock and released after it, while the allocator is called outside it.
 */
#include "core/storage/storage_engine.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/base/arith.h"
#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::storage";
// The SSD tier's callbacks log as the tier does.
constexpr char kSsdTarget[] = "kvharbor_core::ssd_cache";
// Upper limit on the entries one take_oldest call removes, and so on how long one eviction step
// holds the storage lock. A larger shortage is met by repeated calls, with the lock free between
// them.
constexpr std::size_t kEvictionBatch = 64;

// Records what a cache insertion did.
void count_cache_insert(CacheInsertOutcome outcome, std::uint64_t footprint) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  // Outcomes other than these two leave the metrics alone. Only an actual insertion adds to the
  // resident bytes, which allocate subtracts again for each block it evicts, so both sides must
  // use the block's footprint.
  if (outcome == CacheInsertOutcome::kInserted) {
    m.cache_block_insertions.add(1);
    m.cache_resident_bytes.add_size(footprint);
  } else if (outcome == CacheInsertOutcome::kRejected) {
    m.cache_block_admission_rejections.add(1);
  }
}

}  // namespace

StorageEngine::StorageEngine(std::shared_ptr<PinnedAllocator> allocator, TinyLfuCache cache,
                             channel::Sender<InsertWorkerCommand> insert_tx,
                             channel::Sender<SealNotification> seal_notify_tx,
                             std::uint64_t reserved_count, std::optional<SsdState> ssd_state)
    : insert_tx_(std::move(insert_tx)),
      ssd_state_(std::move(ssd_state)),
      allocator_(std::move(allocator)),
      inner_{std::nullopt, {}, std::move(cache), {}, {}},
      seal_notify_tx_(std::move(seal_notify_tx)),
      reserved_count_(reserved_count) {
  // Reads the member, because the parameter of nearly the same name was already moved from. The
  // ring exists exactly when the tier does; prefetch_for_testing relies on that when it
  // dereferences the ring after testing only ssd_state_.
  if (ssd_state_) inner_.ssd_ring.emplace(ssd_state_->config.capacity_bytes);
}

// Members go in reverse order of declaration: inner_ with its cached and pinned blocks first, then
// the engine's allocator reference, then the SSD state, and the insert sender last. Reordering the
// fields changes this sequence.
StorageEngine::~StorageEngine() = default;

std::expected<StorageEngine::Created, Fatal> StorageEngine::new_with_config(
    std::uint64_t capacity_bytes, bool use_hugepages, StorageConfig config,
    std::vector<NumaNode> numa_nodes, const std::string& node_dir) {
  // The pools take a plain number, with 0 standing for an absent hint; the cache below receives
  // the optional itself.
  const std::uint64_t unit_hint = config.block_size_hint.value_or(0);
  std::shared_ptr<PinnedAllocator> allocator;
  if (!numa_nodes.empty()) {
    KVH_INFO(kTarget, "Creating NUMA-aware pinned pools for {} nodes", numa_nodes.size());
    auto made =
        PinnedAllocator::new_numa(capacity_bytes, numa_nodes, use_hugepages, unit_hint, node_dir);
    if (!made) return std::unexpected(made.error());
    allocator = std::make_shared<PinnedAllocator>(std::move(*made));
  } else {
    KVH_INFO(kTarget, "Creating global pinned pool (NUMA affinity disabled)");
    auto pool = PinnedMemoryPool::create(capacity_bytes, use_hugepages, unit_hint);
    if (!pool) return std::unexpected(pool.error());
    allocator = std::make_shared<PinnedAllocator>(std::move(*pool));
  }
  TinyLfuCache cache =
      TinyLfuCache::new_unbounded(capacity_bytes, config.enable_admission, config.block_size_hint);
  std::optional<SsdState> ssd_state;
  std::optional<SsdReceivers> ssd_receivers;
  if (config.ssd) {
    auto tier = init_ssd_state(std::move(*config.ssd));
    // State and receivers are filled together or not at all. After a failure both stay empty, so
    // the engine gets no ring, no callback table and no SSD tasks, and start-up continues.
    if (tier) {
      ssd_state.emplace(std::move(tier->first));
      ssd_receivers.emplace(std::move(tier->second));
    } else {
      KVH_ERROR(kTarget, "Failed to initialize SSD cache: {}", tier.error().display());
    }
  }
  auto [seal_tx, seal_rx] = channel::unbounded<SealNotification>();
  auto [insert_tx, insert_rx] = channel::unbounded<InsertWorkerCommand>();
  // The constructor is private, which std::make_shared cannot reach, hence the explicit new.
  std::shared_ptr<StorageEngine> engine(
      new StorageEngine(std::move(allocator), std::move(cache), std::move(insert_tx),
                        std::move(seal_tx), config.reserved_count, std::move(ssd_state)));
  // The worker gets the engine only weakly: it never keeps it alive, and it
  // ends when the engine's command sender goes with the engine.
  auto worker = Thread::spawn(
      "kvharbor-insert",
      [commands = std::move(insert_rx), weak = std::weak_ptr<StorageEngine>(engine)]() mutable {
        insert_worker_loop(std::move(commands), std::move(weak));
      });
  // No SSD task runs yet at this point, so returning only has to drop the engine, whose queues and
  // pools go with it.
  if (!worker) {
    return std::unexpected(Fatal{
        fmt::format("failed to spawn insert worker thread: {}", os_error_text(worker.error()))});
  }
  // Nothing joins this thread. It may still be running for a moment after the engine is destroyed,
  // which is why it must lock its weak pointer before each use of the engine.
  worker->detach();
  if (ssd_receivers) {
    if (std::shared_ptr<const SsdStorageHandle> handle = make_ssd_handle(engine)) {
      spawn_ssd_workers(engine, std::move(handle), std::move(*ssd_receivers));
    } else {
      KVH_WARN(kTarget, "SSD cache configured but ssd_state missing; skipping workers");
    }
  }
  return Created{std::move(engine), std::move(seal_rx)};
}

std::expected<std::pair<SsdState, SsdReceivers>, IoError> StorageEngine::init_ssd_state(
    SsdCacheConfig config) {
  auto tier = ssd_cache::open_tier(std::move(config));
  if (!tier) return tier;
  const SsdCacheConfig& opened = tier->first.config;
  KVH_INFO(kTarget, "SSD cache initialized at {} (capacity {})", opened.path,
           human_bytes(opened.capacity_bytes));
  return tier;
}

template <typename R, typename... Args>
std::function<R(Args...)> StorageEngine::weakly(const std::shared_ptr<StorageEngine>& engine,
                                                R (StorageEngine::*method)(Args...)) {
  // The locked pointer keeps the engine alive for the whole call, even if every other owner lets
  // go meanwhile; the engine is then destroyed on the calling thread as the callback returns.
  return [weak = std::weak_ptr<StorageEngine>(engine), method](Args... args) -> R {
    if (std::shared_ptr<StorageEngine> live = weak.lock()) {
      return ((*live).*method)(std::forward<Args>(args)...);
    }
    // For the callbacks below this gives false for an offset check, null for an allocation, an
    // empty list for reservations and zeros for usage, so tasks that outlive the engine see
    // ordinary refusals.
    return R();  // the engine is gone: the arguments are dropped
  };
}

std::shared_ptr<const SsdStorageHandle> StorageEngine::make_ssd_handle(
    const std::shared_ptr<StorageEngine>& engine) {
  if (!engine->ssd_state_) return nullptr;
  auto handle = std::make_shared<SsdStorageHandle>();
  handle->finish_prefetch = weakly(engine, &StorageEngine::ssd_finish_prefetch);
  handle->is_offset_valid = weakly(engine, &StorageEngine::ssd_is_offset_valid);
  handle->allocate = weakly(engine, &StorageEngine::ssd_allocate);
  handle->reserve_writes = weakly(engine, &StorageEngine::ssd_reserve_writes);
  handle->commit_write = weakly(engine, &StorageEngine::ssd_commit_write);
  // Copied as a plain value once, unlike the callbacks around it, so reading it needs no live
  // engine.
  handle->numa_aware = engine->is_numa_aware();
  handle->pinned_usage = weakly(engine, &StorageEngine::ssd_pinned_usage);
  return handle;
}

void StorageEngine::spawn_ssd_workers(const std::shared_ptr<StorageEngine>& engine,
                                      std::shared_ptr<const SsdStorageHandle> handle,
                                      SsdReceivers receivers) {
  if (!engine->ssd_state_) {
    KVH_ERROR(kTarget, "ssd_state must exist");
    return;
  }
  ssd_cache::spawn_workers(*engine->ssd_state_, std::move(handle), std::move(receivers));
}

void StorageEngine::ssd_finish_prefetch(BlockKey key, SealedBlockRef block) {
  // A block the cache does not keep is released after the lock, with the
  // last reference to its pinned memory.
  const SealedBlockRef held = block;
  // Read before the block is moved into the cache; the metrics update after the lock still needs
  // it.
  const std::uint64_t footprint = block ? block->footprint : 0;
  std::optional<CacheInsertOutcome> outcome;
  {
    std::lock_guard lock(mu_);
    // Cleared even when block is null, so a failed read-back does not bar the key from later
    // prefetches. It must precede the insertion, which moves the key away.
    inner_.prefetching_keys.erase(key);
    if (block) outcome = inner_.cache.insert(std::move(key), std::move(block));
  }
  if (outcome) count_cache_insert(*outcome, footprint);
}

bool StorageEngine::ssd_is_offset_valid(std::uint64_t offset) {
  std::lock_guard lock(mu_);
  return inner_.ssd_ring && inner_.ssd_ring->is_offset_valid(offset);
}

std::shared_ptr<const PinnedAllocation> StorageEngine::ssd_allocate(std::uint64_t bytes,
                                                                    std::optional<NumaNode> node) {
  // allocate requires a size above zero, so an empty request is turned away before it could start
  // evicting.
  if (bytes == 0) return nullptr;
  return allocate(bytes, node);
}

SsdStorageHandle::PinnedUsage StorageEngine::ssd_pinned_usage() {
  SsdStorageHandle::PinnedUsage usage{};
  // Usage and largest free range come from separate allocator calls and may reflect slightly
  // different moments. The storage lock is not taken, as it must not be held around a pool's lock.
  std::tie(usage.used, usage.capacity) = allocator_->usage();
  usage.largest_free = allocator_->largest_free_allocation();
  return usage;
}

std::vector<WriteInfo> StorageEngine::ssd_reserve_writes(
    std::vector<std::pair<BlockKey, SealedBlockRef>> blocks) {
  // Blocks left unplaced are released after the lock.
  std::vector<SealedBlockRef> held;
  held.reserve(blocks.size());
  for (const auto& [key, block] : blocks) held.push_back(block);
  // Declared after held and therefore destroyed before it on both returns; swapping the two would
  // release pinned memory under the storage lock.
  std::lock_guard lock(mu_);
  if (!inner_.ssd_ring) return {};
  return inner_.ssd_ring->reserve(std::move(blocks));
}

void StorageEngine::ssd_commit_write(const BlockKey& key, std::uint64_t offset, bool ok) {
  SsdRingBuffer::CommitOutcome outcome;
  {
    std::lock_guard lock(mu_);
    if (!inner_.ssd_ring) return;
    outcome = inner_.ssd_ring->commit(key, offset, ok);
  }
  if (outcome == SsdRingBuffer::CommitOutcome::kAlreadyCommitted) {
    KVH_WARN(kSsdTarget, "SSD commit: key already committed, ignoring");
  } else if (outcome == SsdRingBuffer::CommitOutcome::kExpired) {
    KVH_WARN(kSsdTarget, "SSD commit: entry expired before IO completed");
  }
}

std::expected<std::vector<SealedBlockRef>, std::string> StorageEngine::cache_lookup_many(
    const std::string& instance_id, const std::string& namespace_,
    const std::vector<std::string>& hashes) {
  // Nothing to take: the storage lock is not worth waiting for.
  if (hashes.empty()) return std::vector<SealedBlockRef>{};
  // The keys are built before the lock is taken.
  std::vector<PinKey> pins;
  pins.reserve(hashes.size());
  for (const std::string& hash : hashes) pins.push_back({instance_id, BlockKey{namespace_, hash}});

  const metrics::CoreMetrics& m = metrics::core_metrics();
  std::vector<SealedBlockRef> blocks;
  blocks.reserve(pins.size());
  // One lock spans all hashes, so no other lookup can take pins halfway through. It is a
  // unique_lock so that the failure path can release it before logging and formatting.
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const PinKey& pin = pins[i];
    // A repeated hash needs a pin for each occurrence. With hashes {A, A} and one pin on A, index
    // 0 takes the count from 1 to 0 and erases the entry, and index 1 fails the lookup.
    const auto entry = inner_.pinned_for_load.find(pin);
    if (entry == inner_.pinned_for_load.end()) {
      lock.unlock();
      KVH_ERROR(kTarget, "missing pinned KV block: instance={} idx={} hash_len={}", instance_id, i,
                pin.key.hash.size());
      return std::unexpected(
          fmt::format("missing pinned KV block at index {} (namespace={}, hash_len={})", i,
                      namespace_, pin.key.hash.size()));
    }
    // The reference is copied out first, since the erase below may destroy the table's own.
    blocks.push_back(entry->second.block);
    if (--entry->second.count == 0) inner_.pinned_for_load.erase(entry);

    // This second table counts pins per key across all instances. If two instances each pin the
    // same key once, its count is 2: the first consume leaves 1, and the second removes the entry
    // and subtracts the footprint from the gauge.
    const auto by_key = inner_.pinned_for_load_by_key.find(pin.key);
    if (by_key == inner_.pinned_for_load_by_key.end()) {
      KVH_ERROR(kTarget,
                "BUG: pinned_for_load_by_key missing key during consume: namespace={} hash_len={}",
                pin.key.namespace_, pin.key.hash.size());
      // The block is already in the result, so a missing counter entry costs only the gauge
      // update, not the lookup.
      continue;
    }
    const std::uint64_t before = by_key->second.count;
    // The count is unsigned; the test keeps a zero from wrapping, and the next step then removes
    // such an entry as well.
    if (before > 0) --by_key->second.count;
    if (before <= 1) {
      m.pinned_for_load_unique_bytes.subtract_size(by_key->second.footprint);
      inner_.pinned_for_load_by_key.erase(by_key);
    }
  }
  lock.unlock();
  return blocks;
}

void StorageEngine::place_load_pin_for_testing(const std::string& instance_id, const BlockKey& key,
                                               SealedBlockRef block) {
  std::lock_guard lock(mu_);
  const std::uint64_t footprint = block->footprint;
  // An existing pin entry keeps its block and only gains a count. New entries start at 0, so both
  // cases share the increment below.
  auto [entry, created] =
      inner_.pinned_for_load.try_emplace(PinKey{instance_id, key}, Pinned{std::move(block), 0});
  ++entry->second.count;
  auto [by_key, first] = inner_.pinned_for_load_by_key.try_emplace(key, PinnedByKey{footprint, 0});
  ++by_key->second.count;
  if (first) metrics::core_metrics().pinned_for_load_unique_bytes.add_size(footprint);
}

std::size_t StorageEngine::cache_size_for_testing() {
  std::lock_guard lock(mu_);
  return inner_.cache.size();
}

SealedBlockRef StorageEngine::cached_block_for_testing(const BlockKey& key) {
  std::lock_guard lock(mu_);
  return inner_.cache.find_for_testing(key);
}

std::uint8_t StorageEngine::admission_estimate_for_testing(const BlockKey& key) {
  std::lock_guard lock(mu_);
  const TinyLfu* sketch = inner_.cache.admission();
  return sketch != nullptr ? sketch->estimate(key) : 0;
}

std::size_t StorageEngine::prefetch_for_testing(const std::vector<BlockKey>& keys) {
  if (!ssd_state_) return 0;
  PrefetchBatch batch;
  {
    std::lock_guard lock(mu_);
    for (const BlockKey& key : keys) {
      // The insertion into prefetching_keys comes last in the condition, so only keys that pass
      // the other tests are marked. It also filters duplicates: {A, A} queues A once.
      const SsdIndexEntry* entry = inner_.ssd_ring->find(key);
      if (entry == nullptr || entry->state != SsdIndexEntry::State::kCommitted ||
          !inner_.ssd_ring->is_offset_valid(entry->offset) ||
          !inner_.prefetching_keys.insert(key).second) {
        continue;
      }
      batch.push_back(
          PrefetchRequest{key, entry->slots, entry->offset, entry->len, entry->physical_offset});
    }
  }
  if (batch.empty()) return 0;
  const std::size_t queued = batch.size();
  // Sent without the storage lock because it may wait for queue room, while ssd_finish_prefetch
  // needs that lock. A refused batch comes back, and its marks are removed so the keys can be
  // tried again.
  if (std::optional<PrefetchBatch> refused = ssd_state_->prefetch_tx.send(std::move(batch))) {
    std::lock_guard lock(mu_);
    for (const PrefetchRequest& request : *refused) inner_.prefetching_keys.erase(request.key);
    return 0;
  }
  return queued;
}

bool StorageEngine::is_prefetching_for_testing(const BlockKey& key) {
  std::lock_guard lock(mu_);
  return inner_.prefetching_keys.contains(key);
}

std::optional<SsdRingBuffer> StorageEngine::ssd_ring_for_testing() {
  std::lock_guard lock(mu_);
  return inner_.ssd_ring;
}

std::vector<std::pair<BlockKey, SealedBlockRef>> StorageEngine::take_oldest(
    const PinnedMemoryPool* pool) {
  // Left empty, the selector means no filter. Otherwise a block qualifies if any slot has either
  // its main or its V allocation in the pool, as split slots have two.
  TinyLfuCache::Select select;
  if (pool != nullptr) {
    select = [pool](const BlockKey&, const SealedBlockRef& block) {
      auto in_pool = [pool](const std::shared_ptr<const PinnedAllocation>& allocation) {
        return allocation != nullptr && allocation->pool().get() == pool;
      };
      return std::ranges::any_of(block->slots, [&](const LayerBlockRef& slot) {
        return in_pool(slot->allocation) || in_pool(slot->v_allocation);
      });
    };
  }
  std::lock_guard lock(mu_);
  return inner_.cache.pop_oldest(kEvictionBatch, select);
}

std::shared_ptr<const PinnedAllocation> StorageEngine::allocate(std::uint64_t bytes,
                                                                std::optional<NumaNode> numa) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  const NumaNode node = numa.value_or(NumaNode::unknown());
  // The common case ends here without touching the cache or the storage lock.
  if (auto allocation = allocator_->allocate(bytes, node)) return allocation;

  std::uint64_t largest = 0, freed_bytes = 0, freed_blocks = 0;
  // Only the pool that serves the request can take it, so room is judged
  // there; with one pool per node, evicting another node's blocks frees
  // nothing for it. No such pool (no node given, or a node without a pool):
  // eviction cannot help.
  const std::shared_ptr<PinnedMemoryPool> pool = allocator_->pool_for(node);
  if (pool == nullptr) {
    largest = allocator_->largest_free_allocation();
  } else {
    const PinnedMemoryPool* evict_from = allocator_->is_numa() ? pool.get() : nullptr;
    // Each round makes room and then tries again, because another thread can take the freed range
    // between the two steps. The loop ends with an allocation or when eviction cannot produce a
    // large enough range.
    while (true) {
      // Reset each round, since the round's total is added to the eviction metric below; carrying
      // it over would count blocks twice. The failure log thus describes the last round only.
      freed_blocks = 0;
      freed_bytes = 0;
      largest = pool->largest_free_allocation();
      // The test is on the largest contiguous range, not total free bytes. With 100 eligible
      // blocks and too little room throughout, the passes take 64, then 36, then none, which ends
      // the loop.
      while (largest < bytes) {
        const std::uint64_t used_before = allocator_->usage().first;
        std::vector<std::pair<BlockKey, SealedBlockRef>> taken = take_oldest(evict_from);
        if (taken.empty()) break;
        std::uint64_t pass_bytes = 0, still_referenced = 0;
        for (const auto& [key, block] : taken) {
          pass_bytes = saturating_add(pass_bytes, block->footprint);
          // The taken list holds one reference itself. A higher count means another holder, such
          // as a load pin, so this block leaves the cache without giving its memory back yet.
          if (block.use_count() > 1) ++still_referenced;
          m.cache_resident_bytes.subtract_size(block->footprint);
        }
        if (still_referenced > 0) m.cache_block_evictions_still_referenced.add(still_referenced);
        freed_bytes = saturating_add(freed_bytes, pass_bytes);
        freed_blocks += taken.size();
        taken.clear();  // memory goes back to the pools unless someone else holds it
        const std::uint64_t used_after = allocator_->usage().first;
        // Other threads may allocate during the pass and push usage up; the comparison keeps the
        // unsigned difference from wrapping.
        if (used_before > used_after)
          m.cache_eviction_reclaimed_bytes.add(used_before - used_after);
        largest = pool->largest_free_allocation();
      }
      if (freed_blocks > 0) {
        KVH_DEBUG(kTarget,
                  "Reclaimed cache blocks toward allocator request: freed_blocks={} freed_bytes={} "
                  "largest_free={} required={}",
                  freed_blocks, human_bytes(freed_bytes), human_bytes(largest), human_bytes(bytes));
        m.cache_block_evictions.add(freed_blocks);
      }
      if (largest < bytes) break;
      if (auto allocation = allocator_->allocate(bytes, node)) return allocation;
    }
  }
  const auto [used, total] = allocator_->usage();
  KVH_ERROR(kTarget,
            "Pinned memory pool exhausted; cannot satisfy allocation: requested={} used={} "
            "total={} largest_free={} freed_blocks={} freed_bytes={} numa={}",
            human_bytes(bytes), human_bytes(used), human_bytes(total), human_bytes(largest),
            freed_blocks, human_bytes(freed_bytes), debug_node(numa));
  m.pool_alloc_failures.add(1);
  return nullptr;
}

void StorageEngine::send_insert_command(InsertWorkerCommand command) {
  insert_tx_.send(std::move(command));
}

CacheInsertOutcome StorageEngine::insert_sealed(const BlockKey& key, SealedBlockRef block) {
  const std::uint64_t footprint = block->footprint;
  CacheInsertOutcome outcome;
  {
    std::lock_guard lock(mu_);
    // A block the cache already holds or refuses is reported through the outcome, and the metrics
    // follow after the lock is released.
    outcome = inner_.cache.insert(key, std::move(block));
  }
  count_cache_insert(outcome, footprint);
  return outcome;
}

void StorageEngine::notify_sealed(const BlockKey& key, const SealedBlockRef& block) {
  // A closed channel (nobody listens) drops the message.
  if (seal_notify_tx_) seal_notify_tx_->send(SealNotification{key, block});
}

void StorageEngine::notify_metaserver(MetaserverInsertCmd command) {
  // A separate mutex, so sending here never holds up cache work; without a sender the command is
  // dropped.
  std::lock_guard lock(metaserver_mu_);
  if (metaserver_tx_) metaserver_tx_->send(std::move(command));
}

bool StorageEngine::offer_ssd_batch(SsdWriteBatch batch) {
  // try_send hands back a refused batch, so an empty result means it was queued.
  return ssd_state_ && !ssd_state_->write_tx.try_send(batch).has_value();
}

}  // namespace kvharbor_core
