/*
 * Holds the set of core instruments to a fixed table of names, kinds, units, descriptions and
 * order, then checks the histogram bounds, that one set is shared by all threads, and what a
 * recording leaves behind. Recorded values are read back through RecordingLogForTesting, whose
 * enable() returns the same log on a repeated call. Tests that use it therefore call take() once
 * to discard older entries, record, and call take() again to collect their own.
 */
#include "core/base/metrics.h"

#include <thread>

#include <gtest/gtest.h>

namespace kvharbor_core::metrics {
namespace {

using K = InstrumentKind;

TEST(Metrics, TheSetHoldsTheThirtyOneInstrumentsInOrder) {
  const CoreMetrics& m = core_metrics();
  struct Row {
    // Must stay a reference: the loop below compares its address with the entry in the descriptor
    // table, and a copy would have a different address.
    const InstrumentDescriptor& field;
    std::string_view name;
    K kind;
    std::string_view unit;
    std::string_view description;
  };
  // The rows follow the order of CoreMetrics::descriptors(), because both are walked with one
  // index. A new instrument needs its row at the same position, and both expected counts below
  // have to change with it.
  const Row rows[] = {
      {m.pool_capacity_bytes.descriptor(), "kvharbor_pool_capacity_bytes", K::kUpDownCounterI64,
       "bytes", "Total pinned pool capacity in bytes"},
      {m.pool_used_bytes.descriptor(), "kvharbor_pool_used_bytes", K::kUpDownCounterI64, "bytes",
       "Current pinned pool usage in bytes"},
      {m.pool_alloc_failures.descriptor(), "kvharbor_pool_alloc_failures", K::kCounterU64, "",
       "Pinned pool allocation failures after eviction retries"},
      {m.inflight_bytes.descriptor(), "kvharbor_inflight_bytes", K::kUpDownCounterI64, "bytes",
       "Current bytes in inflight blocks (memory allocated but not yet sealed)"},
      {m.inflight_gc_cleaned.descriptor(), "kvharbor_inflight_gc_cleaned", K::kCounterU64, "",
       "Stale inflight blocks cleaned by background GC"},
      {m.cache_resident_bytes.descriptor(), "kvharbor_cache_resident_bytes", K::kUpDownCounterI64,
       "bytes", "Current sealed block bytes resident in cache (sum of footprints)"},
      {m.cache_block_hits.descriptor(), "kvharbor_cache_block_hits", K::kCounterU64, "",
       "Complete blocks found in cache (cache hit)"},
      {m.cache_block_misses.descriptor(), "kvharbor_cache_block_misses", K::kCounterU64, "",
       "Complete blocks not found in cache (cache miss)"},
      {m.cache_block_insertions.descriptor(), "kvharbor_cache_block_insertions", K::kCounterU64, "",
       "New blocks inserted into cache"},
      {m.cache_block_admission_rejections.descriptor(), "kvharbor_cache_block_admission_rejections",
       K::kCounterU64, "", "Blocks rejected by cache admission policy"},
      {m.cache_block_evictions.descriptor(), "kvharbor_cache_block_evictions", K::kCounterU64, "",
       "Blocks evicted from cache due to memory pressure"},
      {m.cache_block_evictions_still_referenced.descriptor(),
       "kvharbor_cache_block_evictions_still_referenced", K::kCounterU64, "",
       "Evicted cache blocks that still had external references (eviction did not immediately "
       "reclaim memory)"},
      {m.cache_eviction_reclaimed_bytes.descriptor(), "kvharbor_cache_eviction_reclaimed_bytes",
       K::kCounterU64, "bytes",
       "Estimated bytes actually reclaimed in pinned allocator after cache eviction"},
      {m.pinned_for_load_unique_bytes.descriptor(), "kvharbor_pinned_for_load_unique_bytes",
       K::kUpDownCounterI64, "bytes",
       "Current bytes referenced by pinned_for_load (unique blocks; sum of footprints)"},
      {m.save_bytes.descriptor(), "kvharbor_save_bytes", K::kCounterU64, "bytes",
       "Total bytes saved from GPU to CPU storage"},
      {m.save_duration.descriptor(), "kvharbor_save_duration", K::kHistogramF64, "s",
       "Save operation latency in seconds"},
      {m.load_bytes.descriptor(), "kvharbor_load_bytes", K::kCounterU64, "bytes",
       "Total bytes loaded from CPU storage to GPU"},
      {m.load_duration.descriptor(), "kvharbor_load_duration", K::kHistogramF64, "s",
       "Load operation latency in seconds"},
      {m.load_failures.descriptor(), "kvharbor_load_failures", K::kCounterU64, "",
       "Load operation failures (e.g., transfer errors)"},
      {m.ssd_write_bytes.descriptor(), "kvharbor_ssd_write_bytes", K::kCounterU64, "bytes",
       "Bytes written to SSD cache"},
      {m.ssd_write_throughput.descriptor(), "kvharbor_ssd_write_throughput", K::kHistogramF64,
       "bytes/s", "SSD write throughput per block in bytes/s"},
      {m.ssd_write_queue_pending.descriptor(), "kvharbor_ssd_write_queue_pending",
       K::kUpDownCounterI64, "", "Current pending blocks in SSD write queue"},
      {m.ssd_write_queue_full.descriptor(), "kvharbor_ssd_write_queue_full", K::kCounterU64, "",
       "Write requests dropped due to full queue"},
      {m.ssd_write_inflight.descriptor(), "kvharbor_ssd_write_inflight", K::kUpDownCounterI64, "",
       "Current in-flight SSD write operations"},
      {m.ssd_prefetch_bytes.descriptor(), "kvharbor_ssd_prefetch_bytes", K::kCounterU64, "bytes",
       "Bytes prefetched from SSD cache"},
      {m.ssd_prefetch_success.descriptor(), "kvharbor_ssd_prefetch_success", K::kCounterU64, "",
       "Blocks successfully prefetched from SSD cache"},
      {m.ssd_prefetch_failures.descriptor(), "kvharbor_ssd_prefetch_failures", K::kCounterU64, "",
       "SSD prefetch failures (short read, rebuild error, stale)"},
      {m.ssd_prefetch_throughput.descriptor(), "kvharbor_ssd_prefetch_throughput", K::kHistogramF64,
       "bytes/s", "SSD prefetch throughput per block in bytes/s"},
      {m.ssd_prefetch_inflight.descriptor(), "kvharbor_ssd_prefetch_inflight", K::kUpDownCounterI64,
       "", "Current in-flight SSD prefetch operations"},
      {m.ssd_prefetch_queue_full.descriptor(), "kvharbor_ssd_prefetch_queue_full", K::kCounterU64,
       "", "Prefetch requests dropped due to full queue"},
      {m.ssd_prefetch_backpressure_blocks.descriptor(), "kvharbor_ssd_prefetch_backpressure_blocks",
       K::kCounterU64, "", "Blocks treated as missing due to max prefetch backpressure"},
  };
  // These two checks are fatal on purpose: the loop indexes both tables up to the size of rows, so
  // a shorter descriptor table would be read past its end.
  ASSERT_EQ(std::size(rows), 31u);
  ASSERT_EQ(CoreMetrics::descriptors().size(), 31u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    // Comparing addresses and not contents ties each member of the set to its own table entry, so
    // two members built from each other's descriptors would be noticed.
    EXPECT_EQ(&row.field, &CoreMetrics::descriptors()[i]) << row.name;  // table order
    EXPECT_EQ(row.field.name, row.name);
    EXPECT_EQ(row.field.kind, row.kind) << row.name;
    EXPECT_EQ(row.field.unit, row.unit) << row.name;
    EXPECT_EQ(row.field.description, row.description) << row.name;
    // Works in both directions: a counter must have no buckets, and a histogram must have some.
    // For pool_capacity_bytes both sides are true, for save_duration both are false.
    EXPECT_EQ(row.field.buckets.empty(), row.kind != K::kHistogramF64) << row.name;
  }
}

TEST(Metrics, HistogramBuckets) {
  // Bounds are in seconds, the unit of the two duration histograms, and run from 1 ms to 5 s.
  const std::vector<double> duration = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2,
                                        0.3,   0.4,   0.5,  1,     2,    5};
  std::vector<double> throughput;
  // Gives 40 evenly spaced bounds from 1e9 to 4e10 bytes/s. These are whole numbers that a double
  // holds exactly, so comparing them for equality below is sound.
  for (int k = 1; k <= 40; ++k) throughput.push_back(k * 1e9);
  const CoreMetrics& m = core_metrics();
  // Copies the bounds into a vector so that EXPECT_EQ compares length and elements together.
  auto buckets = [](const Histogram& h) {
    return std::vector<double>(h.descriptor().buckets.begin(), h.descriptor().buckets.end());
  };
  EXPECT_EQ(buckets(m.save_duration), duration);
  EXPECT_EQ(buckets(m.load_duration), duration);
  EXPECT_EQ(buckets(m.ssd_write_throughput), throughput);
  EXPECT_EQ(buckets(m.ssd_prefetch_throughput), throughput);
}

TEST(Metrics, CreatedOnceOnTheDefaultProvider) {
  const CoreMetrics* first = nullptr;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector never reallocates while threads write to it.
  // Each thread writes only its own slot, which needs no lock, and the joins below make the writes
  // visible to this thread.
  std::vector<const CoreMetrics*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // If nothing in the process has asked for the set yet, these calls race to create it, and all
    // of them must still get the same object.
    threads.emplace_back([&seen, i] { seen[i] = &core_metrics(); });
  }
  for (auto& t : threads) t.join();
  first = seen[0];
  for (const CoreMetrics* s : seen) EXPECT_EQ(s, first);
  EXPECT_EQ(&core_metrics(), first);
  EXPECT_EQ(core_metrics().meter.name(), "kvharbor-core");
  EXPECT_EQ(global_meter_provider().meter("x").name(), "x");
}

