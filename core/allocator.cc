// How the offset allocator finds a range in constant time
// ======================================================
//
// Every range, free or used, is a node in a doubly linked list of
// neighbours ordered by offset, so a freed range finds the ranges beside it
// at once and merges with those that are free.
//
// Free ranges are also kept in one of 256 size classes ("bins"). A size is
// mapped to its bin like a tiny floating-point number: five bits of
// exponent and three of mantissa, exact below 8 units and then 8 classes
// per power of two, each at most 12.5% wide. A free range goes into the bin
// of its size rounded DOWN, so every range in bin b is at least
// bin_floor(b) units long. A request of s units looks in the bin of s
// rounded UP and above: any range found there is at least s long, and no
// search inside a bin is needed — the first range of the first non-empty
// bin serves.
//
// Finding the first non-empty bin at or above b takes two bit scans: one
// 32-bit mask says which of the 32 exponent groups ("top bins") hold a
// non-empty bin, and one 8-bit mask per group says which of its eight bins
// do. A granted range is split; the rest goes back into its own bin.
//
// Nodes come from a pool of at most `max_allocations`; an allocation needs
// one free node (for the rest of a split), so when every slot is taken the
// allocator refuses requests and reports nothing free.

#include "core/allocator.h"

#include <bit>

#include <fmt/format.h>

