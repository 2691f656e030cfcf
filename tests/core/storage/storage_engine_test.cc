/*
 * Exercises the storage engine through its lookup and allocate calls, on small pools whose
 * capacity the tests work out exactly. Lookups hand out blocks that were pinned beforehand and use
 * up a pin for each one. Allocations evict cached blocks, oldest first, when there is no room, but
 * the memory comes back only when nothing else refers to the block. The metric tests set up the
 * cache or the pins, drain the shared log, make a call and compare the change. Tests that check
 * log text run their body in a child process.
 */
#include "core/storage/storage_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/storage_fixture.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::has_record;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::StorageFixture;

constexpr std::uint64_t kKiB = 1024, kMiB = 1 << 20;

// The order matters to callers: blocks are saved in this order, so a lower index means an older
// block when eviction is checked.
std::vector<std::string> hashes(int n, const char* prefix = "h") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// Sums what the log recorded per instrument.
std::map<std::string, std::int64_t> totals(const std::vector<metrics::Recording>& recorded) {
  std::map<std::string, std::int64_t> sums;
  for (const auto& r : recorded) {
    // A missing instrument starts at 0, so the first recording needs no special case, and callers
    // can ask for one that recorded nothing.
    std::visit([&](auto v) { sums[std::string(r.instrument)] += static_cast<std::int64_t>(v); },
               r.value);
  }
  return sums;
}

TEST(StorageLookup, ConsumesOnePinPerHashAndStopsAtTheFirstMissing) {
  StorageFixture fixture(kMiB);
  fixture.save(fixture.batch({"a", "b"}, 4 * kKiB));
  const auto sealed = fixture.sealed();
  ASSERT_EQ(sealed.size(), 2u);
  StorageEngine& engine = fixture.engine();

  // An empty hash list succeeds with no blocks; it is not a missing pin.
  EXPECT_EQ(engine.cache_lookup_many("i0", "ns", {}), std::vector<SealedBlockRef>{});

  engine.place_load_pin_for_testing("i0", {"ns", "a"}, sealed[0]);
  // A second pin on the same key: the failed lookup below uses up one, the next success the other.
  engine.place_load_pin_for_testing("i0", {"ns", "a"}, sealed[0]);
  // Index 1 has no pin: index 0's pin is consumed anyway.
  EXPECT_EQ(engine.cache_lookup_many("i0", "ns", {"a", "b"}).error(),
            "missing pinned KV block at index 1 (namespace=ns, hash_len=1)");
  EXPECT_EQ(engine.cache_lookup_many("i0", "ns", {"a"}), std::vector<SealedBlockRef>{sealed[0]});
  // Both pins of a are gone now, so the same call fails at index 0.
  EXPECT_EQ(engine.cache_lookup_many("i0", "ns", {"a"}).error(),
            "missing pinned KV block at index 0 (namespace=ns, hash_len=1)");
  // Pins are per instance and namespace.
  engine.place_load_pin_for_testing("i0", {"ns", "b"}, sealed[1]);
  // These two failures must leave i0's pin on b in place, which the last lookup proves.
  EXPECT_FALSE(engine.cache_lookup_many("i1", "ns", {"b"}).has_value());
  EXPECT_FALSE(engine.cache_lookup_many("i0", "other", {"b"}).has_value());
  EXPECT_EQ(engine.cache_lookup_many("i0", "ns", {"b"}), std::vector<SealedBlockRef>{sealed[1]});
}

TEST(StorageLookup, UniqueBytesDropOnlyWithTheLastPinOfAnyInstance) {
  StorageFixture fixture(kMiB);
  fixture.save(fixture.batch({"a"}, 8 * kKiB));
  const SealedBlockRef block = fixture.sealed().at(0);
  auto& log = metrics::RecordingLogForTesting::enable();
  log.take();
  StorageEngine& engine = fixture.engine();
  engine.place_load_pin_for_testing("i0", {"ns", "a"}, block);
  engine.place_load_pin_for_testing("i1", {"ns", "a"}, block);
  // Two pins on one block count its 8192 bytes once.
  EXPECT_EQ(totals(log.take())["kvharbor_pinned_for_load_unique_bytes"], 8 * 1024);
  ASSERT_TRUE(engine.cache_lookup_many("i0", "ns", {"a"}).has_value());
  // Instance i1 still pins the block, so the total does not move. The next lookup drops the last
  // pin and takes off all 8192 bytes.
  EXPECT_EQ(totals(log.take())["kvharbor_pinned_for_load_unique_bytes"], 0);
  ASSERT_TRUE(engine.cache_lookup_many("i1", "ns", {"a"}).has_value());
  EXPECT_EQ(totals(log.take())["kvharbor_pinned_for_load_unique_bytes"], -8 * 1024);
}

