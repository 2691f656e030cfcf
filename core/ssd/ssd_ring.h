// SsdRingBuffer: where each block lies in the SSD cache file, which is
// written as a ring log. Every reserved batch takes the next stretch of the
// file (never split across the file's end), older blocks are forgotten
// when the ring wraps over them, and the index tells where each block lies
// and whether its write has completed.
//
// Offsets here are logical: they grow without bound, and the file offset of
// a logical offset x is x mod capacity. `tail` is the smallest logical
// offset still valid; a block below it may already be overwritten.
//
// Thread-safety: externally synchronized: it lives in the storage engine's
// state and every call is made with the storage lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/blocks/block.h"
#include "core/blocks/block_key.h"

namespace kvharbor_core {

// One block's place in the file. Pending entries (write not yet confirmed)
// and committed ones both count as indexed.
struct SsdIndexEntry {
  enum class State { kPending, kCommitted };
  State state;
  std::vector<SlotMeta> slots;  // one per slot, in slot order
  std::uint64_t offset;         // logical
  std::uint64_t len;            // the block's footprint
  std::uint64_t physical_offset;

  friend bool operator==(const SsdIndexEntry&, const SsdIndexEntry&) = default;
};

// One placed block, for the write pipeline. `block` keeps the block's
// pinned memory alive until its write is done.
struct WriteInfo {
  BlockKey key;
  std::vector<SlotMeta> slots;
  std::uint64_t offset;  // logical
  std::uint64_t len;
  std::uint64_t physical_offset;
  SealedBlockRef block;
};

class SsdRingBuffer {
 public:
  explicit SsdRingBuffer(std::uint64_t capacity) : capacity_(capacity) {}

  // Places the blocks whose keys are not indexed yet, in list order, back
  // to back at the head (or at the next lap's start when they do not fit
  // into the rest of this one), moves tail up behind the new head and
  // forgets what it passed. Places nothing when the capacity is 0 or the
  // blocks together exceed it. A key named twice is placed twice; the
  // later placement owns the index entry.
  std::vector<WriteInfo> reserve(std::vector<std::pair<BlockKey, SealedBlockRef>> blocks);

  enum class CommitOutcome {
    kNoEntry,           // no entry for this placement: nothing changed
    kAlreadyCommitted,  // left as it was
    kExpired,           // below tail: removed
    kCommitted,         // now readable
    kRemoved,           // the write failed: removed
  };
  // Records the outcome of the write of `key` placed at logical `offset`.
  // A commit acts only on the entry of its own placement: a key placed
  // again while an earlier write of it was running keeps its later entry.
  CommitOutcome commit(const BlockKey& key, std::uint64_t offset, bool ok);

  bool is_offset_valid(std::uint64_t offset) const { return offset >= tail_; }

  // The key's entry, or null.
  const SsdIndexEntry* find(const BlockKey& key) const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t head() const { return head_; }
  std::uint64_t tail() const { return tail_; }
  std::size_t indexed() const { return index_.size(); }
  // The placements in reservation order, oldest first.
  const std::deque<std::pair<BlockKey, std::uint64_t>>& order() const { return order_; }

 private:
  // Forgets placements from the front of order up to the first live one.
  void evict();

  // (key, logical offset) of every placement still remembered, in
  // reservation order. A key stands here once per placement.
  std::deque<std::pair<BlockKey, std::uint64_t>> order_;
  std::unordered_map<BlockKey, SsdIndexEntry, BlockKeyHash> index_;
  std::uint64_t capacity_;
  std::uint64_t head_ = 0;  // where the next reservation starts; never decreases
  std::uint64_t tail_ = 0;  // never decreases
};

}  // namespace kvharbor_core