namespace kvharbor_core {

namespace {

constexpr std::uint32_t kMantissaBits = 3;
constexpr std::uint32_t kMantissaValue = 1u << kMantissaBits;
constexpr std::uint32_t kMantissaMask = kMantissaValue - 1;

// The bin of `size`, rounding up (for requests) or down (for free ranges).
std::uint32_t size_to_bin(std::uint32_t size, bool round_up) {
  if (size < kMantissaValue) return size;  // exact classes below 8
  const std::uint32_t highest_bit = 31 - static_cast<std::uint32_t>(std::countl_zero(size));
  const std::uint32_t mantissa_start = highest_bit - kMantissaBits;
  const std::uint32_t exponent = mantissa_start + 1;
  std::uint32_t mantissa = (size >> mantissa_start) & kMantissaMask;
  if (round_up && (size & ((1u << mantissa_start) - 1)) != 0) ++mantissa;
  return (exponent << kMantissaBits) + mantissa;  // a mantissa of 8 carries into the exponent
}

// The smallest size of bin `bin`.
std::uint32_t bin_floor(std::uint32_t bin) {
  const std::uint32_t exponent = bin >> kMantissaBits;
  const std::uint32_t mantissa = bin & kMantissaMask;
  if (exponent == 0) return mantissa;
  return (mantissa | kMantissaValue) << (exponent - 1);
}

// Lowest set bit of `mask` at or above `from`, or -1.
int lowest_bit_from(std::uint32_t mask, std::uint32_t from) {
  if (from >= 32) return -1;
  const std::uint32_t masked = mask & (~0u << from);
  return masked == 0 ? -1 : std::countr_zero(masked);
}

}  // namespace

OffsetAllocator::OffsetAllocator(std::uint32_t units, std::uint32_t max_allocations)
    : units_(units), max_nodes_(max_allocations) {
  bin_heads_.fill(kNone);
  if (units > 0) insert_free(0, units);
}

std::uint32_t OffsetAllocator::new_node() {
  ++live_nodes_;
  if (!recycled_.empty()) {
    const std::uint32_t index = recycled_.back();
    recycled_.pop_back();
    node(index) = Node{};
    return index;
  }
  const std::uint32_t index = allocated_nodes_++;
  if (index / kChunkNodes >= chunks_.size())
    chunks_.push_back(std::make_unique<Node[]>(kChunkNodes));
  return index;
}

void OffsetAllocator::release_node(std::uint32_t index) {
  --live_nodes_;
  recycled_.push_back(index);
}

std::uint32_t OffsetAllocator::insert_free(std::uint32_t offset, std::uint32_t size) {
  const std::uint32_t bin = size_to_bin(size, /*round_up=*/false);
  const std::uint32_t top = bin / kLeafBins, leaf = bin % kLeafBins;
  if (bin_heads_[bin] == kNone) {
    used_leaf_[top] |= static_cast<std::uint8_t>(1u << leaf);
    used_top_ |= 1u << top;
  }
  const std::uint32_t index = new_node();
  Node& n = node(index);
  n.offset = offset;
  n.size = size;
  n.bin_next = bin_heads_[bin];
  if (n.bin_next != kNone) node(n.bin_next).bin_prev = index;
  bin_heads_[bin] = index;
  free_units_ += size;
  return index;
}

void OffsetAllocator::remove_free(std::uint32_t index) {
  Node& n = node(index);
  if (n.bin_prev != kNone) {
    node(n.bin_prev).bin_next = n.bin_next;
    if (n.bin_next != kNone) node(n.bin_next).bin_prev = n.bin_prev;
  } else {
    const std::uint32_t bin = size_to_bin(n.size, /*round_up=*/false);
    bin_heads_[bin] = n.bin_next;
    if (n.bin_next != kNone) node(n.bin_next).bin_prev = kNone;
    if (bin_heads_[bin] == kNone) {
      const std::uint32_t top = bin / kLeafBins, leaf = bin % kLeafBins;
      used_leaf_[top] &= static_cast<std::uint8_t>(~(1u << leaf));
      if (used_leaf_[top] == 0) used_top_ &= ~(1u << top);
    }
  }
  free_units_ -= n.size;
  release_node(index);
}

std::optional<OffsetAllocator::Allocation> OffsetAllocator::allocate(std::uint32_t units) {
  if (units == 0 || slots_exhausted()) return std::nullopt;
  const std::uint32_t min_bin = size_to_bin(units, /*round_up=*/true);
  const std::uint32_t min_top = min_bin / kLeafBins, min_leaf = min_bin % kLeafBins;
  int top = -1, leaf = -1;
  if ((used_top_ >> min_top) & 1u) {
    top = static_cast<int>(min_top);
    leaf = lowest_bit_from(used_leaf_[min_top], min_leaf);
  }
  if (leaf < 0) {
    top = lowest_bit_from(used_top_, min_top + 1);
    if (top < 0) return std::nullopt;
    leaf = std::countr_zero(static_cast<std::uint32_t>(used_leaf_[top]));
  }
  const std::uint32_t bin =
      static_cast<std::uint32_t>(top) * kLeafBins + static_cast<std::uint32_t>(leaf);
  const std::uint32_t index = bin_heads_[bin];

  // Take the node out of its bin but keep it: it becomes the used range.
  Node& n = node(index);
  const std::uint32_t free_size = n.size;
  bin_heads_[bin] = n.bin_next;
  if (n.bin_next != kNone) node(n.bin_next).bin_prev = kNone;
  if (bin_heads_[bin] == kNone) {
    used_leaf_[top] &= static_cast<std::uint8_t>(~(1u << leaf));
    if (used_leaf_[top] == 0) used_top_ &= ~(1u << top);
  }
  free_units_ -= free_size;
  n.used = true;
  n.size = units;
  n.bin_prev = n.bin_next = kNone;

  if (free_size > units) {
    const std::uint32_t rest = insert_free(n.offset + units, free_size - units);
    Node& used = node(index);  // insert_free may have added a chunk; references stay valid
    Node& r = node(rest);
    r.neighbor_prev = index;
    r.neighbor_next = used.neighbor_next;
    if (used.neighbor_next != kNone) node(used.neighbor_next).neighbor_prev = rest;
    used.neighbor_next = rest;
  }
  return Allocation{node(index).offset, index};
}

void OffsetAllocator::free(Allocation allocation) {
  const std::uint32_t index = allocation.node;
  Node freed = node(index);
  std::uint32_t offset = freed.offset, size = freed.size;
  std::uint32_t prev = freed.neighbor_prev, next = freed.neighbor_next;
  if (prev != kNone && !node(prev).used) {
    offset = node(prev).offset;
    size += node(prev).size;
    const std::uint32_t before = node(prev).neighbor_prev;
    remove_free(prev);
    prev = before;
  }
  if (next != kNone && !node(next).used) {
    size += node(next).size;
    const std::uint32_t after = node(next).neighbor_next;
    remove_free(next);
    next = after;
  }
  release_node(index);
  const std::uint32_t merged = insert_free(offset, size);
  node(merged).neighbor_prev = prev;
  node(merged).neighbor_next = next;
  if (prev != kNone) node(prev).neighbor_next = merged;
  if (next != kNone) node(next).neighbor_prev = merged;
}

std::uint32_t OffsetAllocator::allocation_size(Allocation allocation) const {
  return node(allocation.node).size;
}

std::uint32_t OffsetAllocator::total_free() const { return slots_exhausted() ? 0 : free_units_; }

std::uint32_t OffsetAllocator::largest_free() const {
  if (slots_exhausted() || used_top_ == 0) return 0;
  const std::uint32_t top = 31 - static_cast<std::uint32_t>(std::countl_zero(used_top_));
  const std::uint32_t leaf =
      31 -
      static_cast<std::uint32_t>(std::countl_zero(static_cast<std::uint32_t>(used_leaf_[top])));
  return bin_floor(top * kLeafBins + leaf);
}

std::string AllocatorError::display() const {
  switch (kind_) {
    case Kind::kZeroUnit:
      return "unit size must be greater than zero";
    case Kind::kCapacityOverflow:
      return fmt::format("capacity {} bytes with unit {} overflows u32 backing allocator", bytes_,
                         unit_);
    case Kind::kRequestOverflow:
      return fmt::format("request {} bytes with unit {} overflows u32 backing allocator", bytes_,
                         unit_);
  }
  return {};
}

std::expected<ScaledOffsetAllocator, AllocatorError> ScaledOffsetAllocator::create(
    std::uint64_t capacity_bytes, std::uint64_t unit_size, std::uint32_t max_allocations) {
  if (unit_size == 0) return std::unexpected(AllocatorError::zero_unit());
  const std::uint64_t units = capacity_bytes / unit_size + (capacity_bytes % unit_size != 0);
  if (units > 0xFFFFFFFFull) {
    return std::unexpected(AllocatorError::capacity_overflow(capacity_bytes, unit_size));
  }
  const auto count = static_cast<std::uint32_t>(units);
  return ScaledOffsetAllocator(OffsetAllocator(count, max_allocations), unit_size, count);
}

std::expected<std::uint32_t, AllocatorError> ScaledOffsetAllocator::units_for(
    std::uint64_t bytes) const {
  const std::uint64_t units = bytes / unit_size_ + (bytes % unit_size_ != 0);
  if (units > 0xFFFFFFFFull) {
    return std::unexpected(AllocatorError::request_overflow(bytes, unit_size_));
  }
  return static_cast<std::uint32_t>(units);
}

}  // namespace kvharbor_core
