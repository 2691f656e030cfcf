/*
 * Builds one process-wide set of metric instruments from a constant descriptor table and passes
 * their recordings to a test log when one exists. The first core_metrics call runs build, which
 * gives each instrument a pointer to its table row. Each recording call then hands that row and a
 * value to dispatch, which drops them unless RecordingLogForTesting::enable has published a log. A
 * test must therefore enable the log before the recordings it wants to see.
 */
#include "core/base/metrics.h"

#include <array>
#include <atomic>
#include <limits>
#include <utility>

namespace kvharbor_core::metrics {
namespace {

// Upper bounds in seconds, from 1 ms to 5 s, shared by the save and load latency histograms.
// Descriptors hold only a span over them, so the array needs static storage.
constexpr std::array<double, 13> kDurationBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.2,
                                                     0.3,   0.4,   0.5,  1,     2,    5};

// Evenly spaced upper bounds in bytes per second, shared by the SSD write and prefetch throughput
// histograms. Counting k from 1 keeps 0 out of the bounds: k = 1 puts 1e9 at index 0, and k = 40
// puts 4e10 at index 39.
constexpr std::array<double, 40> kThroughputBuckets = [] {
  std::array<double, 40> buckets{};
  for (std::size_t k = 1; k <= buckets.size(); ++k) buckets[k - 1] = static_cast<double>(k) * 1e9;
  return buckets;
}();

using K = InstrumentKind;

// Row order is a contract with build and CoreMetrics: row 0 becomes pool_capacity_bytes, row 1
// pool_used_bytes, and so on. A new instrument needs its row, its member and its builder call at
// the same position and of the same kind. Instruments point into this table, so it must live as
// long as they do.
constexpr InstrumentDescriptor kDescriptors[] = {
    {"kvharbor_pool_capacity_bytes",
     K::kUpDownCounterI64,
     "bytes",
     "Total pinned pool capacity in bytes",
     {}},
    {"kvharbor_pool_used_bytes",
     K::kUpDownCounterI64,
     "bytes",
     "Current pinned pool usage in bytes",
     {}},
    {"kvharbor_pool_alloc_failures",
     K::kCounterU64,
     "",
     "Pinned pool allocation failures after eviction retries",
     {}},
    {"kvharbor_inflight_bytes",
     K::kUpDownCounterI64,
     "bytes",
     "Current bytes in inflight blocks (memory allocated but not yet sealed)",
     {}},
    {"kvharbor_inflight_gc_cleaned",
     K::kCounterU64,
     "",
     "Stale inflight blocks cleaned by background GC",
     {}},
    {"kvharbor_cache_resident_bytes",
     K::kUpDownCounterI64,
     "bytes",
     "Current sealed block bytes resident in cache (sum of footprints)",
     {}},
    {"kvharbor_cache_block_hits",
     K::kCounterU64,
     "",
     "Complete blocks found in cache (cache hit)",
     {}},
    {"kvharbor_cache_block_misses",
     K::kCounterU64,
     "",
     "Complete blocks not found in cache (cache miss)",
     {}},
    {"kvharbor_cache_block_insertions", K::kCounterU64, "", "New blocks inserted into cache", {}},
    {"kvharbor_cache_block_admission_rejections",
     K::kCounterU64,
     "",
     "Blocks rejected by cache admission policy",
     {}},
    {"kvharbor_cache_block_evictions",
     K::kCounterU64,
     "",
     "Blocks evicted from cache due to memory pressure",
     {}},
    {"kvharbor_cache_block_evictions_still_referenced",
     K::kCounterU64,
     "",
     "Evicted cache blocks that still had external references (eviction did not immediately "
     "reclaim memory)",
     {}},
    {"kvharbor_cache_eviction_reclaimed_bytes",
     K::kCounterU64,
     "bytes",
     "Estimated bytes actually reclaimed in pinned allocator after cache eviction",
     {}},
    {"kvharbor_pinned_for_load_unique_bytes",
     K::kUpDownCounterI64,
     "bytes",
     "Current bytes referenced by pinned_for_load (unique blocks; sum of footprints)",
     {}},
    {"kvharbor_save_bytes",
     K::kCounterU64,
     "bytes",
     "Total bytes saved from GPU to CPU storage",
     {}},
    {"kvharbor_save_duration", K::kHistogramF64, "s", "Save operation latency in seconds",
     kDurationBuckets},
    {"kvharbor_load_bytes",
     K::kCounterU64,
     "bytes",
     "Total bytes loaded from CPU storage to GPU",
     {}},
    {"kvharbor_load_duration", K::kHistogramF64, "s", "Load operation latency in seconds",
     kDurationBuckets},
    {"kvharbor_load_failures",
     K::kCounterU64,
     "",
     "Load operation failures (e.g., transfer errors)",
     {}},
    {"kvharbor_ssd_write_bytes", K::kCounterU64, "bytes", "Bytes written to SSD cache", {}},
    {"kvharbor_ssd_write_throughput", K::kHistogramF64, "bytes/s",
     "SSD write throughput per block in bytes/s", kThroughputBuckets},
    {"kvharbor_ssd_write_queue_pending",
     K::kUpDownCounterI64,
     "",
     "Current pending blocks in SSD write queue",
     {}},
    {"kvharbor_ssd_write_queue_full",
     K::kCounterU64,
     "",
     "Write requests dropped due to full queue",
     {}},
    {"kvharbor_ssd_write_inflight",
     K::kUpDownCounterI64,
     "",
     "Current in-flight SSD write operations",
     {}},
    {"kvharbor_ssd_prefetch_bytes", K::kCounterU64, "bytes", "Bytes prefetched from SSD cache", {}},
    {"kvharbor_ssd_prefetch_success",
     K::kCounterU64,
     "",
     "Blocks successfully prefetched from SSD cache",
     {}},
    {"kvharbor_ssd_prefetch_failures",
     K::kCounterU64,
     "",
     "SSD prefetch failures (short read, rebuild error, stale)",
     {}},
    {"kvharbor_ssd_prefetch_throughput", K::kHistogramF64, "bytes/s",
     "SSD prefetch throughput per block in bytes/s", kThroughputBuckets},
    {"kvharbor_ssd_prefetch_inflight",
     K::kUpDownCounterI64,
     "",
     "Current in-flight SSD prefetch operations",
     {}},
    {"kvharbor_ssd_prefetch_queue_full",
     K::kCounterU64,
     "",
     "Prefetch requests dropped due to full queue",
     {}},
    {"kvharbor_ssd_prefetch_backpressure_blocks",
     K::kCounterU64,
     "",
     "Blocks treated as missing due to max prefetch backpressure",
     {}},
};
// Checks the row count only: two swapped rows of the same kind would still compile and record
// under each other's names.
static_assert(std::size(kDescriptors) == 31);

// Set once by RecordingLogForTesting::enable and never cleared; acquire
// pairs with the release there so a recorder that sees the log sees it built.
std::atomic<RecordingLogForTesting*> g_recording_log{nullptr};

// Where a recording goes: the default provider drops it; a test may watch.
void dispatch(const InstrumentDescriptor& descriptor,
              std::variant<std::uint64_t, std::int64_t, double> value) {
  if (RecordingLogForTesting* log = g_recording_log.load(std::memory_order_acquire)) {
    // The name is a view into the static table, so a Recording stays valid after this call. The
    // variant keeps the type the instrument recorded with.
    log->append(Recording{descriptor.name, value});
  }
}

CoreMetrics build(const Meter& meter) {
  // The three lambdas share this index by reference, so whichever is called takes the next row:
  // the third call, counter(), gets row 2, the allocation failures. The meter member uses no row.
  std::size_t next = 0;
  auto counter = [&] { return meter.u64_counter(kDescriptors[next++]); };
  auto up_down = [&] { return meter.i64_up_down_counter(kDescriptors[next++]); };
  auto histogram = [&] { return meter.f64_histogram(kDescriptors[next++]); };
  // Braced initialisation runs in order, so each builder takes the next row.
  return CoreMetrics{
      meter,       up_down(), up_down(),   counter(), up_down(),   counter(), up_down(),
      counter(),   counter(), counter(),   counter(), counter(),   counter(), counter(),
      up_down(),   counter(), histogram(), counter(), histogram(), counter(), counter(),
      histogram(), up_down(), counter(),   up_down(), counter(),   counter(), counter(),
      histogram(), up_down(), counter(),   counter(),
  };
}

}  // namespace

