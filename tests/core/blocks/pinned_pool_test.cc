/*
 * Checks the pinned memory pool and the per-node allocator built on it against a simulated CUDA
 * platform. The pool tests follow one range from allocation to its return: sizes are rounded up to
 * units, a range goes back when its last shared holder is dropped, and a live range keeps its pool
 * alive. The allocator tests then split one total over several NUMA nodes and send requests to the
 * pool of the named node. Tests that read log output, or expect a fatal error on another thread,
 * run their body in a child process and inspect its exit code and streams afterwards.
 */
#include "core/blocks/pinned_pool.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/sim_platform.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::has_record;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::ScopedSimFaults;
using kvharbor_test::sim_cuda;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// A failed build is reported here and gives null to the caller. The streamed message is only
// evaluated when the check fails, so error() is not touched on a good pool.
std::shared_ptr<PinnedMemoryPool> pool_of(std::uint64_t size, std::uint64_t hint = 0) {
  auto pool = PinnedMemoryPool::create(size, false, hint);
  EXPECT_TRUE(pool.has_value()) << pool.error().message;
  return pool ? *pool : nullptr;
}

TEST(PinnedMemoryPool, UnitsAreMultiplesOf512) {
  const auto big = pool_of(30 * kGiB);
  EXPECT_EQ(big->unit_size(), 512u);
  EXPECT_EQ(big->usage(), std::make_pair(std::uint64_t{0}, 30 * kGiB));
  // One byte takes a whole unit of 512 and 513 bytes take two, so the pool counts 1536 bytes in
  // use. Usage counts rounded sizes, not the requested ones.
  const auto one = PinnedMemoryPool::allocate(big, 1);
  const auto two = PinnedMemoryPool::allocate(big, 513);
  EXPECT_EQ(one->size(), 512u);
  EXPECT_EQ(two->size(), 1024u);
  // In a fresh pool the second range starts right behind the first, with no header or gap between
  // them.
  EXPECT_EQ(two->ptr(), one->ptr() + 512);
  EXPECT_EQ(big->usage().first, 1536u);

  // The hint is rounded up to a multiple of 512: 1000 becomes 1024. A hint of 0 gives the smallest
  // unit, 512.
  EXPECT_EQ(pool_of(kMiB, 1000)->unit_size(), 1024u);
  EXPECT_EQ(pool_of(kMiB, 0)->unit_size(), 512u);
  // A size that is not whole units is rounded up to them.
  EXPECT_EQ(pool_of(1000, 512)->capacity(), 1024u);
}

TEST(PinnedMemoryPool, RangesGoBackWhenTheirLastHolderLetsGo) {
  auto pool = pool_of(4 * kMiB);
  // Takes the whole pool in one range, so every later request must fail until this range is back.
  auto a = PinnedMemoryPool::allocate(pool, 4 * kMiB);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(PinnedMemoryPool::allocate(pool, 512), nullptr);  // full: no record, no allocation
  // The copy shares ownership of the same range, so resetting `a` alone must not free it.
  auto copy = a;
  a.reset();
  EXPECT_EQ(PinnedMemoryPool::allocate(pool, 512), nullptr);  // still held
  copy.reset();
  // The full 4 MiB is available again as one piece, not merely as a sum of free parts.
  EXPECT_EQ(pool->largest_free_allocation(), 4 * kMiB);

  // A range outlives every other holder of its pool, and still returns.
  const std::int64_t live = sim_cuda().live_host_allocations();
  // The count above was taken while the pool's region existed, so it includes that region.
  auto survivor = PinnedMemoryPool::allocate(pool, kMiB);
  // This drops the test's own reference. The host allocation count must not move, because the
  // surviving range still needs the memory under it.
  pool.reset();
  EXPECT_EQ(sim_cuda().live_host_allocations(), live);
  survivor.reset();  // the range returns, then the pool and its region go
  EXPECT_EQ(sim_cuda().live_host_allocations(), live - 1);
}

