/*
 * Reserves page-locked host memory as one region per pool and lends out ranges of it, counted in
 * fixed-size units. Creation settles size and unit first, then builds the region, the allocator
 * over it and the capacity metric. An allocation converts bytes to units under the pool's mutex
 * and leaves as a shared object, whose destructor leads back into release(). The layer above
 * chooses a pool by NUMA node, or sends every request to one global pool, and merges the pools'
 * figures.
 */
#include "core/blocks/pinned_pool.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/base/arith.h"
#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/metrics.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::pinned_pool";
constexpr std::uint64_t kUnitGranule = 512;

// The hint (or 512), raised so that the unit count fits 32 bits, in
// multiples of 512.
std::uint64_t unit_size_for(std::uint64_t size, std::uint64_t unit_hint) {
  const std::uint64_t start = unit_hint != 0 ? unit_hint : kUnitGranule;
  // Ceiling division without a prior addition, so a size near 2^64 cannot wrap. For 4 TiB the
  // quotient is 1024 with a remainder, giving 1025, which the next line raises to 1536 when the
  // hint is smaller. For 1 GiB it is 1, so the hint or the default decides.
  const std::uint64_t for_count = size / 0xFFFFFFFFull + (size % 0xFFFFFFFFull != 0);
  return round_up(std::max(start, for_count), kUnitGranule);
}

}  // namespace

// The body runs before the members are destroyed, so pool_ still keeps the pool alive during
// release(). Dropping pool_ afterwards may destroy the pool itself. size_ is the granted size, so
// the used-bytes metric falls by the amount allocate() added.
PinnedAllocation::~PinnedAllocation() { pool_->release(handle_, size_); }

std::expected<std::shared_ptr<PinnedMemoryPool>, Fatal> PinnedMemoryPool::create(
    std::uint64_t size, bool use_hugepages, std::uint64_t unit_hint) {
  if (size == 0) return std::unexpected(Fatal{"Pinned memory pool size must be greater than zero"});
  auto runtime = cuda::runtime();
  if (!runtime) return std::unexpected(runtime.error());

  std::uint64_t unit;
  std::optional<PinnedMemory> memory;
  if (use_hugepages) {
    KVH_INFO(kTarget, "Allocating pinned memory pool with huge pages");
    auto region = PinnedMemory::allocate_internal(**runtime, size, /*huge=*/true);
    if (!region) {
      return std::unexpected(Fatal{fmt::format(
          "Failed to allocate pinned memory pool with huge pages: {}", region.error().debug())});
    }
    memory.emplace(std::move(*region));
    // The region can be longer than requested, so its real length replaces the size before the
    // unit is derived. The limit on the unit count must hold for the whole region, not just for
    // the request.
    size = memory->length();
    unit = unit_size_for(size, unit_hint);
  } else {
    KVH_INFO(kTarget, "Allocating pinned memory pool with regular pages");
    // The region is sized in whole units, so that no range can reach past
    // its end.
    unit = unit_size_for(size, unit_hint);
    // With no hint, a request of 1000 bytes gets a unit of 512 and a region of 1024.
    size = round_up(size, unit);
    auto region = PinnedMemory::allocate_internal(**runtime, size, /*huge=*/false);
    if (!region) {
      return std::unexpected(
          Fatal{fmt::format("Failed to allocate pinned memory pool: {}", region.error().debug())});
    }
    memory.emplace(std::move(*region));
  }
  // Every range's pointer is this base plus an offset, so a null base ends creation here.
  if (memory->base() == nullptr) return std::unexpected(Fatal{"allocation returned null"});

  KVH_INFO(kTarget, "Pinned pool: size={}, unit_size={}, max_units={}", human_bytes(size),
           human_bytes(unit), size / unit + (size % unit != 0));

  // A huge-page region that is not a whole number of units keeps its last
  // partial unit out of the allocator.
  auto allocator = ScaledOffsetAllocator::create(size / unit * unit, unit, kMaxAllocations);
  if (!allocator) {
    return std::unexpected(
        Fatal{fmt::format("Failed to create memory allocator (size={}, unit={}): {}",
                          human_bytes(size), human_bytes(unit), allocator.error().display())});
  }
  // Comes after the last step that can fail, so a failed creation leaves the metric untouched. A
  // refused update is only logged and the pool is still returned.
  if (!metrics::core_metrics().pool_capacity_bytes.add_size(size)) {
    KVH_ERROR(kTarget,
              "Pinned pool capacity exceeds i64::MAX; skipping capacity metric update: "
              "capacity_bytes={}",
              size);
  }
  // The constructor is private, so std::make_shared could not call it; a plain new inside this
  // member can.
  return std::shared_ptr<PinnedMemoryPool>(
      new PinnedMemoryPool(std::move(*allocator), std::move(*memory)));
}

