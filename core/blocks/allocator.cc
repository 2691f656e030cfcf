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
// do. A granted range is split: a new node takes the front, and the rest
// keeps the free node, which stays at the head of its bin unless its size
// class changed. A freed range merges into one node that goes to the head
// of its new bin. The offsets handed out depend only on the sequence of
// requests, which keeps the allocator's choices reproducible.
//
// Nodes come from a pool of at most `max_allocations`; an allocation needs
// one free node (for the front of a split), so when every slot is taken the
// allocator refuses requests and reports nothing free. The nodes lie in one
// array of address space reserved up front and backed by the system only
// where nodes have been used; a node is found by its index alone, and the
// hot paths touch nothing but the nodes involved and the bin tables.

#include "core/blocks/allocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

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

void OffsetAllocator::Unmap::operator()(Node* nodes) const { ::munmap(nodes, bytes); }

// Address space for `count` nodes, given pages only as they are first
// written: a limit of millions of slots costs memory only as far as it is
// used. Reserving address space fails only when it runs out.
std::unique_ptr<OffsetAllocator::Node[], OffsetAllocator::Unmap> OffsetAllocator::reserve_nodes(
    std::uint32_t count) {
  const std::size_t bytes = std::size_t{count} * sizeof(Node);
  void* nodes = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (nodes == MAP_FAILED) std::abort();  // out of address space, as out of memory
  return std::unique_ptr<Node[], Unmap>(static_cast<Node*>(nodes), Unmap{bytes});
}

OffsetAllocator::OffsetAllocator(std::uint32_t units, std::uint32_t max_allocations)
    : units_(units),
      // kUsed and kNone are never node indices.
      max_nodes_(std::min(max_allocations, kUsed)),
      // Every range holds at least one unit, so there are never more ranges
      // than units.
      nodes_(reserve_nodes(std::max(1u, std::min(units, max_nodes_)))) {
  bin_heads_.fill(kNone);
  if (units > 0) {
    const std::uint32_t whole = new_node();
    Node& n = node(whole);
    n.offset = 0;
    n.size = units;
    n.neighbor_prev = n.neighbor_next = kNone;
    link_free(whole);
  }
}

inline std::uint32_t OffsetAllocator::new_node() {
  ++live_nodes_;
  if (recycled_ != kNone) {
    const std::uint32_t index = recycled_;
    recycled_ = node(index).bin_next;
    return index;
  }
  return allocated_nodes_++;
}

inline void OffsetAllocator::release_node(std::uint32_t index) {
  --live_nodes_;
  node(index).bin_next = recycled_;
  recycled_ = index;
}

inline void OffsetAllocator::link_free(std::uint32_t index) {
  link_free(index, size_to_bin(node(index).size, /*round_up=*/false));
}

inline void OffsetAllocator::link_free(std::uint32_t index, std::uint32_t bin) {
  Node& n = node(index);
  const std::uint32_t head = bin_heads_[bin];
  if (head == kNone) {
    const std::uint32_t top = bin / kLeafBins, leaf = bin % kLeafBins;
    used_leaf_[top] |= static_cast<std::uint8_t>(1u << leaf);
    used_top_ |= 1u << top;
  } else {
    node(head).bin_prev = index;
  }
  n.bin_prev = kNone;
  n.bin_next = head;
  bin_heads_[bin] = index;
  free_units_ += n.size;
}

inline void OffsetAllocator::unlink_free(std::uint32_t index) {
  const Node& n = node(index);
  if (n.bin_prev == kNone) {
    unlink_head(size_to_bin(n.size, /*round_up=*/false));
    return;
  }
  if (n.bin_next != kNone) node(n.bin_next).bin_prev = n.bin_prev;
  node(n.bin_prev).bin_next = n.bin_next;
  free_units_ -= n.size;
}

inline void OffsetAllocator::unlink_head(std::uint32_t bin) {
  const Node& n = node(bin_heads_[bin]);
  bin_heads_[bin] = n.bin_next;
  if (n.bin_next != kNone) {
    node(n.bin_next).bin_prev = kNone;
  } else {
    const std::uint32_t top = bin / kLeafBins, leaf = bin % kLeafBins;
    used_leaf_[top] &= static_cast<std::uint8_t>(~(1u << leaf));
    if (used_leaf_[top] == 0) used_top_ &= ~(1u << top);
  }
  free_units_ -= n.size;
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

  if (node(index).size == units) {  // an exact fit: the free range becomes the used one
    unlink_head(bin);
    node(index).bin_prev = kUsed;
    return Allocation{node(index).offset, index};
  }
  // The used range is carved from the front; the rest keeps the free node
  // (and its place at the head of its bin while its size class holds).
  const std::uint32_t used = new_node();
  Node& rest = node(index);
  Node& u = node(used);
  u.offset = rest.offset;
  u.size = units;
  u.bin_prev = kUsed;
  u.bin_next = kNone;
  u.neighbor_prev = rest.neighbor_prev;
  u.neighbor_next = index;
  if (rest.neighbor_prev != kNone) node(rest.neighbor_prev).neighbor_next = used;
  rest.neighbor_prev = used;
  const std::uint32_t rest_bin = size_to_bin(rest.size - units, /*round_up=*/false);
  if (rest_bin == bin) {
    rest.offset += units;
    rest.size -= units;
    free_units_ -= units;
  } else {
    unlink_head(bin);
    rest.offset += units;
    rest.size -= units;
    link_free(index, rest_bin);
  }
  return Allocation{u.offset, used};
}

void OffsetAllocator::free(Allocation allocation) {
  const std::uint32_t index = allocation.node;
  Node& freed = node(index);
  const std::uint32_t prev = freed.neighbor_prev, next = freed.neighbor_next;
  const bool merge_prev = prev != kNone && !node(prev).is_used();
  const bool merge_next = next != kNone && !node(next).is_used();
  // The merged range lives on in one node (the lowest one's), which goes to
  // the head of the bin of its new size.
  std::uint32_t keep = index;
  if (merge_prev) {
    unlink_free(prev);
    Node& p = node(prev);
    p.size += freed.size;
    p.neighbor_next = next;
    if (next != kNone) node(next).neighbor_prev = prev;
    release_node(index);
    keep = prev;
  }
  if (merge_next) {
    unlink_free(next);
    Node& k = node(keep);
    const Node& n = node(next);
    k.size += n.size;
    k.neighbor_next = n.neighbor_next;
    if (n.neighbor_next != kNone) node(n.neighbor_next).neighbor_prev = keep;
    release_node(next);
  }
  link_free(keep);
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
