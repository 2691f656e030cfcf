/*
 * Describes slot memory as layer blocks and collects them in an InflightBlock until each slot is
 * filled, when seal moves them into a SealedBlock.
 */
#include "core/block.h"

#include <cassert>

namespace kvharbor_core {

LayerBlockRef SlotMeta::make_layer_block(const std::shared_ptr<const PinnedAllocation>& allocation,
                                         std::uint64_t offset) const {
  std::byte* k = allocation->ptr() + offset;
  if (!split)
    return std::make_shared<const LayerBlock>(LayerBlock{k, allocation, nullptr, size, nullptr});
  // Both halves share ownership of the one allocation, and size stays the total: with size 4096
  // and offset 8192, the second half starts at 10240.
  return std::make_shared<const LayerBlock>(
      LayerBlock{k, allocation, k + size / 2, size, allocation});
}

InflightBlock::InflightBlock(std::size_t total_slots)
    : slots_(total_slots),
      slot_numa_nodes_(total_slots, NumaNode::unknown()),
      created_at_(std::chrono::steady_clock::now()),
      remaining_(total_slots) {}

InflightBlock::Fill InflightBlock::fill_slot(std::size_t slot, LayerBlockRef block, NumaNode node) {
  if (slot >= slots_.size()) return Fill::kOutOfRange;
  if (slots_[slot] != nullptr) return Fill::kAlreadyFilled;
  // Read the size before the move below empties block, which must not be null.
  footprint_ += block->size;
  slots_[slot] = std::move(block);
  slot_numa_nodes_[slot] = node;
  --remaining_;
  return remaining_ == 0 ? Fill::kComplete : Fill::kFilled;
}

// Call only after fill_slot returns kComplete; the slots are moved out, leaving this object spent.
SealedBlock InflightBlock::seal() && {
  assert(remaining_ == 0 && "all slots must be filled before sealing");
  return SealedBlock{std::move(slot_numa_nodes_), std::move(slots_), footprint_};
}

}  // namespace kvharbor_core
