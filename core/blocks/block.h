// The block model: how one KV block's slots lie in pinned memory.
//
// A block holds the K and V data of one cache block for every layer and
// tensor-parallel rank of an instance, one slot each, in layer-major order
// (slot = layer id * tp_size + tp rank). A LayerBlock is one slot; an
// InflightBlock gathers slots until all are there and is then sealed into
// an immutable SealedBlock, which the cache, load tasks and SSD writes
// share. SlotMeta records where a slot lies, for the SSD index and for
// rebuilding blocks read back from the SSD.
//
// Thread-safety: LayerBlock and SealedBlock are immutable and shared across
// threads by atomic reference counts. InflightBlock belongs to the insert
// worker alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/blocks/block_key.h"
#include "core/blocks/pinned_pool.h"
#include "core/platform/numa.h"

namespace kvharbor_core {

// One slot in pinned memory. The memory never moves and is never written
// after the LayerBlock is built; it is released with the last holder.
struct LayerBlock {
  std::byte* k_ptr;  // the slot's first byte (its K half when split)
  std::shared_ptr<const PinnedAllocation> allocation;
  std::byte* v_ptr;    // the V half when split, else null
  std::uint64_t size;  // K and V together; each half is size / 2 when split
  std::shared_ptr<const PinnedAllocation> v_allocation;  // set exactly when split

  bool is_split() const { return v_ptr != nullptr; }
};

using LayerBlockRef = std::shared_ptr<const LayerBlock>;

struct SealedBlock {
  std::vector<NumaNode> slot_numa_nodes;  // one per slot; empty when rebuilt from the SSD
  std::vector<LayerBlockRef> slots;       // slot order
  std::uint64_t footprint;                // sum of the slots' sizes
};

using SealedBlockRef = std::shared_ptr<const SealedBlock>;

// Where one slot's bytes lie.
struct SlotMeta {
  std::uint64_t size;
  NumaNode numa_node;  // of the slot's source memory
  bool split;          // stored as the K half, then the V half at size / 2

  // The slot at `offset` bytes into `allocation`. REQUIRES: the range lies
  // inside the allocation; a split slot whose V half would lie at address 0
  // stops the process ("split block V pointer must be non-null").
  LayerBlockRef make_layer_block(const std::shared_ptr<const PinnedAllocation>& allocation,
                                 std::uint64_t offset) const;

  friend bool operator==(const SlotMeta&, const SlotMeta&) = default;
};

class InflightBlock {
 public:
  explicit InflightBlock(std::size_t total_slots);

  enum class Fill {
    kFilled,        // the slot took the block; more are missing
    kComplete,      // the slot took the block and it was the last missing
    kOutOfRange,    // the index is past the block's slots: ignored
    kAlreadyFilled  // the slot keeps its first block: the new one is ignored
  };

  // Fills one slot unless it is out of range or filled already.
  Fill fill_slot(std::size_t slot, LayerBlockRef block, NumaNode node);

  // REQUIRES: complete (remaining() == 0).
  SealedBlock seal() &&;

  std::size_t remaining() const { return remaining_; }
  std::size_t total_slots() const { return slots_.size(); }
  std::uint64_t footprint() const { return footprint_; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }

 private:
  std::vector<LayerBlockRef> slots_;  // null while empty
  std::vector<NumaNode> slot_numa_nodes_;
  std::chrono::steady_clock::time_point created_at_;
  std::size_t remaining_;
  std::uint64_t footprint_ = 0;
};

// The blocks of one sealed batch, queued for the SSD writer.
using SsdWriteBatch = std::vector<std::pair<BlockKey, std::weak_ptr<const SealedBlock>>>;

}  // namespace kvharbor_core
