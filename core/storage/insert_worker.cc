/*
 * Gathers the layer blocks of save batches into whole blocks and passes each block on once its
 * last slot is filled. The loop runs its commands one after another on a single thread, so the map
 * of unfinished blocks is local to it and needs no lock. A save batch is regrouped from layers to
 * block keys, fills slots in that map, and has its completed blocks sealed and offered to the
 * engine. A GC command drops the blocks that stayed unfinished too long.
 */
#include "core/storage/insert_worker.h"

#include <cassert>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/arith.h"
#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/storage/storage_engine.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::storage";

using InflightMap = std::unordered_map<BlockKey, InflightBlock, BlockKeyHash>;

// Age counts from created_at(), not from the latest fill, so a block still receiving slots can be
// dropped too. Slots that arrive for its key afterwards start a new, empty block.
void run_gc(InflightMap& inflight, GcCommand command) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t cleaned = 0;
  for (auto it = inflight.begin(); it != inflight.end();) {
    const auto age = now - it->second.created_at();
    // The limit itself is still allowed: with a max_age of 60 s, a block aged exactly 60 s stays.
    if (age <= command.max_age) {
      ++it;
      continue;
    }
    const InflightBlock& block = it->second;
    KVH_WARN(kTarget,
             "GC: removing stale inflight block: namespace={} hash_len={} filled={} total={} "
             "age_secs={}",
             it->first.namespace_, it->first.hash.size(), block.total_slots() - block.remaining(),
             block.total_slots(), std::chrono::duration_cast<std::chrono::seconds>(age).count());
    // Takes back what the fills added to the gauge. It must come before the erase, which ends the
    // life of `block`.
    m.inflight_bytes.subtract_size(block.footprint());
    it = inflight.erase(it);
    ++cleaned;
  }
  if (cleaned > 0) {
    m.inflight_gc_cleaned.add(cleaned);
    KVH_INFO(kTarget, "GC cleaned stale inflight blocks: cleaned={}", cleaned);
  }
  std::move(command.reply).send(cleaned);  // nobody waiting is fine
}

void run_insert(InflightMap& inflight, const std::weak_ptr<StorageEngine>& weak_engine,
                RawSaveBatch batch) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  const auto started = std::chrono::steady_clock::now();
  InsertEntries entries = build_insert_entries(batch);
  std::vector<std::pair<BlockKey, SealedBlockRef>> sealed;
  std::uint64_t filled_bytes = 0, sealed_bytes = 0;

  for (InsertEntry& entry : entries.entries) {
    auto found = inflight.find(entry.key);
    // The first batch to name a key fixes its slot count. A later batch that disagrees loses only
    // this entry; the block already in flight and the batch's other entries carry on.
    if (found != inflight.end() && found->second.total_slots() != batch.total_slots) {
      KVH_ERROR(kTarget, "insert worker: slot count mismatch: key namespace={} expected={} got={}",
                batch.namespace_, found->second.total_slots(), batch.total_slots);
      continue;  // the entry's layer blocks go with it
    }
    if (found == inflight.end()) {
      found = inflight.emplace(entry.key, InflightBlock(batch.total_slots)).first;
    }
    InflightBlock& block = found->second;
    // Completed blocks leave the map in the same pass, so this holds at the start only for a block
    // with no slots to fill, which is then sealed at once.
    bool complete = block.remaining() == 0;
    for (auto& [slot, layer_block] : entry.slots) {
      if (complete) break;  // further slots are released unfilled
      // Read before the move below empties the pointer.
      const std::uint64_t size = layer_block->size;
      const InflightBlock::Fill fill =
          block.fill_slot(slot, std::move(layer_block), batch.numa_node);
      // Other outcomes stored nothing new, so their bytes stay out of the gauge.
      if (fill == InflightBlock::Fill::kFilled || fill == InflightBlock::Fill::kComplete) {
        filled_bytes = saturating_add(filled_bytes, size);
      }
      complete = fill == InflightBlock::Fill::kComplete;
    }
    if (!complete) continue;

    // The footprint is read before seal() consumes the block, and the erase below leaves `block`
    // and `found` dangling.
    sealed_bytes = saturating_add(sealed_bytes, block.footprint());
    auto sealed_block = std::make_shared<const SealedBlock>(std::move(block).seal());
    inflight.erase(found);
    if (std::shared_ptr<StorageEngine> engine = weak_engine.lock()) {
      engine->insert_sealed(entry.key, sealed_block);
      engine->notify_sealed(entry.key, sealed_block);
    }
    sealed.emplace_back(std::move(entry.key), std::move(sealed_block));
  }

  // Added before the subtraction because the sealed footprints include slots filled by this very
  // batch; the other order could briefly push the gauge too low.
  if (filled_bytes > 0) m.inflight_bytes.add_size(filled_bytes);
  if (sealed_bytes > 0) m.inflight_bytes.subtract_size(sealed_bytes);

  if (!sealed.empty()) {
    if (std::shared_ptr<StorageEngine> engine = weak_engine.lock()) {
      MetaserverInsertCmd command{batch.namespace_, {}};
      for (const auto& [key, block] : sealed) command.hashes.push_back(key.hash);
      engine->notify_metaserver(std::move(command));
      if (engine->has_ssd_writer()) {
        SsdWriteBatch writes;
        writes.reserve(sealed.size());
        // The SSD batch holds weak references, so a queued write does not keep its block in
        // memory; the writer skips blocks that are gone by then.
        for (const auto& [key, block] : sealed) writes.emplace_back(key, block);
        const std::size_t count = writes.size();
        if (engine->offer_ssd_batch(std::move(writes))) {
          m.ssd_write_queue_pending.add(static_cast<std::int64_t>(count));
        } else {
          KVH_WARN(kTarget, "SSD write queue full, dropping {} blocks", count);
          m.ssd_write_queue_full.add(count);
        }
      }
    }
  }
  sealed.clear();  // the cache, pending loads and SSD writes keep what they hold
  KVH_DEBUG(kTarget, "insert_worker phase4: blocks={} bytes={} ms={:.2f}", entries.total_blocks,
            entries.total_bytes,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count());
}

}  // namespace