TEST(Metrics, RecordingsAreDiscardedAndVisibleToTheTestLog) {
  const CoreMetrics& m = core_metrics();
  // Before a log is enabled, recording has no visible effect and cannot fail.
  m.load_bytes.add(1);
  // An up-down counter takes negative steps; the instruments of kind kCounterU64 record unsigned
  // values.
  m.inflight_bytes.add(-1);
  m.load_duration.record(0.5);

  RecordingLogForTesting& log = RecordingLogForTesting::enable();
  EXPECT_EQ(&RecordingLogForTesting::enable(), &log);
  // Another test in this process may have enabled the log and left entries in it; without this
  // call the count of 3 below could depend on which tests ran before.
  log.take();
  m.load_bytes.add(4096);
  m.inflight_bytes.add(-10);
  m.load_duration.record(0.25);
  const auto recordings = log.take();
  ASSERT_EQ(recordings.size(), 3u);
  EXPECT_EQ(recordings[0].instrument, "kvharbor_load_bytes");
  // The kind of instrument decides which type the value holds: unsigned for a counter, signed for
  // an up-down counter, double for a histogram. std::get throws on any other type, so these lines
  // check the type as well as the number.
  EXPECT_EQ(std::get<std::uint64_t>(recordings[0].value), 4096u);
  EXPECT_EQ(recordings[1].instrument, "kvharbor_inflight_bytes");
  EXPECT_EQ(std::get<std::int64_t>(recordings[1].value), -10);
  EXPECT_EQ(recordings[2].instrument, "kvharbor_load_duration");
  EXPECT_EQ(std::get<double>(recordings[2].value), 0.25);
  // The previous take() handed over the entries and emptied the log, so nothing is reported twice.
  EXPECT_TRUE(log.take().empty());
}

