// The simulated CUDA runtime (built as libcudart.so): page-locked host
// memory. cudaHostAlloc maps anonymous memory with MAP_NORESERVE, so a pool
// of tens of GiB costs nothing until it is touched; cudaHostRegister
// records a range the process already owns. Faults and the device count are
// the simulated driver's (this library links against it).
//
// Thread-safety: every entry point may be called from any thread.
#include <sys/mman.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "core/cuda_api.h"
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
  if (auto refused = kvharbor_sim::refuse("cudaHostAlloc")) return *refused;
  if (ptr == nullptr || flags > 0xF) return cu::kRtErrorInvalidValue;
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
  if (auto refused = kvharbor_sim::refuse("cudaHostRegister")) return *refused;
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
