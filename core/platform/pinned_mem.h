// PinnedMemory: one page-locked host region that CUDA can copy from and to
// asynchronously, either a CUDA host allocation (write-combined) or an
// anonymous huge-page mapping registered with CUDA. The region is released
// when its holder drops it; release failures are warnings on standard
// error, bypassing the logger.
//
// Thread-safety: immutable after construction; the bytes are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/cuda.h"

namespace kvharbor_core {

class PinnedMemError {
 public:
  enum class Kind {
    kMmapFailed,          // errno of the mapping
    kCudaAllocFailed,     // cudaHostAlloc's code
    kCudaRegisterFailed,  // cudaHostRegister's code
    kZeroSize,
    kHugePageSizeUnavailable,
  };

  static PinnedMemError mmap_failed(int errnum) { return {Kind::kMmapFailed, errnum}; }
  static PinnedMemError cuda_alloc_failed(cudaError_t code) {
    return {Kind::kCudaAllocFailed, code};
  }
  static PinnedMemError cuda_register_failed(cudaError_t code) {
    return {Kind::kCudaRegisterFailed, code};
  }
  static PinnedMemError zero_size() { return {Kind::kZeroSize, 0}; }
  static PinnedMemError huge_page_size_unavailable() { return {Kind::kHugePageSizeUnavailable, 0}; }

  Kind kind() const { return kind_; }

  // "CudaAllocFailed(cudaErrorMemoryAllocation)", "MmapFailed(Cannot
  // allocate memory (os error 12))", "ZeroSize": what fatal messages show.
  std::string debug() const;

 private:
  PinnedMemError(Kind kind, int code) : kind_(kind), code_(code) {}
  Kind kind_;
  int code_;
};

// The huge page size from a /proc/meminfo text: the first "Hugepagesize:"
// line of exactly three words ending in "kB"; nullopt without one.
std::optional<std::uint64_t> parse_huge_page_size(std::string_view meminfo);

// The system's huge page size, read from /proc/meminfo once per process.
std::optional<std::uint64_t> huge_page_size();

class PinnedMemory {
 public:
  enum class Kind { kHugePages, kCudaHost };

  // `length` bytes of page-locked memory: huge pages (the length rounded up
  // to the huge page size, mapped and registered with CUDA) or a CUDA host
  // allocation with flags 4 (write-combined).
  static std::expected<PinnedMemory, PinnedMemError> allocate_internal(const cuda::Runtime& runtime,
                                                                       std::size_t length,
                                                                       bool huge);

  PinnedMemory(PinnedMemory&& other) noexcept;
  PinnedMemory& operator=(PinnedMemory&&) = delete;
  PinnedMemory(const PinnedMemory&) = delete;
  PinnedMemory& operator=(const PinnedMemory&) = delete;
  ~PinnedMemory();

  std::byte* base() const { return base_; }
  std::size_t length() const { return length_; }
  Kind kind() const { return kind_; }

 private:
  PinnedMemory(const cuda::Runtime* runtime, std::byte* base, std::size_t length, Kind kind)
      : runtime_(runtime), base_(base), length_(length), kind_(kind) {}

  const cuda::Runtime* runtime_;  // loaded for the process; never released
  std::byte* base_;
  std::size_t length_;
  Kind kind_;
};

}  // namespace kvharbor_core
