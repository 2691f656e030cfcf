// The simulated CUDA runtime (built as libcudart.so): page-locked host
// memory. Faults, the device count and the call trace are the simulated
// driver's (this library links against it). As the real runtime sets the
// driver up when it is first used, each allocation and registration first
// has the driver read its settings (sim/cuda/config.h); frees and
// unregistrations, which may run on any thread as memory is dropped, do not.
//
// Guesses about hardware:
// - cudaHostAlloc maps anonymous memory with MAP_NORESERVE, so a pool of
//   tens of GiB costs nothing until it is touched, and it is ordinary
//   cached memory whatever the flags. (A real allocation page-locks every
//   page at once and can fail for sizes the host cannot lock; write-combined
//   memory, flags 4, is slow for the CPU to read.)
// - cudaHostRegister records a range the process already owns and locks
//   nothing. (A real registration page-locks the range.)
//
// Thread-safety: every entry point may be called from any thread.
#include <sys/mman.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/cuda_api.h"
#include "sim/cuda/sim_hooks.h"

#define KVH_SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace kvharbor_sim {
namespace {

namespace cu = kvharbor_core::cuda;

enum class Kind { kAllocated, kRegistered };

struct Region {
  std::size_t bytes;
  Kind kind;
};

struct Runtime {
  std::mutex mu;
  std::map<std::uintptr_t, Region> regions;  // guarded by mu; by base address
};

Runtime& state() {
  static Runtime* runtime = new Runtime();  // lives until the process ends
  return *runtime;
}

std::optional<cudaError_t> refuse(const char* name) {
  int code = 0;
  if (kvharbor_sim_should_fail(name, cu::kRtErrorMemoryAllocation, &code)) return code;
  if (kvharbor_sim_gpu_count() == 0) return cu::kRtErrorNoDevice;
  return std::nullopt;
}

// Whether [base, base + bytes) meets a recorded region. REQUIRES: mu held.
bool overlaps(const std::map<std::uintptr_t, Region>& regions, std::uintptr_t base,
              std::size_t bytes) {
  auto next = regions.lower_bound(base);
  if (next != regions.end() && next->first < base + bytes) return true;
  if (next == regions.begin()) return false;
  const auto prev = std::prev(next);
  return prev->first + prev->second.bytes > base;
}

void trace(const char* name, std::size_t bytes, unsigned flags) {
  const std::string entry =
      std::string(name) + " bytes=" + std::to_string(bytes) + " flags=" + std::to_string(flags);
  kvharbor_sim_trace_append(entry.c_str());
}

std::int64_t count(Kind kind) {
  std::lock_guard lock(state().mu);
  std::int64_t n = 0;
  for (const auto& [base, region] : state().regions) n += region.kind == kind ? 1 : 0;
  return n;
}

}  // namespace
}  // namespace kvharbor_sim

using kvharbor_sim::Kind;
using kvharbor_sim::state;
namespace cu = kvharbor_core::cuda;

KVH_SIM_EXPORT cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned flags) {
  kvharbor_sim_reload_settings();
  if (auto refused = kvharbor_sim::refuse("cudaHostAlloc")) return *refused;
  kvharbor_sim::trace("cudaHostAlloc", bytes, flags);
  // Portable (1), mapped (2) and write-combined (4) are the flags there are.
  if (ptr == nullptr || flags > 0x7) return cu::kRtErrorInvalidValue;
  if (bytes == 0) {
    *ptr = nullptr;
    return cu::kRtSuccess;
  }
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return cu::kRtErrorMemoryAllocation;
  std::lock_guard lock(state().mu);
  state().regions[reinterpret_cast<std::uintptr_t>(mapped)] = {bytes, Kind::kAllocated};
  *ptr = mapped;
  return cu::kRtSuccess;
}

KVH_SIM_EXPORT cudaError_t cudaFreeHost(void* ptr) {
  if (auto refused = kvharbor_sim::refuse("cudaFreeHost")) return *refused;
  if (ptr == nullptr) return cu::kRtSuccess;
  std::size_t bytes;
  {
    std::lock_guard lock(state().mu);
    auto it = state().regions.find(reinterpret_cast<std::uintptr_t>(ptr));
    if (it == state().regions.end() || it->second.kind != Kind::kAllocated) {
      return cu::kRtErrorInvalidValue;
    }
    bytes = it->second.bytes;
    state().regions.erase(it);
  }
  munmap(ptr, bytes);
  return cu::kRtSuccess;
}

KVH_SIM_EXPORT cudaError_t cudaHostRegister(void* ptr, std::size_t bytes, unsigned flags) {
  kvharbor_sim_reload_settings();
  if (auto refused = kvharbor_sim::refuse("cudaHostRegister")) return *refused;
  kvharbor_sim::trace("cudaHostRegister", bytes, flags);
  // Portable, mapped, I/O memory and read-only: 1, 2, 4 and 8.
  if (ptr == nullptr || bytes == 0 || flags > 0xF) return cu::kRtErrorInvalidValue;
  const auto base = reinterpret_cast<std::uintptr_t>(ptr);
  std::lock_guard lock(state().mu);
  if (kvharbor_sim::overlaps(state().regions, base, bytes)) {
    return cu::kRtErrorHostMemoryAlreadyRegistered;
  }
  state().regions[base] = {bytes, Kind::kRegistered};
  return cu::kRtSuccess;
}

KVH_SIM_EXPORT cudaError_t cudaHostUnregister(void* ptr) {
  if (auto refused = kvharbor_sim::refuse("cudaHostUnregister")) return *refused;
  std::lock_guard lock(state().mu);
  auto it = state().regions.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == state().regions.end() || it->second.kind != Kind::kRegistered) {
    return cu::kRtErrorHostMemoryNotRegistered;
  }
  state().regions.erase(it);
  return cu::kRtSuccess;
}

KVH_SIM_EXPORT std::int64_t kvharbor_sim_live_host_allocations(void) {
  return kvharbor_sim::count(Kind::kAllocated);
}

KVH_SIM_EXPORT std::int64_t kvharbor_sim_live_host_registrations(void) {
  return kvharbor_sim::count(Kind::kRegistered);
}