TEST(Metrics, SizesRecordOnlyWhenTheyFitASignedValue) {
  const CoreMetrics& m = core_metrics();
  RecordingLogForTesting& log = RecordingLogForTesting::enable();
  log.take();
  // The largest size a signed 64-bit instrument can record, 9223372036854775807. Being unsigned,
  // kMax + 1 below does not overflow but becomes 9223372036854775808, the first size that no
  // longer fits.
  constexpr std::uint64_t kMax = INT64_MAX;
  EXPECT_TRUE(m.pool_capacity_bytes.add_size(kMax));
  // Records the negated size; -9223372036854775807 is still within the signed range.
  EXPECT_TRUE(m.pool_capacity_bytes.subtract_size(kMax));
  EXPECT_FALSE(m.pool_capacity_bytes.add_size(kMax + 1));
  EXPECT_FALSE(m.pool_capacity_bytes.subtract_size(UINT64_MAX));
  const auto recordings = log.take();
  // Four calls leave two entries: a refused size returns false and records nothing, neither a
  // wrapped nor a clamped value.
  ASSERT_EQ(recordings.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(recordings[0].value), INT64_MAX);
  EXPECT_EQ(std::get<std::int64_t>(recordings[1].value), -INT64_MAX);
}

}  // namespace
}  // namespace kvharbor_core::metrics