TEST(PinnedMemoryPool, ConcurrentAllocationsNeverOverlap) {
  auto pool = pool_of(64 * kMiB);
  std::vector<std::thread> threads;
  // Each thread touches only its own element, and the outer vector is never resized while they
  // run, so no lock is needed.
  std::vector<std::vector<std::shared_ptr<const PinnedAllocation>>> held(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Sizes run from 1 to 16 units: thread 2 in round 3 asks for 1 + 23 % 16 = 8 units, or
        // 4096 bytes. A refused request is simply skipped.
        if (auto a = PinnedMemoryPool::allocate(pool, 512 * (1 + (i * 7 + t) % 16))) {
          // Stamping the whole range with the thread's number makes an overlap with another
          // thread's range visible later.
          std::memset(a->ptr(), t, a->size());
          held[t].push_back(std::move(a));
        }
        // Every third round gives the thread's oldest range back, so freed space is reused while
        // other threads are allocating.
        if (i % 3 == 0 && !held[t].empty()) held[t].erase(held[t].begin());
      }
    });
  }
  // The ranges may only be read once the writers have finished.
  for (auto& th : threads) th.join();
  // Every live range still holds its own thread's bytes: nobody wrote over it.
  for (int t = 0; t < 8; ++t) {
    for (const auto& a : held[t]) {
      // Units are 512 bytes, so a step of 256 looks at two bytes in every unit.
      for (std::uint64_t i = 0; i < a->size(); i += 256) ASSERT_EQ(a->ptr()[i], std::byte(t));
    }
  }
}

TEST(PinnedMemoryPool, BuildFailuresAreFatal) {
  // A size of zero is refused with its own message, before the allocation fault below is set up.
  EXPECT_EQ(PinnedMemoryPool::create(0, false, 0).error().message,
            "Pinned memory pool size must be greater than zero");
  // While this guard lives the simulated cudaHostAlloc fails, which must surface as an error value
  // from create.
  ScopedSimFaults faults("cudaHostAlloc");
  EXPECT_EQ(PinnedMemoryPool::create(kMiB, false, 0).error().message,
            "Failed to allocate pinned memory pool: CudaAllocFailed(cudaErrorMemoryAllocation)");
}

TEST(PinnedMemoryPool, CapacityAndUseAreMetered) {
  auto& log = metrics::RecordingLogForTesting::enable();
  // Throws away whatever was recorded before this test, so the exact list compared below starts
  // empty.
  log.take();
  {
    auto pool = pool_of(kMiB);
    // 1000 bytes are metered as 1024. Locals die in reverse order, so the range's negative entry
    // comes before the pool's.
    auto a = PinnedMemoryPool::allocate(pool, 1000);
  }
  const auto recorded = log.take();
  std::vector<std::pair<std::string, std::int64_t>> seen;
  // std::get throws if an instrument recorded another type, so this also pins the values as
  // signed, which the negative deltas need.
  for (const auto& r : recorded) seen.emplace_back(r.instrument, std::get<std::int64_t>(r.value));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"kvharbor_pool_capacity_bytes", 1 << 20},
                      {"kvharbor_pool_used_bytes", 1024},
                      {"kvharbor_pool_used_bytes", -1024},
                      {"kvharbor_pool_capacity_bytes", -(1 << 20)}}));
}

TEST(PinnedAllocator, OnePoolPerNodeBuiltOnItsNode) {
  // A made-up node directory keeps the result independent of the host's real topology.
  const auto nodes = kvharbor_test::node_dir_with({0, 1});
  auto allocator =
      PinnedAllocator::new_numa(30 * kGiB, {NumaNode(0), NumaNode(1)}, false, 0, nodes.str());
  ASSERT_TRUE(allocator.has_value()) << allocator.error().message;
  ASSERT_TRUE(allocator->is_numa());
  EXPECT_EQ(allocator->node_pools().size(), 2u);
  // The total is split evenly, 15 GiB for each of two nodes, and usage() adds the pools up again.
  EXPECT_EQ(allocator->usage(), std::make_pair(std::uint64_t{0}, 30 * kGiB));
  EXPECT_EQ(allocator->node_pools().at(NumaNode(1))->capacity(), 15 * kGiB);

  EXPECT_NE(allocator->allocate(kMiB, NumaNode(1)), nullptr);
  EXPECT_EQ(allocator->allocate(kMiB, NumaNode(2)), nullptr);  // no pool there: silently none
}