TEST(StorageAllocate, AnAllocationThatFitsEvictsNothing) {
  StorageFixture fixture(kMiB);
  // Four blocks of 64 KiB leave 768 KiB of the pool free, so a request for 256 KiB needs no
  // eviction.
  fixture.save_each(hashes(4), 64 * kKiB);
  EXPECT_NE(fixture.engine().allocate(256 * kKiB, std::nullopt), nullptr);
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 4u);
}

TEST(StorageAllocate, EvictsTheOldestBlocksToMakeRoom) {
  StorageFixture fixture(kMiB);
  const std::vector<std::string> saved = hashes(128);
  fixture.save_each(saved, 8 * kKiB);  // the pool is full
  // 128 blocks of 8 KiB are exactly 1 MiB, so the next request has to evict.
  EXPECT_EQ(fixture.engine().pinned_allocator().largest_free_allocation(), 0u);
  auto& log = metrics::RecordingLogForTesting::enable();
  log.take();
  // The room of a single block would be enough for these 8 KiB, but eviction works by the take,
  // not block by block.
  const auto allocation = fixture.engine().allocate(8 * kKiB, std::nullopt);
  ASSERT_NE(allocation, nullptr);
  // One take of 64 entries, the oldest, made room; the newest 64 stay.
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 64u);
  // h0 to h63 must be gone and h64 to h127 still cached, which checks the order of eviction as
  // well as the number.
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(fixture.engine().cached_block_for_testing({"ns", saved[i]}) != nullptr, i >= 64)
        << saved[i];
  }
  auto sums = totals(log.take());
  EXPECT_EQ(sums["kvharbor_cache_block_evictions"], 64);
  EXPECT_EQ(sums["kvharbor_cache_eviction_reclaimed_bytes"], 64 * 8 * kKiB);
  // kKiB is unsigned; the cast keeps the negative product signed, at -524288.
  EXPECT_EQ(sums["kvharbor_cache_resident_bytes"], -64 * 8 * static_cast<std::int64_t>(kKiB));
  EXPECT_EQ(sums["kvharbor_cache_block_evictions_still_referenced"], 0);
}

TEST(StorageAllocate, BlocksStillHeldElsewhereCountAsReferencedAndKeepTheirMemory) {
  StorageFixture fixture(kMiB);
  fixture.save_each(hashes(16), 64 * kKiB);
  const auto held = fixture.sealed();  // like a load that still holds its blocks
  auto& log = metrics::RecordingLogForTesting::enable();
  log.take();
  // The pool is full with 16 * 64 KiB. Every block leaves the cache, but the references in held
  // keep the memory allocated, so no room appears and the result is null.
  EXPECT_EQ(fixture.engine().allocate(128 * kKiB, std::nullopt), nullptr);
  auto sums = totals(log.take());
  EXPECT_EQ(sums["kvharbor_cache_block_evictions"], 16);
  EXPECT_EQ(sums["kvharbor_cache_block_evictions_still_referenced"], 16);
  // Reclaimed bytes count memory that came back to the pool, not the size of what was evicted.
  EXPECT_EQ(sums["kvharbor_cache_eviction_reclaimed_bytes"], 0);
  EXPECT_EQ(sums["kvharbor_pool_alloc_failures"], 1);
}

