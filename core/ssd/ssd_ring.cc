// The ring's invariants
// =====================
//
// head and tail only grow. Every reservation places one batch as one
// contiguous stretch [o, o + sum) with o >= the old head; when the stretch
// would run past the end of the file, o moves to the next lap's start and
// the rest of the lap stays unused, so a batch (and every block) lies
// within one lap. After placing, tail = head - capacity (0 while the ring
// is in its first lap): everything at or above tail lies within the last
// `capacity` bytes written, so it cannot have been overwritten. tail moves
// before any write into the reclaimed space is issued, which is what lets a
// reader check validity after its read has finished.
//
// order holds one (key, offset) per placement in reservation order, so the
// offsets in it are ascending. Eviction walks it from the front and forgets
// placements until the first live one: a placement is live while the index
// entry of its key belongs to it (same offset) and lies at or above tail.
// A placement whose key has no entry, or an entry of a later placement of
// the same key, is taken off without touching that later entry.
//
// The index holds at most one entry per key: a reservation skips keys that
// are indexed already (pending or committed), so a block is never queued
// twice while its first write is running, and a commit acts only on the
// entry of its own placement (matched by offset), never on a later one.
// Since eviction forgets every placement below the first live one, no
// entry is left below tail after a reservation; the commit's expiry check
// is a safeguard for that rule.

#include "core/ssd/ssd_ring.h"

#include <limits>

namespace kvharbor_core {

namespace {

std::vector<SlotMeta> slot_metas(const SealedBlock& block) {
  std::vector<SlotMeta> slots;
  slots.reserve(block.slots.size());
  for (std::size_t i = 0; i < block.slots.size(); ++i) {
    const NumaNode node =
        i < block.slot_numa_nodes.size() ? block.slot_numa_nodes[i] : NumaNode::unknown();
    slots.push_back(SlotMeta{block.slots[i]->size, node, block.slots[i]->is_split()});
  }
  return slots;
}

}  // namespace

std::vector<WriteInfo> SsdRingBuffer::reserve(
    std::vector<std::pair<BlockKey, SealedBlockRef>> blocks) {
  std::erase_if(blocks, [&](const auto& pair) { return index_.contains(pair.first); });
  if (blocks.empty()) return {};

  std::uint64_t sum = 0;
  for (const auto& [key, block] : blocks) {
    if (__builtin_add_overflow(sum, block->footprint, &sum)) {
      sum = std::numeric_limits<std::uint64_t>::max();
      break;
    }
  }
  if (capacity_ == 0 || sum > capacity_) return {};

  std::uint64_t start = head_;
  const std::uint64_t rest_of_lap = capacity_ - head_ % capacity_;
  if (rest_of_lap < sum) start = head_ + rest_of_lap;
  head_ = start + sum;
  const std::uint64_t candidate = head_ > capacity_ ? head_ - capacity_ : 0;
  if (candidate > tail_) {
    tail_ = candidate;
    evict();
  }

  std::vector<WriteInfo> placed;
  placed.reserve(blocks.size());
  std::uint64_t run = 0;
  for (auto& [key, block] : blocks) {
    const std::uint64_t offset = start + run;
    const std::uint64_t physical = start % capacity_ + run;
    std::vector<SlotMeta> slots = slot_metas(*block);
    index_.insert_or_assign(key, SsdIndexEntry{SsdIndexEntry::State::kPending, slots, offset,
                                               block->footprint, physical});
    order_.emplace_back(key, offset);
    run += block->footprint;
    const std::uint64_t len = block->footprint;
    placed.push_back(
        WriteInfo{std::move(key), std::move(slots), offset, len, physical, std::move(block)});
  }
  return placed;
}

void SsdRingBuffer::evict() {
  while (!order_.empty()) {
    const auto& [key, offset] = order_.front();
    const auto entry = index_.find(key);
    if (entry != index_.end() && entry->second.offset == offset) {
      if (offset >= tail_) return;  // the first live placement
      index_.erase(entry);
    }
    order_.pop_front();
  }
}

SsdRingBuffer::CommitOutcome SsdRingBuffer::commit(const BlockKey& key, std::uint64_t offset,
                                                   bool ok) {
  const auto entry = index_.find(key);
  if (entry == index_.end() || entry->second.offset != offset) return CommitOutcome::kNoEntry;
  if (entry->second.state == SsdIndexEntry::State::kCommitted)
    return CommitOutcome::kAlreadyCommitted;
  if (entry->second.offset < tail_) {
    index_.erase(entry);
    return CommitOutcome::kExpired;
  }
  if (!ok) {
    index_.erase(entry);
    return CommitOutcome::kRemoved;
  }
  entry->second.state = SsdIndexEntry::State::kCommitted;
  return CommitOutcome::kCommitted;
}

const SsdIndexEntry* SsdRingBuffer::find(const BlockKey& key) const {
  const auto entry = index_.find(key);
  return entry == index_.end() ? nullptr : &entry->second;
}

}  // namespace kvharbor_core
