// Pinned memory pools: page-locked host memory reserved once per pool and
// handed out in ranges of whole units by an offset allocator.
//
// A PinnedMemoryPool is one PinnedMemory region with a ScaledOffsetAllocator
// over it. A PinnedAllocation is one range; it is always held through a
// shared_ptr and gives its range back to its pool when the last holder lets
// go. Every allocation holds its pool, so a pool outlives its last range.
// The PinnedAllocator the storage engine uses is either one global pool or
// one pool per NUMA node, each built on a thread bound to its node so that
// its pages lie there.
//
// Building pools fails only fatally (Fatal); allocating returns nothing
// when there is no room.
//
// Thread-safety: internally synchronized. Each pool's mutex guards its
// allocator and is held only around the allocator call; metric updates and
// reference counting happen outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/fatal.h"
#include "core/blocks/allocator.h"
#include "core/platform/numa.h"
#include "core/platform/pinned_mem.h"

namespace kvharbor_core {

class PinnedMemoryPool;

// One range of a pool. Immutable; the range returns to the pool when the
// last shared_ptr to it is dropped.
class PinnedAllocation {
 public:
  PinnedAllocation(const PinnedAllocation&) = delete;
  PinnedAllocation& operator=(const PinnedAllocation&) = delete;
  ~PinnedAllocation();

  std::uint64_t size() const { return size_; }      // granted bytes, never 0
  std::uint64_t offset() const { return offset_; }  // from the region's base
  std::byte* ptr() const { return ptr_; }           // first byte
  const std::shared_ptr<PinnedMemoryPool>& pool() const { return pool_; }

 private:
  friend class PinnedMemoryPool;
  PinnedAllocation(std::uint64_t size, OffsetAllocator::Allocation handle, std::uint64_t offset,
                   std::byte* ptr, std::shared_ptr<PinnedMemoryPool> pool)
      : size_(size), handle_(handle), offset_(offset), ptr_(ptr), pool_(std::move(pool)) {}

  std::uint64_t size_;
  OffsetAllocator::Allocation handle_;
  std::uint64_t offset_;
  std::byte* ptr_;
  std::shared_ptr<PinnedMemoryPool> pool_;
};

class PinnedMemoryPool {
 public:
  // Most live ranges per pool.
  static constexpr std::uint32_t kMaxAllocations = 4'000'000;

  // Reserves `size` bytes (rounded up to whole units, and for huge pages to
  // the huge page size) with units of the hint (or 512) raised so that the
  // unit count fits 32 bits, in multiples of 512. Every failure is fatal.
  static std::expected<std::shared_ptr<PinnedMemoryPool>, Fatal> create(std::uint64_t size,
                                                                        bool use_hugepages,
                                                                        std::uint64_t unit_hint);

  // A range of at least `size` bytes (whole units), or null when no free
  // range is large enough or every allocation slot is taken.
  static std::shared_ptr<const PinnedAllocation> allocate(
      const std::shared_ptr<PinnedMemoryPool>& pool, std::uint64_t size);

  PinnedMemoryPool(const PinnedMemoryPool&) = delete;
  PinnedMemoryPool& operator=(const PinnedMemoryPool&) = delete;
  ~PinnedMemoryPool();

  std::uint64_t capacity() const { return memory_.length(); }
  std::uint64_t unit_size() const;

  // (used bytes, capacity bytes) under the pool's lock.
  std::pair<std::uint64_t, std::uint64_t> usage() const;
  // The largest request sure to fit now, in bytes.
  std::uint64_t largest_free_allocation() const;

 private:
  friend class PinnedAllocation;
  PinnedMemoryPool(ScaledOffsetAllocator allocator, PinnedMemory memory)
      : allocator_(std::move(allocator)), memory_(std::move(memory)) {}
  void release(OffsetAllocator::Allocation handle, std::uint64_t size);

  mutable std::mutex mu_;
  ScaledOffsetAllocator allocator_;  // guarded by mu_
  PinnedMemory memory_;
};

// The storage engine's pinned memory: one global pool, or one per NUMA node.
class PinnedAllocator {
 public:
  explicit PinnedAllocator(std::shared_ptr<PinnedMemoryPool> global) : global_(std::move(global)) {}

  // Splits `total` equally over `nodes` (the remainder unused), building
  // each node's pool on a thread bound to the node; an empty list falls back
  // to one global pool. UNKNOWN nodes are passed over. Failures are fatal.
  // `node_dir` is the sysfs node directory the threads bind by.
  static std::expected<PinnedAllocator, Fatal> new_numa(
      std::uint64_t total, const std::vector<NumaNode>& nodes, bool use_hugepages,
      std::uint64_t unit_hint, const std::string& node_dir = numa::kSysfsNodeDir);

  // A range from the global pool (the node is ignored), or from the node's
  // own pool; never from another node's.
  std::shared_ptr<const PinnedAllocation> allocate(std::uint64_t size, NumaNode node) const;

  // The pool that serves requests for `node`: the global pool whatever the
  // node, or the node's own; null for UNKNOWN or a node without a pool.
  std::shared_ptr<PinnedMemoryPool> pool_for(NumaNode node) const;

  // (used, capacity) summed over the pools.
  std::pair<std::uint64_t, std::uint64_t> usage() const;

  // The global pool's figure, or the smallest over the node pools (0 with
  // none): a request of that size fits any node's pool.
  std::uint64_t largest_free_allocation() const;

  bool is_numa() const { return global_ == nullptr; }
  // The node pools (empty for a global allocator).
  const std::map<NumaNode, std::shared_ptr<PinnedMemoryPool>>& node_pools() const {
    return node_pools_;
  }

 private:
  PinnedAllocator() = default;

  std::shared_ptr<PinnedMemoryPool> global_;  // null in per-node mode
  std::map<NumaNode, std::shared_ptr<PinnedMemoryPool>> node_pools_;
};

}  // namespace kvharbor_core