// Each allocation holds a shared_ptr to its pool, so no range is live when this runs. The region
// is a member and goes after this body, which is why capacity() can still be read.
PinnedMemoryPool::~PinnedMemoryPool() {
  if (!metrics::core_metrics().pool_capacity_bytes.subtract_size(capacity())) {
    KVH_ERROR(kTarget,
              "Pinned pool capacity exceeds i64::MAX; skipping capacity metric cleanup: "
              "capacity_bytes={}",
              capacity());
  }
}

std::uint64_t PinnedMemoryPool::unit_size() const {
  std::lock_guard lock(mu_);
  return allocator_.unit_size();
}

// Takes the pool as a shared_ptr because the new allocation stores a copy of it.
std::shared_ptr<const PinnedAllocation> PinnedMemoryPool::allocate(
    const std::shared_ptr<PinnedMemoryPool>& pool, std::uint64_t size) {
  std::optional<AllocatorError> overflow;
  std::optional<OffsetAllocator::Allocation> handle;
  std::uint64_t granted = 0, offset = 0;
  {
    std::lock_guard lock(pool->mu_);
    auto units = pool->allocator_.units_for(size);
    // A size that cannot be expressed in units is kept as an error and logged after the unlock. A
    // full pool just leaves the handle empty and yields null without a log line, since it is an
    // ordinary outcome.
    if (!units) {
      overflow = units.error();
    } else if ((handle = pool->allocator_.allocator().allocate(*units))) {
      const std::uint64_t unit = pool->allocator_.unit_size();
      // The granted size is read back from the allocator, not taken from the request. With a unit
      // of 512, a grant of 3 units at unit offset 10 becomes 1536 bytes at byte offset 5120.
      granted = std::uint64_t{pool->allocator_.allocator().allocation_size(*handle)} * unit;
      offset = std::uint64_t{handle->offset} * unit;
    }
  }
  if (overflow) {
    KVH_ERROR(kTarget, "Pinned memory allocation error: {} (requested {}): requested_bytes={}",
              overflow->display(), human_bytes(size), size);
    return nullptr;
  }
  if (!handle) return nullptr;
  metrics::core_metrics().pool_used_bytes.add_size(granted);
  return std::shared_ptr<const PinnedAllocation>(
      new PinnedAllocation(granted, *handle, offset, pool->memory_.base() + offset, pool));
}

// The handle alone identifies the range to free; the size serves only the metric.
void PinnedMemoryPool::release(OffsetAllocator::Allocation handle, std::uint64_t size) {
  {
    std::lock_guard lock(mu_);
    allocator_.allocator().free(handle);
  }
  metrics::core_metrics().pool_used_bytes.subtract_size(size);
}

std::pair<std::uint64_t, std::uint64_t> PinnedMemoryPool::usage() const {
  std::lock_guard lock(mu_);
  const std::uint64_t unit = allocator_.unit_size();
  // Counts whole units only, so it can be less than capacity(). A 4 MiB huge-page region with a
  // unit of 1536 has 2730 units, or 4193280 bytes, and its last 1024 bytes are not reported.
  const std::uint64_t capacity = std::uint64_t{allocator_.unit_count()} * unit;
  return {capacity - std::uint64_t{allocator_.allocator().total_free()} * unit, capacity};
}

