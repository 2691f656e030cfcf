// The test hooks of the simulated CUDA libraries (sim/cuda/sim_hooks.h), reached
// through the same libraries the engine loaded from the loader's path.
#pragma once

#include <cstdint>
#include <string>

namespace kvharbor_test {

struct SimCuda {
  std::uint64_t (*htod_copies)();
  std::uint64_t (*dtoh_copies)();
  std::uint64_t (*copied_bytes)();
  std::int64_t (*live_streams)();
  std::int64_t (*live_events)();
  std::int64_t (*primary_context_retains)(int device);
  int (*set_faults)(const char* spec);
  std::int64_t (*live_host_allocations)();
  std::int64_t (*live_host_registrations)();
};

// Loads the hooks once; aborts the test process when the stand-ins are not
// on the loader's path (a test set-up error).
const SimCuda& sim_cuda();

// Sets the simulated fault rules for its lifetime, then clears them.
class ScopedSimFaults {
 public:
  explicit ScopedSimFaults(const std::string& spec);
  ~ScopedSimFaults();
  ScopedSimFaults(const ScopedSimFaults&) = delete;
  ScopedSimFaults& operator=(const ScopedSimFaults&) = delete;
};

}  // namespace kvharbor_test
