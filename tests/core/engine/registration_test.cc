/*
 * Checks KVCacheRegistration::create from both sides. One test compares the exact error text for
 * layouts that must be refused, the other compares the derived fields of layouts that fit. Both go
 * through make(), which spreads a Layout over create()'s arguments. The expected texts also pin
 * the order of the checks, so moving a check inside create() can fail a row here.
 */
#include "core/engine/registration.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

constexpr std::uint64_t kMax = ~0ull;

// The table rows fill these fields by position and all six have the same type, so a swapped pair
// still compiles. Keep the order in step with make() and the rows.
struct Layout {
  std::uint64_t data_ptr, size_bytes, num_blocks, bytes_per_block, kv_stride_bytes, segments;
};

std::expected<KVCacheRegistration, std::string> make(const Layout& l) {
  return KVCacheRegistration::create(l.data_ptr, l.size_bytes, l.num_blocks, l.bytes_per_block,
                                     l.kv_stride_bytes, l.segments);
}

TEST(KVCacheRegistration, RefusesBadLayoutsWithTheFirstFailingCheck) {
  struct Case {
    Layout layout;
    std::string_view error;
  };
  // The needed size is (num_blocks - 1) * bytes_per_block + (segments - 1) * kv_stride_bytes +
  // bytes_per_block. The last row needs 2 * 100 + 300 + 100 = 600 and offers 599. With two blocks
  // of 2^63 bytes the last block starts at 2^63, which fits, but its end is 2^64, hence the
  // separate end overflow text.
  const Case cases[] = {
      {{0, 0, 1, 1, 0, 1}, "data_ptr must not be null"},  // first check first
      {{1, 0, 1, 1, 0, 1}, "size_bytes must be > 0"},
      {{1, 10, 0, 1, 0, 1}, "bytes_per_block, num_blocks, and segments must be non-zero"},
      {{1, 10, 1, 0, 0, 1}, "bytes_per_block, num_blocks, and segments must be non-zero"},
      {{1, 10, 1, 1, 0, 0}, "bytes_per_block, num_blocks, and segments must be non-zero"},
      {{1, 600, 3, 100, 0, 2}, "kv_stride_bytes must be > 0 when segments > 1"},
      {{1, 10, 1, 1ull << 63, 1, 2}, "block_size_bytes overflow"},
      {{1, 10, 1ull << 62, 8, 0, 1}, "memory layout overflow"},  // block product
      {{1, 10, 1, 8, kMax, 3}, "memory layout overflow"},        // stride product
      {{1, 10, 2, 8, kMax, 2}, "memory layout overflow"},        // their sum
      {{1, 10, 2, 1ull << 63, 0, 1}, "memory layout end overflow"},
      {{1, 10, 1, kMax, 0, 1},
       "registered memory too small: need 18446744073709551615 bytes, got 10"},
      {{1, 599, 3, 100, 300, 2}, "registered memory too small: need 600 bytes, got 599"},
  };
  for (const Case& c : cases) {
    const auto result = make(c.layout);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(KVCacheRegistration, AcceptsLayoutsThatFitAndDerivesTheBlockSizes) {
  // end = 2 * 100 + 300 + 100
  const auto kv_first = make({0x1000, 600, 3, 100, 300, 2});
  ASSERT_TRUE(kv_first.has_value()) << kv_first.error();
  EXPECT_EQ(*kv_first, (KVCacheRegistration{.data_ptr = 0x1000,
                                            .size_bytes = 600,
                                            .num_blocks = 3,
                                            .bytes_per_block = 100,
                                            .block_size_bytes = 200,
                                            .kv_stride_bytes = 300,
                                            .segments = 2,
                                            .host_segment_size = 100,
                                            .host_footprint = 200}));

  // With one segment the K/V stride plays no part.
  const auto blocks_first = make({0x1000, 300, 3, 100, 0, 1});
  ASSERT_TRUE(blocks_first.has_value());
  EXPECT_EQ(blocks_first->block_size_bytes, 100u);
  // The stride is multiplied by segments - 1, here 0, so even kMax cannot overflow and the end
  // stays at 300.
  EXPECT_TRUE(make({0x1000, 300, 3, 100, kMax, 1}).has_value());
}

}  // namespace
}  // namespace kvharbor_core
