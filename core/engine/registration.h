// KVCacheRegistration: one layer's KV-cache region in GPU memory as its
// owner registered it, with the layout of its paged blocks and their K and
// V segments. Segment s of block b starts at
// data_ptr + b * bytes_per_block + s * kv_stride_bytes.
//
// Thread-safety: a plain value, copied into every load task.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace kvharbor_core {

struct KVCacheRegistration {
  std::uint64_t data_ptr;           // device address of the region
  std::uint64_t size_bytes;         // length of the region
  std::uint64_t num_blocks;         // paged blocks in the region
  std::uint64_t bytes_per_block;    // block-to-block distance, and one segment's length
  std::uint64_t block_size_bytes;   // bytes_per_block * segments
  std::uint64_t kv_stride_bytes;    // K-to-V distance in the KV-first layout
  std::uint64_t segments;           // 1 blocks-first, 2 KV-first
  std::uint64_t host_segment_size;  // one segment in pinned host memory
  std::uint64_t host_footprint;     // host_segment_size * segments

  // Validates the layout; on failure returns the first failing check's text
  // ("registered memory too small: need 600 bytes, got 599"). The host
  // fields start equal to the GPU ones.
  static std::expected<KVCacheRegistration, std::string> create(
      std::uint64_t data_ptr, std::uint64_t size_bytes, std::uint64_t num_blocks,
      std::uint64_t bytes_per_block, std::uint64_t kv_stride_bytes, std::uint64_t segments);

  friend bool operator==(const KVCacheRegistration&, const KVCacheRegistration&) = default;
};

}  // namespace kvharbor_core
