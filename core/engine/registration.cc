/*
 * Validates a layer's memory layout and builds the KVCacheRegistration from it. The checks run
 * from zero values through arithmetic overflow to the region's size, each relying on the ones
 * before it.
 */
#include "core/engine/registration.h"

#include <fmt/format.h>

namespace kvharbor_core {

std::expected<KVCacheRegistration, std::string> KVCacheRegistration::create(
    std::uint64_t data_ptr, std::uint64_t size_bytes, std::uint64_t num_blocks,
    std::uint64_t bytes_per_block, std::uint64_t kv_stride_bytes, std::uint64_t segments) {
  using std::unexpected;
  if (data_ptr == 0) return unexpected("data_ptr must not be null");
  if (size_bytes == 0) return unexpected("size_bytes must be > 0");
  // Rejecting zeros here also keeps num_blocks - 1 and segments - 1 below from wrapping round.
  if (segments == 0 || num_blocks == 0 || bytes_per_block == 0) {
    return unexpected("bytes_per_block, num_blocks, and segments must be non-zero");
  }
  // With a zero stride, both segments of a block would start at the same address. A single segment
  // never uses the stride, so zero is accepted there.
  if (kv_stride_bytes == 0 && segments >= 2) {
    return unexpected("kv_stride_bytes must be > 0 when segments > 1");
  }
  std::uint64_t block_size;
  if (__builtin_mul_overflow(bytes_per_block, segments, &block_size)) {
    return unexpected("block_size_bytes overflow");
  }
  // Start of the last segment of the last block.
  std::uint64_t last_block, last_segment, last;
  if (__builtin_mul_overflow(bytes_per_block, num_blocks - 1, &last_block) ||
      __builtin_mul_overflow(kv_stride_bytes, segments - 1, &last_segment) ||
      __builtin_add_overflow(last_block, last_segment, &last)) {
    return unexpected("memory layout overflow");
  }
  // With 3 blocks of 100 bytes, stride 300 and 2 segments, the last segment starts at 200 + 300 =
  // 500 and ends at 600. A region of 600 bytes passes; 599 fails.
  std::uint64_t end;
  if (__builtin_add_overflow(last, bytes_per_block, &end)) {
    return unexpected("memory layout end overflow");
  }
  if (size_bytes < end) {
    return unexpected(
        fmt::format("registered memory too small: need {} bytes, got {}", end, size_bytes));
  }
  return KVCacheRegistration{
      .data_ptr = data_ptr,
      .size_bytes = size_bytes,
      .num_blocks = num_blocks,
      .bytes_per_block = bytes_per_block,
      .block_size_bytes = block_size,
      .kv_stride_bytes = kv_stride_bytes,
      .segments = segments,
      .host_segment_size = bytes_per_block,
      .host_footprint = block_size,
  };
}

}  // namespace kvharbor_core
