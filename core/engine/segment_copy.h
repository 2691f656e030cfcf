// Where a KV segment lies in a layer's registered GPU region, and batch
// copies of equal-sized segments that join neighbours into one copy.
//
// Segment s of block b starts at b * bytes_per_block + s * kv_stride_bytes
// from the region's base and is bytes_per_block long. A transfer list pairs
// GPU offsets (from the base) with host pointers; consecutive entries that
// are adjacent on both sides are copied as one run, in list order (the
// list is never sorted), so n blocks cost between 1 and n driver calls.
//
// Thread-safety: segment_offset is a pure function. The batch copies only
// queue work on the stream: REQUIRES the stream's context is current on the
// calling thread; the host memory must stay valid (for device-to-host:
// unread) until the caller has fenced the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/engine/registration.h"
#include "core/platform/cuda.h"

namespace kvharbor_core {

struct SegmentTransfer {
  std::uint64_t gpu_offset;  // from the region's base
  std::byte* host;           // source for loads, destination for saves
};

// The byte offset of `segment_index` of `block_index`. Errors, checked in
// this order: "Segment index out of range", "Block offset overflow",
// "Combined offset overflow", "Block {} segment {} exceeds registered memory
// (offset {}, size {}, limit {})".
std::expected<std::uint64_t, std::string> segment_offset(const KVCacheRegistration& registration,
                                                         std::size_t block_index,
                                                         std::size_t segment_index);

// Queues host-to-device copies of the list, `segment_size` bytes per entry,
// into `gpu_base` + offset. Returns the number of copies queued. Errors:
// "batch_copy_segments_to_gpu: total_size overflow", "cuMemcpyHtoDAsync
// failed: {}" (the CUDA error's name); runs queued before the error stay
// queued.
std::expected<std::size_t, std::string> batch_copy_segments_to_gpu(
    std::span<const SegmentTransfer> transfers, std::uint64_t segment_size,
    cuda::DevicePtr gpu_base, const cuda::Stream& stream);

// The same, device-to-host into the host pointers. Errors:
// "batch_copy_segments_from_gpu: total_size overflow", "cuMemcpyDtoHAsync
// failed: {}".
std::expected<std::size_t, std::string> batch_copy_segments_from_gpu(
    std::span<const SegmentTransfer> transfers, std::uint64_t segment_size,
    cuda::DevicePtr gpu_base, const cuda::Stream& stream);

}  // namespace kvharbor_core
