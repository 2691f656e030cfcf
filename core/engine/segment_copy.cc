/*
 * Computes where a segment lies in a registered region and queues copies of segment lists. Both
 * public copy functions go through batch_copy, which makes one pass over the list, grows each run
 * while neighbours touch on the GPU and host sides, and queues one copy per run.
 */
#include "core/engine/segment_copy.h"

#include <limits>

#include <fmt/format.h>

#include "core/base/format.h"

namespace kvharbor_core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Whether `next` == `prev` + `step` without wrapping round.
bool follows(std::uint64_t prev, std::uint64_t next, std::uint64_t step) {
  // The first test keeps prev + step from wrapping, so an entry near the top of the range is never
  // joined to one near zero.
  return prev <= kMax - step && prev + step == next;
}

enum class Direction { kToGpu, kFromGpu };

std::expected<std::size_t, std::string> batch_copy(std::span<const SegmentTransfer> transfers,
                                                   std::uint64_t segment_size,
                                                   cuda::DevicePtr gpu_base,
                                                   const cuda::Stream& stream,
                                                   Direction direction) {
  const bool to_gpu = direction == Direction::kToGpu;
  std::size_t calls = 0;
  std::size_t start = 0;
  while (start < transfers.size()) {
    const SegmentTransfer& first = transfers[start];
    std::size_t end = start + 1;
    // Each entry is compared with its direct predecessor. With 100-byte segments, GPU offsets 0,
    // 100, 300 and host offsets 0, 100, 200, the first two form a 200-byte run; the third touches
    // only on the host side and starts a second run.
    while (end < transfers.size()) {
      const SegmentTransfer& prev = transfers[end - 1];
      const SegmentTransfer& next = transfers[end];
      if (!follows(prev.gpu_offset, next.gpu_offset, segment_size) ||
          !follows(reinterpret_cast<std::uintptr_t>(prev.host),
                   reinterpret_cast<std::uintptr_t>(next.host), segment_size)) {
        break;
      }
      ++end;
    }
    const std::uint64_t run_length = end - start;
    // Dividing tests for overflow without performing the multiplication. The zero test comes first
    // to avoid dividing by zero.
    if (segment_size != 0 && run_length > kMax / segment_size) {
      return std::unexpected(
          std::string(to_gpu ? "batch_copy_segments_to_gpu: total_size overflow"
                             : "batch_copy_segments_from_gpu: total_size overflow"));
    }
    const std::uint64_t bytes = segment_size * run_length;
    // The region's size is not known here, so the offset is added as given; segment_offset is
    // where an offset is checked against size_bytes.
    const cuda::DevicePtr device = gpu_base + first.gpu_offset;
    auto queued = to_gpu ? stream.copy_to_device(device, first.host, bytes)
                         : stream.copy_from_device(first.host, device, bytes);
    if (!queued) {
      return std::unexpected(fmt::format(
          "{} failed: {}", to_gpu ? "cuMemcpyHtoDAsync" : "cuMemcpyDtoHAsync", queued.error()));
    }
    ++calls;
    start = end;
  }
  // An empty list never enters the loop and returns 0.
  return calls;
}

}  // namespace

std::expected<std::uint64_t, std::string> segment_offset(const KVCacheRegistration& registration,
                                                         std::size_t block_index,
                                                         std::size_t segment_index) {
  // Segments count from zero, so with 2 segments only indexes 0 and 1 pass.
  if (segment_index >= registration.segments) {
    return std::unexpected(std::string("Segment index out of range"));
  }
  std::uint64_t block_offset;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(block_index), registration.bytes_per_block,
                             &block_offset)) {
    return std::unexpected(std::string("Block offset overflow"));
  }
  std::uint64_t segment_shift;
  std::uint64_t offset;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(segment_index),
                             registration.kv_stride_bytes, &segment_shift) ||
      __builtin_add_overflow(block_offset, segment_shift, &offset)) {
    return std::unexpected(std::string("Combined offset overflow"));
  }
  std::uint64_t end;
  // The whole segment must fit, not just its start. With 100-byte blocks, stride 300 and a
  // 600-byte region, block 2 segment 1 spans 500 to 600 and passes; block 3 segment 1 would end at
  // 700 and is refused.
  if (__builtin_add_overflow(offset, registration.bytes_per_block, &end) ||
      end > registration.size_bytes) {
    return std::unexpected(fmt::format(
        "Block {} segment {} exceeds registered memory (offset {}, size {}, limit {})", block_index,
        segment_index, offset, registration.bytes_per_block, registration.size_bytes));
  }
  return offset;
}

std::expected<std::size_t, std::string> batch_copy_segments_to_gpu(
    std::span<const SegmentTransfer> transfers, std::uint64_t segment_size,
    cuda::DevicePtr gpu_base, const cuda::Stream& stream) {
  return batch_copy(transfers, segment_size, gpu_base, stream, Direction::kToGpu);
}

std::expected<std::size_t, std::string> batch_copy_segments_from_gpu(
    std::span<const SegmentTransfer> transfers, std::uint64_t segment_size,
    cuda::DevicePtr gpu_base, const cuda::Stream& stream) {
  return batch_copy(transfers, segment_size, gpu_base, stream, Direction::kFromGpu);
}

}  // namespace kvharbor_core
