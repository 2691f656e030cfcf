// OffsetAllocator: a two-level segregated-fit allocator of unit ranges
// inside a fixed span of N units (N < 2^32), with a fixed maximum number of
// live allocations. Allocate and free run in constant time; a freed range
// merges with its free neighbours. It hands out offsets, not memory: the
// pinned pools scale units to bytes (ScaledOffsetAllocator).
//
// Thread-safety: externally synchronized; the pool's mutex guards it. It
// takes no locks of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kvharbor_core {

class OffsetAllocator {
 public:
  // One live range: its first unit and the allocator's bookkeeping index.
  struct Allocation {
    std::uint32_t offset;
    std::uint32_t node;
  };

  // REQUIRES: max_allocations >= 1. At most 2^32 - 2 allocations are ever
  // live, whatever the limit asked for.
  OffsetAllocator(std::uint32_t units, std::uint32_t max_allocations);

  OffsetAllocator(const OffsetAllocator&) = delete;
  OffsetAllocator& operator=(const OffsetAllocator&) = delete;
  OffsetAllocator(OffsetAllocator&&) = default;
  OffsetAllocator& operator=(OffsetAllocator&&) = default;

  // A range of exactly `units` units (> 0), or nullopt when no free range is
  // large enough or every allocation slot is in use.
  std::optional<Allocation> allocate(std::uint32_t units);

  // Returns a live range. REQUIRES: `allocation` came from allocate() and
  // was not freed yet.
  void free(Allocation allocation);

  // The length in units of a live range.
  std::uint32_t allocation_size(Allocation allocation) const;

  // Free units in all; 0 while every allocation slot is in use (nothing can
  // be allocated then).
  std::uint32_t total_free() const;

  // A size that allocate() is sure to grant: the lower bound of the largest
  // non-empty size class, so at most 1/8 below the largest free range. 0
  // while every allocation slot is in use or nothing is free.
  std::uint32_t largest_free() const;

  std::uint32_t capacity() const { return units_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint32_t kUsed = 0xFFFFFFFE;  // bin_prev of a used range
  static constexpr int kTopBins = 32;
  static constexpr int kLeafBins = 8;  // per top bin: 3 mantissa bits
  static constexpr int kBins = kTopBins * kLeafBins;

  // Every field is set when a node is taken into use.
  struct Node {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t bin_prev;       // free list of the node's size class
    std::uint32_t bin_next;       // (for a released node: the next released one)
    std::uint32_t neighbor_prev;  // adjacent ranges, free or used
    std::uint32_t neighbor_next;
    bool is_used() const { return bin_prev == kUsed; }
  };

  struct Unmap {
    std::size_t bytes;
    void operator()(Node* nodes) const;
  };
  static std::unique_ptr<Node[], Unmap> reserve_nodes(std::uint32_t count);

  Node& node(std::uint32_t index) { return nodes_[index]; }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  // A node for a new range; its links are unset.
  std::uint32_t new_node();
  void release_node(std::uint32_t index);
  // Puts a range's node at the head of the bin of its size (rounded down),
  // or takes it out of that bin; both keep free_units_ and the masks.
  void link_free(std::uint32_t index);
  void link_free(std::uint32_t index, std::uint32_t bin);  // REQUIRES: the size's bin
  void unlink_free(std::uint32_t index);
  void unlink_head(std::uint32_t bin);  // REQUIRES: the bin is not empty
  bool slots_exhausted() const { return live_nodes_ == max_nodes_; }

  std::uint32_t units_;
  std::uint32_t max_nodes_;
  std::uint32_t live_nodes_ = 0;  // nodes of free and used ranges
  std::uint32_t free_units_ = 0;

  std::uint32_t used_top_ = 0;                      // bit t: some leaf of top bin t is non-empty
  std::array<std::uint8_t, kTopBins> used_leaf_{};  // bit l of [t]: bin t*8+l is non-empty
  std::array<std::uint32_t, kBins> bin_heads_{};    // first free node of each bin

  // One array for every node there can be (no more than the slot limit, nor
  // than there are units), reserved at once so that nodes never move and
  // are reached with one index.
  std::unique_ptr<Node[], Unmap> nodes_;
  std::uint32_t allocated_nodes_ = 0;  // node indices handed out so far
  std::uint32_t recycled_ = kNone;     // released nodes, linked through bin_next
};

class AllocatorError {
 public:
  enum class Kind { kZeroUnit, kCapacityOverflow, kRequestOverflow };

  static AllocatorError zero_unit() { return {Kind::kZeroUnit, 0, 0}; }
  static AllocatorError capacity_overflow(std::uint64_t bytes, std::uint64_t unit) {
    return {Kind::kCapacityOverflow, bytes, unit};
  }
  static AllocatorError request_overflow(std::uint64_t bytes, std::uint64_t unit) {
    return {Kind::kRequestOverflow, bytes, unit};
  }

  Kind kind() const { return kind_; }
  // "capacity {} bytes with unit {} overflows u32 backing allocator".
  std::string display() const;

 private:
  AllocatorError(Kind kind, std::uint64_t bytes, std::uint64_t unit)
      : kind_(kind), bytes_(bytes), unit_(unit) {}
  Kind kind_;
  std::uint64_t bytes_;
  std::uint64_t unit_;
};

// An OffsetAllocator whose units stand for `unit_size` bytes each.
//
// Thread-safety: externally synchronized, like the allocator it wraps.
class ScaledOffsetAllocator {
 public:
  // ceil(capacity_bytes / unit_size) units with room for `max_allocations`
  // live ranges.
  static std::expected<ScaledOffsetAllocator, AllocatorError> create(std::uint64_t capacity_bytes,
                                                                     std::uint64_t unit_size,
                                                                     std::uint32_t max_allocations);

  // Units for `bytes` (rounded up), or a request-overflow error when they
  // do not fit 32 bits.
  std::expected<std::uint32_t, AllocatorError> units_for(std::uint64_t bytes) const;

  OffsetAllocator& allocator() { return allocator_; }
  const OffsetAllocator& allocator() const { return allocator_; }
  std::uint64_t unit_size() const { return unit_size_; }
  std::uint32_t unit_count() const { return unit_count_; }

 private:
  ScaledOffsetAllocator(OffsetAllocator allocator, std::uint64_t unit_size,
                        std::uint32_t unit_count)
      : allocator_(std::move(allocator)), unit_size_(unit_size), unit_count_(unit_count) {}

  OffsetAllocator allocator_;
  std::uint64_t unit_size_;
  std::uint32_t unit_count_;
};

}  // namespace kvharbor_core