TEST(PinnedAllocator, LargestFreeIsTheSmallestOverTheNodes) {
  const auto nodes = kvharbor_test::node_dir_with({0, 1});
  auto allocator =
      PinnedAllocator::new_numa(8 * kMiB, {NumaNode(0), NumaNode(1)}, false, 0, nodes.str());
  ASSERT_TRUE(allocator.has_value());
  EXPECT_EQ(allocator->largest_free_allocation(), 4 * kMiB);
  // Each node owns 4 MiB of the 8, so this fills node 0 completely.
  auto fill = allocator->allocate(4 * kMiB, NumaNode(0));
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(allocator->largest_free_allocation(), 0u);  // node 0 is full, node 1 empty
  EXPECT_EQ(allocator->usage().first, 4 * kMiB);
}

TEST(PinnedAllocator, LogsWhatItBuildsAndRefusesUnknownNodes) {
  const auto nodes = kvharbor_test::node_dir_with({0, 1});
  // Logging is set up inside the child, so its stderr holds just this scenario's output and can be
  // parsed as records.
  const auto result = run_in_child(
      [&] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        // The unknown node still counts when the total is divided: 2 GiB over three nodes is 682.7
        // MiB each. It gets no pool, so the request for it below returns null.
        auto allocator = PinnedAllocator::new_numa(
            2 * kGiB, {NumaNode(0), NumaNode::unknown(), NumaNode(1)}, false, 0, nodes.str());
        ASSERT_TRUE(allocator.has_value());
        EXPECT_EQ(allocator->allocate(kMiB, NumaNode::unknown()), nullptr);
        // Without nodes the allocator falls back to a single pool that serves requests for
        // whatever node is named.
        auto global = PinnedAllocator::new_numa(kMiB, {}, false, 0, nodes.str());
        ASSERT_TRUE(global.has_value());
        EXPECT_FALSE(global->is_numa());
        EXPECT_NE(global->allocate(512, NumaNode::unknown()), nullptr);  // the node is ignored
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  EXPECT_TRUE(has_record(records, "INFO",
                         "Creating NUMA-aware pools: total=2.0 GiB, nodes=3, per_node=682.7 MiB"));
  // A share of 715827882 bytes is 1398101.3 units of 512, rounded up to 1398102.
  EXPECT_TRUE(has_record(records, "INFO",
                         "Pinned pool: size=682.7 MiB, unit_size=512 B, max_units=1398102"));
  EXPECT_TRUE(has_record(records, "INFO", "Created pinned pool on NUMA0: capacity=682.7 MiB"));
  EXPECT_TRUE(has_record(records, "INFO", "Created pinned pool on NUMA1: capacity=682.7 MiB"));
  EXPECT_TRUE(has_record(records, "ERROR", "UNEXPECTED: allocate called with UNKNOWN NUMA node"));
  EXPECT_TRUE(has_record(records, "WARN",
                         "NUMA allocator requested but no nodes provided, falling back to global "
                         "allocator"));
}

TEST(PinnedAllocator, ANodePoolThatCannotBeBuiltIsFatal) {
  const auto nodes = kvharbor_test::node_dir_with({0});
  // One byte over two nodes is a share of 0 in integer division, which the pool refuses.
  const auto result = run_in_child([&] {
    // A share of 0 bytes fails inside the node's thread, which reports it.
    auto allocator =
        PinnedAllocator::new_numa(1, {NumaNode(0), NumaNode(1)}, false, 0, nodes.str());
    ASSERT_FALSE(allocator.has_value());
    std::fprintf(stdout, "%s", allocator.error().message.c_str());
  });
  // The returned error reports only that the node's thread died. The cause is on stderr, written
  // by that thread, so the two streams are checked apart.
  EXPECT_EQ(
      result.out,
      "Failed to create pool on NUMA0: NUMA thread panicked or closed channel. This is a fatal "
      "error during initialization. Please check system resources or disable NUMA affinity.");
  EXPECT_NE(result.err.find("fatal error on thread 'numa0-init': Pinned memory pool size must be "
                            "greater than zero"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace kvharbor_core
