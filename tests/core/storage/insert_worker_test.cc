/*
 * Checks how save batches turn into cached blocks: first the grouping step, build_insert_entries,
 * by itself, then the worker behind the engine. The worker tests push batches through the
 * fixture's save and judge the result from outside, by the cache size, the sealed blocks, the
 * recorded metrics and the log. A block stays inflight until all its slots are filled, then it is
 * sealed and cached. The metrics log is shared state, so a test drains it with take() before the
 * step it measures. Tests that read log text run their body in a child process and parse its
 * stderr.
 */
#include "core/storage/insert_worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/storage/storage_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/storage_fixture.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::has_record;
using kvharbor_test::records_of;
using kvharbor_test::run_in_child;
using kvharbor_test::StorageFixture;
using std::chrono::hours;
using std::chrono::nanoseconds;

constexpr std::uint64_t kKiB = 1024, kMiB = 1 << 20;

// Adds up what was recorded for one instrument, turning each alternative of the value variant into
// a signed integer so that decreases count. With no matching recording the sum is 0, so an
// expected 0 cannot tell silence from amounts that cancel out.
std::int64_t total(const std::vector<metrics::Recording>& recorded, std::string_view name) {
  std::int64_t sum = 0;
  for (const auto& r : recorded) {
    if (r.instrument == name)
      std::visit([&](auto v) { sum += static_cast<std::int64_t>(v); }, r.value);
  }
  return sum;
}

TEST(BuildInsertEntries, GroupsSlotsByHashInLayerOrder) {
  StorageFixture fixture(kMiB);
  RawSaveBatch batch = fixture.batch({"a", "b"}, 1024, /*slot=*/0, /*total_slots=*/3);
  RawSaveBatch second = fixture.batch({"b", "c"}, 2048, /*slot=*/2, 3);
  // The layer is copied, not moved, because the k_base check at the end still reads it from
  // second.
  batch.layers.push_back(second.layers[0]);
  const InsertEntries entries = build_insert_entries(batch);
  // Blocks are counted per layer and hash, not per distinct hash: a and b in the first layer, b
  // and c in the second make 4.
  EXPECT_EQ(entries.total_blocks, 4u);
  EXPECT_EQ(entries.total_bytes, 2 * 1024u + 2 * 2048u);
  // Collecting into a map keyed by hash leaves the order of the entries open, while each vector
  // keeps the order of the slots within one entry. Hash b sits in both layers, so it must show
  // slot 0 before slot 2.
  std::map<std::string, std::vector<std::size_t>> slots;
  for (const InsertEntry& e : entries.entries) {
    EXPECT_EQ(e.key.namespace_, "ns");
    for (const auto& [slot, block] : e.slots) slots[e.key.hash].push_back(slot);
  }
  EXPECT_EQ(slots, (std::map<std::string, std::vector<std::size_t>>{
                       {"a", {0}}, {"b", {0, 2}}, {"c", {2}}}));
  // Contiguous layers place block i at k_base + i * slot_size.
  for (const InsertEntry& e : entries.entries) {
    if (e.key.hash == "c") {
      // Hash c is second in its layer (i = 1), so it lies one 2048-byte block past the base.
      EXPECT_EQ(e.slots[0].second->k_ptr, second.layers[0].k_base + 2048);
    }
  }
}

TEST(BuildInsertEntries, SplitLayersStrideBothHalvesAndHoldBothAllocations) {
  StorageFixture fixture(kMiB);
  auto k = fixture.engine().pinned_allocator().allocate(64 * kKiB, NumaNode());
  auto v = fixture.engine().pinned_allocator().allocate(64 * kKiB, NumaNode());
  RawSaveBatch batch{
      "ns", {RawSaveLayer{{"a", "b"}, 1, 8192, v, k, k->ptr(), v->ptr(), 16384}}, 2, NumaNode(0)};
  const InsertEntries entries = build_insert_entries(batch);
  for (const InsertEntry& e : entries.entries) {
    const std::size_t i = e.key.hash == "a" ? 0 : 1;
    // This is a position in the entry's list, not a slot number: in the test above, c's only slot
    // is 2 and sits at position 0.
    const LayerBlock& block = *e.slots.at(0).second;
    EXPECT_EQ(block.k_ptr, k->ptr() + 16384 * i);
    EXPECT_EQ(block.v_ptr, v->ptr() + 16384 * i);
    EXPECT_EQ(block.allocation, v);  // the layer's second allocation
    EXPECT_EQ(block.v_allocation, k);
  }
}

