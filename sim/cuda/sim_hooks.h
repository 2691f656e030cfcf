// What the simulated CUDA libraries offer tests besides the CUDA entry
// points: counters of what the simulated driver saw, and fault injection
// that can be changed while a test runs. Tests reach these through dlsym on
// the libraries the engine itself loaded ("libcuda.so", "libcudart.so").
//
// Thread-safety: every hook may be called from any thread at any time.
#pragma once

#include <cstdint>

extern "C" {

// libcuda.so

// Host-to-device and device-to-host copies queued so far (successful
// cuMemcpyHtoDAsync_v2 / cuMemcpyDtoHAsync_v2 calls), and their bytes.
std::uint64_t kvharbor_sim_htod_copies(void);
std::uint64_t kvharbor_sim_dtoh_copies(void);
std::uint64_t kvharbor_sim_copied_bytes(void);

// Streams and events created and not yet destroyed.
std::int64_t kvharbor_sim_live_streams(void);
std::int64_t kvharbor_sim_live_events(void);

// Retains of device `device`'s primary context not yet released.
std::int64_t kvharbor_sim_primary_context_retains(int device);

// Replaces the fault rules (the syntax of KVHARBOR_SIM_CUDA_FAIL); null or
// "" clears them. Call counts of `name@N` rules start again from here.
// Returns 0, or -1 (rules unchanged) for a spec that does not parse.
int kvharbor_sim_set_faults(const char* spec);

// Whether a call of entry point `name` fails now; if so stores the code to
// return in *code (`default_code` unless the rule names one). Used by the
// simulated runtime, which shares the driver's rules.
int kvharbor_sim_should_fail(const char* name, int default_code, int* code);

// Devices the simulated driver offers (KVHARBOR_SIM_GPUS).
int kvharbor_sim_gpu_count(void);

// libcudart.so

// Host allocations (cudaHostAlloc) and registrations (cudaHostRegister) not
// yet freed or unregistered.
std::int64_t kvharbor_sim_live_host_allocations(void);
std::int64_t kvharbor_sim_live_host_registrations(void);

}  // extern "C"
