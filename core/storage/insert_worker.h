// The insert worker ("kvharbor-insert"): the one thread per storage engine
// that turns save batches into cached blocks. It groups a batch's slots by
// block hash, fills each block's slots in an inflight block, seals complete
// blocks into the cache, announces them and hands them to the SSD writer;
// on command it drops inflight blocks that stayed incomplete too long.
//
// The worker holds the engine only weakly and ends when the engine's
// command sender goes with the engine.
//
// Thread-safety: the commands travel over an unbounded channel; the
// inflight map is the worker's own and takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/channel.h"
#include "core/blocks/block.h"
#include "core/blocks/block_key.h"
#include "core/blocks/pinned_pool.h"
#include "core/platform/numa.h"

namespace kvharbor_core {

class StorageEngine;

// One layer slot of many blocks, already copied into pinned memory.
struct RawSaveLayer {
  std::vector<std::string> block_hashes;  // [i]: the hash of block i
  std::size_t slot;                       // the slot this layer fills in each block
  std::uint64_t slot_size;                // bytes of one block's slot
  std::shared_ptr<const PinnedAllocation> second_allocation;  // set exactly when split
  std::shared_ptr<const PinnedAllocation> allocation;
  std::byte* k_base;             // block 0's slot (its K half when split)
  std::byte* v_base;             // block 0's V half (split only)
  std::uint64_t segment_stride;  // between consecutive blocks' halves (split only)
};

struct RawSaveBatch {
  std::string namespace_;
  std::vector<RawSaveLayer> layers;
  std::size_t total_slots;  // of every block in the batch
  NumaNode numa_node;       // of the memory holding the batch
};

// Drops inflight blocks older than `max_age`; the reply gets how many.
struct GcCommand {
  channel::OneShotSender<std::uint64_t> reply;
  std::chrono::nanoseconds max_age;
};

using InsertWorkerCommand = std::variant<RawSaveBatch, GcCommand>;

// The hashes of the blocks sealed from one batch, for a metadata server.
struct MetaserverInsertCmd {
  std::string namespace_;
  std::vector<std::string> hashes;
};

// A sealed block announced on the seal-notification channel.
using SealNotification = std::pair<BlockKey, std::weak_ptr<const SealedBlock>>;

struct InsertEntry {
  BlockKey key;
  std::vector<std::pair<std::size_t, LayerBlockRef>> slots;  // layer order
};

struct InsertEntries {
  std::vector<InsertEntry> entries;  // one per distinct hash, in no set order
  std::uint64_t total_bytes = 0;
  std::uint64_t total_blocks = 0;
};

// Builds each block's LayerBlocks from the batch's layers.
InsertEntries build_insert_entries(const RawSaveBatch& batch);

// The worker thread's body; returns when the channel has no senders left.
void insert_worker_loop(channel::Receiver<InsertWorkerCommand> commands,
                        std::weak_ptr<StorageEngine> engine);

}  // namespace kvharbor_core
