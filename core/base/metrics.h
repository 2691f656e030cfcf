// The engine's metric instruments: one process-wide set (`core_metrics`) of
// the 31 instruments of meter "kvharbor-core", created on first use and
// bound to the module's own meter provider. The module installs no other
// provider and no exporter, and nothing outside the module can reach the
// provider, so every recording is discarded; metrics never influence
// behaviour. Recording takes no lock, allocates nothing and carries no
// attributes.
//
// The instrument layer is the OpenTelemetry kind, cut down to what the
// engine records: unsigned counters, signed up-down counters and
// floating-point histograms with explicit bucket boundaries.
//
// C++ tests watch recordings through RecordingLogForTesting; it is not
// reachable from Python.
//
// Thread-safety: instruments and the set are immutable after creation and
// may record from any thread. Creation runs once (concurrent first calls
// wait for it).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvharbor_core::metrics {

enum class InstrumentKind { kCounterU64, kUpDownCounterI64, kHistogramF64 };

// What an instrument is, as declared on its meter.
struct InstrumentDescriptor {
  std::string_view name;
  InstrumentKind kind;
  std::string_view unit;  // empty when the instrument has none
  std::string_view description;
  std::span<const double> buckets;  // histogram upper boundaries, ascending
};

// What every instrument holds: the declaration it was built from.
class Instrument {
 public:
  explicit Instrument(const InstrumentDescriptor* descriptor) : descriptor_(descriptor) {}
  const InstrumentDescriptor& descriptor() const { return *descriptor_; }

 private:
  const InstrumentDescriptor* descriptor_;
};

class Counter : public Instrument {
 public:
  using Instrument::Instrument;
  void add(std::uint64_t value) const;
};

class UpDownCounter : public Instrument {
 public:
  using Instrument::Instrument;
  void add(std::int64_t value) const;

  // Adds (or subtracts) an unsigned size only when it fits a signed 64-bit
  // value; returns false, recording nothing, for 2^63 or more.
  bool add_size(std::uint64_t bytes) const;
  bool subtract_size(std::uint64_t bytes) const;
};

class Histogram : public Instrument {
 public:
  using Instrument::Instrument;
  void record(double value) const;
};

// A named meter of a provider; builds instruments.
class Meter {
 public:
  explicit Meter(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  // REQUIRES: `descriptor` outlives the instrument and has the kind asked for.
  Counter u64_counter(const InstrumentDescriptor& descriptor) const;
  UpDownCounter i64_up_down_counter(const InstrumentDescriptor& descriptor) const;
  Histogram f64_histogram(const InstrumentDescriptor& descriptor) const;

 private:
  std::string_view name_;
};

// The module's meter provider: the default one, whose instruments discard
// every recording.
class MeterProvider {
 public:
  Meter meter(std::string_view name) const { return Meter(name); }
};

// The process-wide provider. No other can be installed.
const MeterProvider& global_meter_provider();

inline constexpr std::string_view kMeterName = "kvharbor-core";

// The metrics set, in table order.
struct CoreMetrics {
  Meter meter;
  UpDownCounter pool_capacity_bytes;
  UpDownCounter pool_used_bytes;
  Counter pool_alloc_failures;
  UpDownCounter inflight_bytes;
  Counter inflight_gc_cleaned;
  UpDownCounter cache_resident_bytes;
  Counter cache_block_hits;
  Counter cache_block_misses;
  Counter cache_block_insertions;
  Counter cache_block_admission_rejections;
  Counter cache_block_evictions;
  Counter cache_block_evictions_still_referenced;
  Counter cache_eviction_reclaimed_bytes;
  UpDownCounter pinned_for_load_unique_bytes;
  Counter save_bytes;
  Histogram save_duration;
  Counter load_bytes;
  Histogram load_duration;
  Counter load_failures;
  Counter ssd_write_bytes;
  Histogram ssd_write_throughput;
  UpDownCounter ssd_write_queue_pending;
  Counter ssd_write_queue_full;
  UpDownCounter ssd_write_inflight;
  Counter ssd_prefetch_bytes;
  Counter ssd_prefetch_success;
  Counter ssd_prefetch_failures;
  Histogram ssd_prefetch_throughput;
  UpDownCounter ssd_prefetch_inflight;
  Counter ssd_prefetch_queue_full;
  Counter ssd_prefetch_backpressure_blocks;

  // The 31 instruments' descriptors, in table order.
  static std::span<const InstrumentDescriptor> descriptors();
};

// The set, created on the first call.
const CoreMetrics& core_metrics();

// One recording as a test sees it.
struct Recording {
  std::string_view instrument;
  std::variant<std::uint64_t, std::int64_t, double> value;
};

// Test hook: once enabled, every later recording in the process is also
// appended here (under this log's own lock) until taken. Enabling is for
// good: the log lives until the process ends, so recording threads never
// outlive it.
class RecordingLogForTesting {
 public:
  static RecordingLogForTesting& enable();

  // Everything recorded since the last take, in order, and clears it.
  std::vector<Recording> take();

  void append(const Recording& recording);

 private:
  RecordingLogForTesting() = default;
  std::mutex mu_;
  std::vector<Recording> recordings_;  // guarded by mu_
};

}  // namespace kvharbor_core::metrics