TEST(StorageAllocate, ARequestBeyondThePoolEvictsEverythingInPassesThenFails) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        StorageFixture fixture(kMiB);
        fixture.save_each(hashes(100), 8 * kKiB);
        // Twice the pool's size can never fit, yet the whole cache is emptied for it: with up to
        // 64 blocks to a take, the 100 blocks go in two passes.
        EXPECT_EQ(fixture.engine().allocate(2 * kMiB, std::nullopt), nullptr);
        EXPECT_EQ(fixture.engine().cache_size_for_testing(), 0u);
      },
      {{logging::kFilterEnvVar, "info,kvharbor_core::storage=debug"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  // Only the debug filter given to the child lets this record through. largest_free=1.0 MiB shows
  // that the freed blocks joined up again into one free range.
  EXPECT_TRUE(has_record(records, "DEBUG",
                         "Reclaimed cache blocks toward allocator request: freed_blocks=100 "
                         "freed_bytes=800.0 KiB largest_free=1.0 MiB required=2.0 MiB"));
  EXPECT_TRUE(
      has_record(records, "ERROR",
                 "Pinned memory pool exhausted; cannot satisfy allocation: requested=2.0 MiB "
                 "used=0 B total=1.0 MiB largest_free=1.0 MiB freed_blocks=100 "
                 "freed_bytes=800.0 KiB numa=None"));
}

TEST(StorageAllocate, PerNodePoolsWithoutANodeFailAtOnce) {
  const auto nodes = kvharbor_test::node_dir_with({0, 1});
  const auto result = run_in_child(
      [&] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        // The two nodes split the 2 MiB, so each has a pool of 1 MiB.
        StorageFixture fixture(2 * kMiB, false, {NumaNode(0), NumaNode(1)}, nodes.str());
        fixture.save_each(hashes(16), 64 * kKiB);  // node 0 is full
        EXPECT_EQ(fixture.engine().allocate(64 * kKiB, std::nullopt), nullptr);
        EXPECT_EQ(fixture.engine().cache_size_for_testing(), 16u);  // nothing evicted
        // With the node given, eviction makes room there.
        EXPECT_NE(fixture.engine().allocate(64 * kKiB, NumaNode(0)), nullptr);
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  EXPECT_TRUE(has_record(records, "INFO", "Creating NUMA-aware pinned pools for 2 nodes"));
  // Node 1's pool is still empty, as used=1.0 MiB of 2.0 MiB shows, but a request that names no
  // node finds room in neither pool: largest_free is 0 B and nothing is freed.
  EXPECT_TRUE(has_record(records, "ERROR",
                         "requested=64.0 KiB used=1.0 MiB total=2.0 MiB largest_free=0 B "
                         "freed_blocks=0 freed_bytes=0 B numa=None"));
}

TEST(StorageAllocate, PerNodePoolsMakeRoomOnlyInThePoolThatServesTheRequest) {
  const auto nodes = kvharbor_test::node_dir_with({0, 1});
  StorageFixture fixture(2 * kMiB, false, {NumaNode(0), NumaNode(1)}, nodes.str());
  StorageEngine& engine = fixture.engine();
  const auto& pools = engine.pinned_allocator().node_pools();
  // Node 1 is full: its cached blocks (the oldest of all) are still held
  // by a load, the rest of its pool by someone else. Node 0 is full of
  // evictable blocks.
  const std::vector<std::string> node1_hashes = hashes(4, "n1-");
  for (const std::string& hash : node1_hashes)
    fixture.save(fixture.batch({hash}, 64 * kKiB, 0, 1, 'x', NumaNode(1)));
  // Taken before node 0 is filled, so it holds exactly the four blocks of node 1.
  std::vector<SealedBlockRef> loading = fixture.sealed();
  ASSERT_EQ(loading.size(), node1_hashes.size());
  // 1024 KiB less the four blocks' 256 KiB: these 768 KiB use up the rest of node 1.
  const auto held = engine.pinned_allocator().allocate(kMiB - 4 * 64 * kKiB, NumaNode(1));
  ASSERT_NE(held, nullptr);
  fixture.save_each(hashes(16, "n0-"), 64 * kKiB);
  ASSERT_EQ(engine.cache_size_for_testing(), 20u);
  // There is no space in either pool, so neither request below can be served without eviction.
  ASSERT_EQ(engine.pinned_allocator().largest_free_allocation(), 0u);

  // Room on node 0 is judged on node 0, and made there.
  const auto on_node0 = engine.allocate(64 * kKiB, NumaNode(0));
  ASSERT_NE(on_node0, nullptr);
  EXPECT_EQ(on_node0->pool(), pools.at(NumaNode(0)));
  // Node 0's blocks went (one take of up to 64); node 1's stayed cached.
  EXPECT_EQ(engine.cache_size_for_testing(), node1_hashes.size());
  // These are the oldest blocks in the cache, so eviction by age alone would have dropped them
  // first.
  for (const std::string& hash : node1_hashes)
    EXPECT_NE(engine.cached_block_for_testing({"ns", hash}), nullptr) << hash;

  // Once the load lets go, node 1's own blocks make room there.
  loading.clear();
  // held still occupies its 768 KiB, so the room can only come from the four blocks, which the
  // cache alone refers to now.
  const auto on_node1 = engine.allocate(64 * kKiB, NumaNode(1));
  ASSERT_NE(on_node1, nullptr);
  EXPECT_EQ(on_node1->pool(), pools.at(NumaNode(1)));
  // One take covers all four blocks, though a single one would have made enough room.
  EXPECT_EQ(engine.cache_size_for_testing(), 0u);
}

TEST(StorageEngine, DroppingTheEngineEndsItsInsertWorker) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        {
          StorageFixture fixture(kMiB);
          fixture.save(fixture.batch({"a"}, 4 * kKiB, 0, 2));  // stays inflight
        }
        // The child waits for the thread to be gone before it exits, so that the worker has
        // written the shutdown record the parent looks for. The name has 15 characters, the most
        // Linux keeps for a thread.
        EXPECT_TRUE(kvharbor_test::wait_until_no_thread_named("kvharbor-insert"));
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(has_record(records_of(result.err), "INFO",
                         "Insert worker shutting down, 1 inflight blocks remaining"));
}

}  // namespace
}  // namespace kvharbor_core