void Counter::add(std::uint64_t value) const { dispatch(descriptor(), value); }

void UpDownCounter::add(std::int64_t value) const { dispatch(descriptor(), value); }

bool UpDownCounter::add_size(std::uint64_t bytes) const {
  // Compared as unsigned before the cast, because 2^63 would otherwise turn into a negative change
  // and lower the total.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  add(static_cast<std::int64_t>(bytes));
  return true;
}

bool UpDownCounter::subtract_size(std::uint64_t bytes) const {
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  // The cast comes before the minus, since negating the unsigned value would wrap. The lowest
  // result is -(2^63 - 1), which fits, so the negation cannot overflow; 4096 records -4096.
  add(-static_cast<std::int64_t>(bytes));
  return true;
}

void Histogram::record(double value) const { dispatch(descriptor(), value); }

Counter Meter::u64_counter(const InstrumentDescriptor& descriptor) const {
  return Counter(&descriptor);
}

UpDownCounter Meter::i64_up_down_counter(const InstrumentDescriptor& descriptor) const {
  return UpDownCounter(&descriptor);
}

Histogram Meter::f64_histogram(const InstrumentDescriptor& descriptor) const {
  return Histogram(&descriptor);
}

const MeterProvider& global_meter_provider() {
  static const MeterProvider provider;
  return provider;
}

std::span<const InstrumentDescriptor> CoreMetrics::descriptors() { return kDescriptors; }

const CoreMetrics& core_metrics() {
  // Never destroyed: detached worker threads record until the process ends.
  static const CoreMetrics* metrics =
      new CoreMetrics(build(global_meter_provider().meter(kMeterName)));
  return *metrics;
}

// The initialiser runs once, so later calls return the same log with its recordings intact; call
// take to empty it.
RecordingLogForTesting& RecordingLogForTesting::enable() {
  static RecordingLogForTesting* log = [] {
    auto* created = new RecordingLogForTesting();  // lives until the process ends
    // Stored only after construction; from here on, dispatch on any thread may append, even before
    // enable returns.
    g_recording_log.store(created, std::memory_order_release);
    return created;
  }();
  return *log;
}

// Moves the list out and leaves an empty one under a single lock, so a concurrent append lands
// either in this result or in the next one.
std::vector<Recording> RecordingLogForTesting::take() {
  std::lock_guard lock(mu_);
  return std::exchange(recordings_, {});
}

void RecordingLogForTesting::append(const Recording& recording) {
  std::lock_guard lock(mu_);
  recordings_.push_back(recording);
}

}  // namespace kvharbor_core::metrics
