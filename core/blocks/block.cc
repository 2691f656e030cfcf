/*
 * Builds a shared LayerBlock from an offset into a pinned allocation, and gathers such blocks slot
 * by slot until the set can be sealed. An accepted fill lowers remaining_ by one, so it equals the
 * number of null slots, and the fill that brings it to zero reports kComplete. Only then may
 * seal() run; it moves both vectors out and leaves the InflightBlock spent.
 */
#include "core/blocks/block.h"

#include <cassert>
#include <cstdint>

#include "core/base/fatal.h"

namespace kvharbor_core {

LayerBlockRef SlotMeta::make_layer_block(const std::shared_ptr<const PinnedAllocation>& allocation,
                                         std::uint64_t offset) const {
  // Addresses are computed as integers so that the V half's can be checked
  // without pointer arithmetic that could wrap.
  const std::uintptr_t k_addr = reinterpret_cast<std::uintptr_t>(allocation->ptr()) + offset;
  auto* k = reinterpret_cast<std::byte*>(k_addr);
  if (!split)
    return std::make_shared<const LayerBlock>(LayerBlock{k, allocation, nullptr, size, nullptr});
  // For a size of 4096, V begins 2048 bytes after K; both halves hold the same allocation.
  const std::uintptr_t v_addr = k_addr + size / 2;
  if (v_addr == 0) fail_invariant("split block V pointer must be non-null");
  return std::make_shared<const LayerBlock>(
      LayerBlock{k, allocation, reinterpret_cast<std::byte*>(v_addr), size, allocation});
}

InflightBlock::InflightBlock(std::size_t total_slots)
    : slots_(total_slots),
      slot_numa_nodes_(total_slots, NumaNode::unknown()),
      created_at_(std::chrono::steady_clock::now()),
      remaining_(total_slots) {}

InflightBlock::Fill InflightBlock::fill_slot(std::size_t slot, LayerBlockRef block, NumaNode node) {
  if (slot >= slots_.size()) return Fill::kOutOfRange;
  if (slots_[slot] != nullptr) return Fill::kAlreadyFilled;
  // The size is read first because the move below empties `block`.
  footprint_ += block->size;
  slots_[slot] = std::move(block);
  slot_numa_nodes_[slot] = node;
  --remaining_;
  return remaining_ == 0 ? Fill::kComplete : Fill::kFilled;
}

SealedBlock InflightBlock::seal() && {
  assert(remaining_ == 0 && "all slots must be filled before sealing");
  return SealedBlock{std::move(slot_numa_nodes_), std::move(slots_), footprint_};
}

}  // namespace kvharbor_core