// The figure can be out of date as soon as the lock is dropped, so a later allocate() of this size
// may still return null.
std::uint64_t PinnedMemoryPool::largest_free_allocation() const {
  std::lock_guard lock(mu_);
  return std::uint64_t{allocator_.allocator().largest_free()} * allocator_.unit_size();
}

std::expected<PinnedAllocator, Fatal> PinnedAllocator::new_numa(std::uint64_t total,
                                                                const std::vector<NumaNode>& nodes,
                                                                bool use_hugepages,
                                                                std::uint64_t unit_hint,
                                                                const std::string& node_dir) {
  if (nodes.empty()) {
    KVH_WARN(kTarget,
             "NUMA allocator requested but no nodes provided, falling back to global allocator");
    auto pool = PinnedMemoryPool::create(total, use_hugepages, unit_hint);
    if (!pool) return std::unexpected(pool.error());
    return PinnedAllocator(std::move(*pool));
  }
  // The divisor counts UNKNOWN entries too, and their shares are not reserved. A total smaller
  // than the node count gives a share of 0, which create() refuses.
  const std::uint64_t share = total / nodes.size();
  KVH_INFO(kTarget, "Creating NUMA-aware pools: total={}, nodes={}, per_node={}",
           human_bytes(total), nodes.size(), human_bytes(share));
  PinnedAllocator allocator;
  for (const NumaNode node : nodes) {
    if (node.is_unknown()) continue;
    auto built = numa::run_on_numa(
        node, [&] { return PinnedMemoryPool::create(share, use_hugepages, unit_hint); }, node_dir);
    if (!built) {
      // Returning here destroys the local allocator and with it the pools already built for
      // earlier nodes.
      return std::unexpected(Fatal{fmt::format(
          "Failed to create pool on NUMA{}: {}. This is a fatal error during initialization. "
          "Please check system resources or disable NUMA affinity.",
          node.value(), built.error())});
    }
    // A fatal error inside the build reaches us as the thread's failure
    // above, so the value here is always a pool.
    KVH_INFO(kTarget, "Created pinned pool on NUMA{}: capacity={}", node.value(),
             human_bytes(share));
    // The outer value is the thread's result, the inner one the pool. A node listed twice keeps
    // only its later pool.
    allocator.node_pools_[node] = std::move(**built);
  }
  return allocator;
}

std::shared_ptr<const PinnedAllocation> PinnedAllocator::allocate(std::uint64_t size,
                                                                  NumaNode node) const {
  if (!global_ && node.is_unknown()) {
    KVH_ERROR(kTarget, "UNEXPECTED: allocate called with UNKNOWN NUMA node");
    return nullptr;
  }
  const std::shared_ptr<PinnedMemoryPool> pool = pool_for(node);
  return pool ? PinnedMemoryPool::allocate(pool, size) : nullptr;
}

std::shared_ptr<PinnedMemoryPool> PinnedAllocator::pool_for(NumaNode node) const {
  if (global_) return global_;
  const auto it = node_pools_.find(node);
  return it == node_pools_.end() ? nullptr : it->second;
}

// Pools are locked one after another, so the sum is not a snapshot of a single moment.
std::pair<std::uint64_t, std::uint64_t> PinnedAllocator::usage() const {
  if (global_) return global_->usage();
  std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
  for (const auto& [node, pool] : node_pools_) {
    const auto [used, capacity] = pool->usage();
    sum.first += used;
    sum.second += capacity;
  }
  return sum;
}

std::uint64_t PinnedAllocator::largest_free_allocation() const {
  if (global_) return global_->largest_free_allocation();
  // Without this check the starting maximum below would be returned when there are no pools.
  if (node_pools_.empty()) return 0;
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [node, pool] : node_pools_) {
    smallest = std::min(smallest, pool->largest_free_allocation());
  }
  return smallest;
}

}  // namespace kvharbor_core