// Turns the layer-by-layer batch into one entry per distinct hash, in order of first appearance.
// Layers with hashes [a, b] and [b, c] give entries a, b, c, where b carries a slot from each
// layer.
InsertEntries build_insert_entries(const RawSaveBatch& batch) {
  InsertEntries result;
  std::unordered_map<std::string, std::size_t> index_of;  // hash -> entry
  for (const RawSaveLayer& layer : batch.layers) {
    const bool split = layer.second_allocation != nullptr;
    for (std::size_t i = 0; i < layer.block_hashes.size(); ++i) {
      LayerBlock block;
      block.size = layer.slot_size;
      if (split) {
        // Both halves advance by the same stride: with a stride of 2048, block 3 lies 6144 past
        // k_base and 6144 past v_base.
        block.k_ptr = layer.k_base + layer.segment_stride * i;
        block.v_ptr = layer.v_base + layer.segment_stride * i;
        block.allocation = layer.second_allocation;
        block.v_allocation = layer.allocation;
        assert(block.k_ptr != nullptr && "split block K pointer must be non-null");
        assert(block.v_ptr != nullptr && "split block V pointer must be non-null");
      } else {
        block.k_ptr = layer.k_base + layer.slot_size * i;
        block.v_ptr = nullptr;
        block.allocation = layer.allocation;
        assert(block.k_ptr != nullptr && "contiguous block K pointer must be non-null");
      }
      const std::string& hash = layer.block_hashes[i];
      // Stores an index, not a pointer, since push_back may move the entries. For a hash seen
      // before, try_emplace keeps the old index.
      auto [it, first] = index_of.try_emplace(hash, result.entries.size());
      if (first) result.entries.push_back({BlockKey{batch.namespace_, hash}, {}});
      result.entries[it->second].slots.emplace_back(
          layer.slot, std::make_shared<const LayerBlock>(std::move(block)));
    }
    // Counts layer blocks, not entries: two layers naming the same three hashes add 6.
    result.total_blocks += layer.block_hashes.size();
    result.total_bytes = saturating_add(result.total_bytes,
                                        saturating_mul(layer.block_hashes.size(), layer.slot_size));
  }
  return result;
}

// A strong engine reference held here would keep the engine's own command sender alive, and the
// channel could then never close to end this loop.
void insert_worker_loop(channel::Receiver<InsertWorkerCommand> commands,
                        std::weak_ptr<StorageEngine> engine) {
  InflightMap inflight;
  while (true) {
    std::optional<InsertWorkerCommand> command = commands.recv();
    if (!command) break;
    // Everything already queued joins this round, still in arrival order.
    std::vector<InsertWorkerCommand> round;
    // Commands that arrive while the round runs wait for the next one. A GC command sees the
    // effect of the saves queued before it, but not of those after it.
    round.push_back(std::move(*command));
    while (auto more = commands.try_recv()) round.push_back(std::move(*more));
    for (InsertWorkerCommand& next : round) {
      if (auto* gc = std::get_if<GcCommand>(&next)) {
        run_gc(inflight, std::move(*gc));
      } else {
        run_insert(inflight, engine, std::move(std::get<RawSaveBatch>(next)));
      }
    }
  }
  KVH_INFO(kTarget, "Insert worker shutting down, {} inflight blocks remaining", inflight.size());
}

}  // namespace kvharbor_core