TEST(InsertWorker, ABatchWithEverySlotSealsAndCachesEveryBlock) {
  StorageFixture fixture(kMiB);
  auto& log = metrics::RecordingLogForTesting::enable();
  // Drops whatever was recorded before, so the sums below come from this save alone.
  log.take();
  RawSaveBatch batch = fixture.batch({"a", "b", "c"}, 4096, 0, 2);
  // The first layer carries slot 0 and this one slot 1 of 2, so the single batch completes three
  // blocks of 2 * 4096 = 8192 bytes.
  batch.layers.push_back(fixture.batch({"a", "b", "c"}, 4096, 1, 2).layers[0]);
  fixture.save(std::move(batch));
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 3u);
  const auto sealed = fixture.sealed();
  ASSERT_EQ(sealed.size(), 3u);
  EXPECT_EQ(sealed[0]->footprint, 8192u);
  EXPECT_EQ(sealed[0]->slot_numa_nodes, (std::vector<NumaNode>{NumaNode(0), NumaNode(0)}));
  // An age of zero makes every inflight block old enough to remove, so the returned count is the
  // number that was still inflight.
  EXPECT_EQ(fixture.gc(nanoseconds(0)), 0u);  // nothing left inflight
  const auto recorded = log.take();
  EXPECT_EQ(total(recorded, "kvharbor_cache_block_insertions"), 3);
  EXPECT_EQ(total(recorded, "kvharbor_cache_resident_bytes"), 3 * 8192);
  EXPECT_EQ(total(recorded, "kvharbor_inflight_bytes"), 0);  // +24 KiB filled, -24 KiB sealed
}

TEST(InsertWorker, HalvesFromTwoBatchesCompleteTheBlocks) {
  StorageFixture fixture(kMiB);
  auto& log = metrics::RecordingLogForTesting::enable();
  log.take();
  fixture.save(fixture.batch({"a", "b"}, 4096, 0, 2));
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 0u);
  EXPECT_EQ(total(log.take(), "kvharbor_inflight_bytes"), 2 * 4096);
  fixture.save(fixture.batch({"a", "b"}, 4096, 1, 2));
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 2u);
  // The take() above emptied the log, so this covers the second save only: it fills another 8192
  // bytes, then sealing takes out the blocks' full 16384. The net -8192 cancels the first save's
  // figure.
  EXPECT_EQ(total(log.take(), "kvharbor_inflight_bytes"), 2 * 4096 - 4 * 4096);
}

TEST(InsertWorker, RepeatedAndOutOfRangeSlotsAreIgnored) {
  StorageFixture fixture(kMiB);
  fixture.save(fixture.batch({"a"}, 4096, 0, 2, 'x'));
  fixture.save(fixture.batch({"a"}, 4096, 0, 2, 'y'));  // slot 0 again: the first stays
  fixture.save(fixture.batch({"a"}, 4096, 2, 2));       // slot 2 of 2: never fills
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 0u);
  // Only slot 1 was still open, so this save completes the block. The fill characters then show
  // which save each slot kept.
  fixture.save(fixture.batch({"a"}, 4096, 1, 2, 'z'));
  const auto sealed = fixture.sealed();
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(static_cast<char>(*sealed[0]->slots[0]->k_ptr), 'x');
  EXPECT_EQ(static_cast<char>(*sealed[0]->slots[1]->k_ptr), 'z');
}

