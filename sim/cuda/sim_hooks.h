// What the simulated CUDA libraries offer tests besides the CUDA entry
// points: counters of what the simulated driver saw, a trace of the flags,
// attributes and sizes the engine passed, a gate that holds the streams'
// work, and fault injection that can be changed while a test runs. Tests
// reach these through dlsym on the libraries the engine itself loaded
// ("libcuda.so", "libcudart.so").
//
// Thread-safety: every hook may be called from any thread at any time.
#pragma once

#include <cstddef>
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

// Holds the work of every stream: from now on at most `operations` more
// operations (copies) run, in queue order per stream; the rest wait until
// the next call. A negative count runs everything (the default).
void kvharbor_sim_hold_streams(std::int64_t operations);

// Replaces the fault rules (the syntax of KVHARBOR_SIM_CUDA_FAIL); null or
// "" clears them. Call counts of `name@N` rules start again from here.
// Returns 0, or -1 (rules unchanged) for a spec that does not parse.
int kvharbor_sim_set_faults(const char* spec);

// Whether a call of entry point `name` fails now; if so stores the code to
// return in *code (`default_code` unless the rule names one). Used by the
// simulated runtime, which shares the driver's rules.
int kvharbor_sim_should_fail(const char* name, int default_code, int* code);

// Devices the simulated driver offers (KVHARBOR_SIM_GPUS as last read).
int kvharbor_sim_gpu_count(void);

// Reads KVHARBOR_SIM_GPUS and KVHARBOR_SIM_CUDA_FAIL again, as cuInit does
// (a variable whose text has not changed leaves its setting as it is). The
// simulated runtime calls it on each allocation and registration.
void kvharbor_sim_reload_settings(void);

// The call trace of this process: one entry per call that passes flags, an
// attribute or a size and is not failed by a fault rule, numbered from 0,
// of the forms
//   "cuInit flags=0"
//   "cuDeviceGetAttribute attribute=115 device=0"
//   "cuStreamCreate flags=1"
//   "cuEventCreate flags=2"
//   "cudaHostAlloc bytes=1048576 flags=4"
//   "cudaHostRegister bytes=2097152 flags=0"
// written before the call's arguments are checked. The last 4096 entries
// are kept.
//
// kvharbor_sim_trace_count: entries appended so far. kvharbor_sim_trace_read:
// the kept entries numbered `from` and later, each followed by a line feed,
// copied into `buffer` (at most capacity - 1 bytes and a terminating NUL);
// returns the length of the whole text, so a first call with capacity 0
// sizes the buffer. kvharbor_sim_trace_append: used by the simulated
// runtime to add its entries.
std::uint64_t kvharbor_sim_trace_count(void);
std::size_t kvharbor_sim_trace_read(std::uint64_t from, char* buffer, std::size_t capacity);
void kvharbor_sim_trace_append(const char* entry);

// libcudart.so

// Host allocations (cudaHostAlloc) and registrations (cudaHostRegister) not
// yet freed or unregistered.
std::int64_t kvharbor_sim_live_host_allocations(void);
std::int64_t kvharbor_sim_live_host_registrations(void);

}  // extern "C"
