// The test hooks of the simulated CUDA libraries (sim/cuda/sim_hooks.h), reached
// through the same libraries the engine loaded from the loader's path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvharbor_test {

struct SimCuda {
  std::uint64_t (*htod_copies)();
  std::uint64_t (*dtoh_copies)();
  std::uint64_t (*copied_bytes)();
  std::int64_t (*live_streams)();
  std::int64_t (*live_events)();
  std::int64_t (*primary_context_retains)(int device);
  void (*hold_streams)(std::int64_t operations);
  int (*set_faults)(const char* spec);
  std::uint64_t (*trace_count)();
  std::size_t (*trace_read)(std::uint64_t from, char* buffer, std::size_t capacity);
  std::int64_t (*live_host_allocations)();
  std::int64_t (*live_host_registrations)();
};

// Loads the hooks once; aborts the test process when the stand-ins are not
// on the loader's path (a test set-up error).
const SimCuda& sim_cuda();

// The simulated driver's trace entries ("cuStreamCreate flags=1") from
// entry number `from` on (kvharbor_sim_trace_count before the calls).
std::vector<std::string> sim_trace_since(std::uint64_t from);
// Those of them that start with `call` followed by a space.
std::vector<std::string> sim_calls_since(std::uint64_t from, const std::string& call);

// Holds the simulated streams' work for its lifetime (at most `operations`
// more run; see kvharbor_sim_hold_streams), then lets everything run.
class ScopedStreamHold {
 public:
  explicit ScopedStreamHold(std::int64_t operations = 0);
  ~ScopedStreamHold();
  ScopedStreamHold(const ScopedStreamHold&) = delete;
  ScopedStreamHold& operator=(const ScopedStreamHold&) = delete;

  // Lets `operations` more operations run from now on.
  void allow(std::int64_t operations);
};

// Sets the simulated fault rules for its lifetime, then clears them.
class ScopedSimFaults {
 public:
  explicit ScopedSimFaults(const std::string& spec);
  ~ScopedSimFaults();
  ScopedSimFaults(const ScopedSimFaults&) = delete;
  ScopedSimFaults& operator=(const ScopedSimFaults&) = delete;
};

}  // namespace kvharbor_test