TEST(InsertWorker, CleanUpRemovesOnlyBlocksOlderThanTheAge) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        StorageFixture fixture(kMiB);
        fixture.save(fixture.batch({"a", "b"}, 4096, 0, 3));
        // Blocks saved a moment ago are far younger than an hour, so both stay.
        EXPECT_EQ(fixture.gc(hours(1)), 0u);
        // An Insert and a Gc queued together run in order: the Gc sees its blocks.
        fixture.engine().send_insert_command(fixture.batch({"c"}, 4096, 1, 3));
        // Hashes a and b from the first save plus c make 3, each with one of its three slots
        // filled.
        EXPECT_EQ(fixture.gc(nanoseconds(0)), 3u);
        EXPECT_EQ(fixture.gc(nanoseconds(0)), 0u);
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto records = records_of(result.err);
  // The text gives only the hash's length, so it reads the same for a, b and c. The count of WARN
  // records below shows that each block got its own.
  EXPECT_TRUE(has_record(records, "WARN",
                         "GC: removing stale inflight block: namespace=ns hash_len=1 filled=1 "
                         "total=3 age_secs=0"));
  EXPECT_TRUE(has_record(records, "INFO", "GC cleaned stale inflight blocks: cleaned=3"));
  int warnings = 0;
  for (const auto& r : records) warnings += r.level == "WARN";
  EXPECT_EQ(warnings, 3);
}

TEST(InsertWorker, ASlotCountMismatchLeavesTheInflightBlockAlone) {
  const auto result = run_in_child(
      [] {
        ASSERT_TRUE(logging::init_stderr(logging::kDefaultFilter).has_value());
        StorageFixture fixture(kMiB);
        fixture.save(fixture.batch({"a"}, 4096, 0, 2));
        fixture.save(fixture.batch({"a"}, 4096, 1, 3));  // another slot count: discarded
        // Had the mismatched batch filled slot 1, the two-slot block would be complete and cached
        // here.
        EXPECT_EQ(fixture.engine().cache_size_for_testing(), 0u);
        fixture.save(fixture.batch({"a"}, 4096, 1, 2));
        EXPECT_EQ(fixture.engine().cache_size_for_testing(), 1u);
      },
      {{logging::kFilterEnvVar, std::nullopt}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(has_record(records_of(result.err), "ERROR",
                         "insert worker: slot count mismatch: key namespace=ns expected=2 got=3"));
}

TEST(InsertWorker, AdmissionRejectionsAreCounted) {
  StorageFixture fixture(kMiB, /*admission=*/true);  // a sketch of 16 x 2 counters
  // Saved before the log is drained, so this insertion is left out of the counts at the end.
  fixture.save(fixture.batch({"hot"}, 4096));
  auto& log = metrics::RecordingLogForTesting::enable();
  log.take();
  // Admitted whatever the sketch's keys: counted once, as the front entry
  // "hot" was, "cold" is estimated at 1 at least, and "hot" above 1 only
  // when the two share every counter, and then "cold" as well.
  fixture.save(fixture.batch({"cold"}, 4096));
  fixture.save(fixture.batch({"hot"}, 4096));  // already cached: counted in the sketch only
  fixture.save(fixture.batch({"hot"}, 4096));
  // A key that shares no counter with the others in some row (the sketch's
  // keys are random) is estimated 1 once counted, below the front's 3.
  std::string newcomer;
  // Tries new0, new1 and so on until one has an estimate of 0. The bound turns a failed search
  // into a failed assertion rather than an endless loop.
  for (int i = 0; newcomer.empty() && i < 10000; ++i) {
    const std::string candidate = fmt::format("new{}", i);
    if (fixture.engine().admission_estimate_for_testing({"ns", candidate}) == 0) {
      newcomer = candidate;
    }
  }
  ASSERT_FALSE(newcomer.empty());
  // One count comes from the first save and two from the repeats. Counters shared with another key
  // can push the estimate higher, hence a lower bound.
  ASSERT_GE(fixture.engine().admission_estimate_for_testing({"ns", "hot"}), 3);
  fixture.save(fixture.batch({newcomer}, 4096));  // rejected
  const auto recorded = log.take();
  EXPECT_EQ(total(recorded, "kvharbor_cache_block_insertions"), 1);
  // Two 4 KiB blocks leave the 1 MiB pool nearly empty, so the newcomer is turned away by its
  // estimate and not for want of room.
  EXPECT_EQ(total(recorded, "kvharbor_cache_block_admission_rejections"), 1);
  EXPECT_EQ(fixture.engine().cache_size_for_testing(), 2u);
  EXPECT_EQ(fixture.engine().cached_block_for_testing({"ns", newcomer}), nullptr);
}

}  // namespace
}  // namespace kvharbor_core
