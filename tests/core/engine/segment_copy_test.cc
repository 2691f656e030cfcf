/*
 * Tests the arithmetic that places a block's segment in registered memory and the batch copies
 * that merge neighbouring segments into single driver calls. The offset test is a pure table of
 * inputs and results. The copy tests run on a simulated driver whose "GPU" memory is an ordinary
 * host vector, so results can be compared byte by byte. They follow one path: build a transfer
 * list, queue the copies on the stream, fence, then compare. Copy counts are taken as differences
 * of the simulator's counters, which go on counting from test to test.
 */
#include "core/engine/segment_copy.h"

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sim_platform.h"

namespace kvharbor_core {
namespace {

using kvharbor_test::ScopedSimFaults;
using kvharbor_test::sim_cuda;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1 << 30;

// Builds a registration without going through create(), so limits that create() might refuse can
// be tested as well. num_blocks stays zero, yet the table expects valid offsets: segment_offset is
// bounded by size_bytes and not by the block count.
KVCacheRegistration layout(std::uint64_t size_bytes, std::uint64_t bytes_per_block,
                           std::uint64_t kv_stride_bytes, std::uint64_t segments) {
  KVCacheRegistration registration{};
  registration.data_ptr = 0x10000;
  registration.size_bytes = size_bytes;
  registration.bytes_per_block = bytes_per_block;
  registration.kv_stride_bytes = kv_stride_bytes;
  registration.segments = segments;
  return registration;
}

TEST(SegmentOffset, ChecksInOrderAtTheExactBoundaries) {
  const KVCacheRegistration kv_first = layout(2 * kGiB, kMiB, kGiB, 2);
  const KVCacheRegistration blocks_first = layout(3 * 4096, 4096, 0, 1);
  struct Case {
    KVCacheRegistration reg;
    std::size_t block;
    std::size_t segment;
    std::expected<std::uint64_t, std::string> offset;
  };
  // An offset is block * bytes_per_block + segment * kv_stride_bytes, and the segment must also
  // end within size_bytes. For kv_first, block 1023 of segment 1 starts at 1 GiB + 1023 MiB and
  // ends at exactly 2 GiB, so it passes, while block 1024 starts at the limit. In the last row the
  // offset 2^63 fits but the end would be 2^64, and that is reported as exceeding the memory, not
  // as an overflow.
  const Case cases[] = {
      {kv_first, 0, 0, 0u},
      {kv_first, 3, 1, kGiB + 3 * kMiB},
      {kv_first, 1023, 1, kGiB + 1023 * kMiB},  // ends exactly at size_bytes
      {kv_first, 1024, 1,
       std::unexpected("Block 1024 segment 1 exceeds registered memory (offset 2147483648, size "
                       "1048576, limit 2147483648)")},
      {kv_first, 2, 2, std::unexpected("Segment index out of range")},
      {blocks_first, 0, 1, std::unexpected("Segment index out of range")},
      {blocks_first, 2, 0, 2 * 4096u},
      {layout(3 * 4096 - 1, 4096, 0, 1), 2, 0,
       std::unexpected("Block 2 segment 0 exceeds registered memory (offset 8192, size 4096, limit "
                       "12287)")},
      // The segment check comes first, even for a block that would overflow.
      {kv_first, SIZE_MAX, 2, std::unexpected("Segment index out of range")},
      {layout(UINT64_MAX, 1ull << 32, 0, 1), 1ull << 32, 0,
       std::unexpected("Block offset overflow")},
      {layout(UINT64_MAX, 1, 1, 2), SIZE_MAX, 1, std::unexpected("Combined offset overflow")},
      {layout(UINT64_MAX, 1, UINT64_MAX, 2), 1, 1, std::unexpected("Combined offset overflow")},
      {layout(UINT64_MAX, 1ull << 63, 0, 1), 1, 0,
       std::unexpected("Block 1 segment 0 exceeds registered memory (offset 9223372036854775808, "
                       "size 9223372036854775808, limit 18446744073709551615)")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_offset(c.reg, c.block, c.segment), c.offset)
        << "block " << c.block << " segment " << c.segment;
  }
}

// A layer's "GPU" region and a pinned source area, both host memory here.
class BatchCopy : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSegment = 4096;
  static constexpr std::size_t kSlots = 16;

  // A failed ASSERT here makes the test framework skip the test body, so the tests can dereference
  // stream_ unchecked. The local context handle ends with this method, and the stream keeps the
  // context alive by itself.
  void SetUp() override {
    auto driver = cuda::driver();
    ASSERT_TRUE(driver.has_value()) << driver.error().message;
    auto context = (*driver)->open_context(0);
    ASSERT_TRUE(context.has_value());
    auto stream = context->create_stream();
    ASSERT_TRUE(stream.has_value());
    stream_.emplace(std::move(*stream));
    host_.resize(kSlots * kSegment);
    // The fixed seed gives the same bytes in each run. Random content against a zeroed GPU region
    // makes a misplaced or missing segment show up in the comparison.
    std::mt19937 random(7);
    for (auto& b : host_) b = static_cast<std::byte>(random());
    gpu_.assign(kSlots * kSegment, std::byte{0});
  }

  // Transfers keep this raw pointer, so host_ must not be reallocated between building a list and
  // fencing its copies.
  std::byte* slot(std::size_t i) { return host_.data() + i * kSegment; }
  cuda::DevicePtr base() { return reinterpret_cast<cuda::DevicePtr>(gpu_.data()); }

  // (block, host slot) pairs as a transfer list.
  std::vector<SegmentTransfer> list(
      std::initializer_list<std::pair<std::size_t, std::size_t>> pairs) {
    std::vector<SegmentTransfer> transfers;
    for (auto [block, host_slot] : pairs) transfers.push_back({block * kSegment, slot(host_slot)});
    return transfers;
  }

  // Copies are only queued when the batch call returns, so neither buffer may be compared before
  // this wait. A failed ASSERT leaves just this helper, and the test goes on with the failure
  // recorded.
  void fence() {
    auto event = stream_->record_event();
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(event->synchronize().has_value());
  }

  // What the GPU region must hold after copying `transfers` one by one.
  std::vector<std::byte> expected_gpu(const std::vector<SegmentTransfer>& transfers) {
    std::vector<std::byte> expected(gpu_.size(), std::byte{0});
    for (const SegmentTransfer& t : transfers)
      std::memcpy(expected.data() + t.gpu_offset, t.host, kSegment);
    return expected;
  }

  std::vector<std::byte> host_;
  std::vector<std::byte> gpu_;
  std::optional<cuda::Stream> stream_;
};

TEST_F(BatchCopy, JoinsEntriesAdjacentOnBothSidesInListOrder) {
  struct Case {
    std::string name;
    std::vector<SegmentTransfer> transfers;
    std::size_t copies;
  };
  // Two entries join only if the second follows the first directly in the list, and both its block
  // and its host slot are one higher. In "runs broken and resumed" the pairs split as (0,5)(1,6),
  // then (4,7)(5,8)(6,9), then (9,0): host slots 6 and 7 touch, but blocks 1 and 4 do not, so
  // three copies remain.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one run of three", list({{0, 0}, {1, 1}, {2, 2}}), 1},
      {"host gap", list({{0, 0}, {1, 2}}), 2},
      {"gpu gap", list({{0, 0}, {2, 1}}), 2},
      {"adjacent but out of list order", list({{1, 1}, {0, 0}}), 2},
      {"the same pair twice", list({{3, 3}, {3, 3}}), 2},
      {"runs broken and resumed", list({{0, 5}, {1, 6}, {4, 7}, {5, 8}, {6, 9}, {9, 0}}), 3},
      {"reversed host slots", list({{0, 3}, {1, 2}, {2, 1}, {3, 0}}), 4},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote, since expected_gpu starts from zeros. The size is
    // unchanged, so base() still points at the same storage.
    gpu_.assign(gpu_.size(), std::byte{0});
    const std::uint64_t before = sim_cuda().htod_copies();
    const auto copies = batch_copy_segments_to_gpu(c.transfers, kSegment, base(), *stream_);
    ASSERT_TRUE(copies.has_value()) << c.name << ": " << copies.error();
    EXPECT_EQ(*copies, c.copies) << c.name;
    // The returned count is compared with the calls the simulator really received, so the function
    // cannot report merged copies while issuing separate ones.
    EXPECT_EQ(sim_cuda().htod_copies() - before, c.copies) << c.name;
    fence();
    EXPECT_TRUE(gpu_ == expected_gpu(c.transfers)) << c.name;
  }
}

TEST_F(BatchCopy, FromGpuMirrorsTheJoinRule) {
  // Fills block i with the byte i + 1, so no block is all zeros and a segment that was not copied
  // differs from the cleared host memory.
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::memset(gpu_.data() + i * kSegment, static_cast<int>(i + 1), kSegment);
  }
  host_.assign(host_.size(), std::byte{0});
  // Blocks 2 to 4 go to slots 0 to 2 as one run, and block 7 goes to slot 5 as a second. Slot 3
  // lies just past the first run and shows whether a joined copy writes too far.
  const auto transfers = list({{2, 0}, {3, 1}, {4, 2}, {7, 5}});
  const std::uint64_t before = sim_cuda().dtoh_copies();
  const auto copies = batch_copy_segments_from_gpu(transfers, kSegment, base(), *stream_);
  ASSERT_TRUE(copies.has_value()) << copies.error();
  EXPECT_EQ(*copies, 2u);
  EXPECT_EQ(sim_cuda().dtoh_copies() - before, 2u);
  fence();
  for (auto [block, host_slot] : {std::pair{2, 0}, {3, 1}, {4, 2}, {7, 5}}) {
    EXPECT_EQ(std::memcmp(slot(host_slot), gpu_.data() + block * kSegment, kSegment), 0) << block;
  }
  EXPECT_EQ(slot(3)[0], std::byte{0});  // untouched
}

// The list forms three runs: blocks 0 and 1, block 5, and block 9. The rule fails the second call,
// so the first run still reaches the GPU region, the second does not, and the third is not issued.
TEST_F(BatchCopy, AFailedCopyStopsTheBatchAndEarlierRunsStayQueued) {
  const auto transfers = list({{0, 0}, {1, 1}, {5, 2}, {9, 3}});
  {
    ScopedSimFaults faults("cuMemcpyHtoDAsync_v2@2");
    const auto copies = batch_copy_segments_to_gpu(transfers, kSegment, base(), *stream_);
    ASSERT_FALSE(copies.has_value());
    EXPECT_EQ(copies.error(), "cuMemcpyHtoDAsync failed: CUDA_ERROR_UNKNOWN");
  }
  fence();
  EXPECT_TRUE(gpu_ == expected_gpu(list({{0, 0}, {1, 1}})));
  {
    // Without an "@" part the rule hits the first call, and its number selects the reported error.
    ScopedSimFaults faults("cuMemcpyDtoHAsync_v2=700");
    const auto copies = batch_copy_segments_from_gpu(transfers, kSegment, base(), *stream_);
    ASSERT_FALSE(copies.has_value());
    EXPECT_EQ(copies.error(), "cuMemcpyDtoHAsync failed: CUDA_ERROR_ILLEGAL_ADDRESS");
  }
}

// Both entries are adjacent on the GPU and the host side, so they would join into 2^63 + 2^63 =
// 2^64 bytes, which wraps to 0 in 64 bits. The unchanged counters show that the refusal comes
// before the driver is called.
TEST_F(BatchCopy, ARunTooLargeForSixtyFourBitsIsRefusedBeforeAnyCopy) {
  constexpr std::uint64_t kHuge = 1ull << 63;
  // The far host address is computed as an integer because it lies outside host_, where pointer
  // arithmetic would be undefined. It must not be dereferenced.
  const auto host = reinterpret_cast<std::uintptr_t>(host_.data());
  const std::vector<SegmentTransfer> transfers = {
      {0, host_.data()}, {kHuge, reinterpret_cast<std::byte*>(host + kHuge)}};
  const std::uint64_t htod = sim_cuda().htod_copies();
  const std::uint64_t dtoh = sim_cuda().dtoh_copies();
  const auto to_gpu = batch_copy_segments_to_gpu(transfers, kHuge, base(), *stream_);
  ASSERT_FALSE(to_gpu.has_value());
  EXPECT_EQ(to_gpu.error(), "batch_copy_segments_to_gpu: total_size overflow");
  const auto from_gpu = batch_copy_segments_from_gpu(transfers, kHuge, base(), *stream_);
  ASSERT_FALSE(from_gpu.has_value());
  EXPECT_EQ(from_gpu.error(), "batch_copy_segments_from_gpu: total_size overflow");
  EXPECT_EQ(sim_cuda().htod_copies(), htod);
  EXPECT_EQ(sim_cuda().dtoh_copies(), dtoh);
}

TEST_F(BatchCopy, RandomListsCostOneCopyPerRun) {
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    // A random injective placement of host slots onto blocks, with runs.
    std::vector<std::size_t> blocks(kSlots), slots(kSlots);
    std::iota(blocks.begin(), blocks.end(), 0);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(blocks.begin(), blocks.end(), random);
    // A plain shuffle seldom leaves neighbours side by side. Sorting the first half of the blocks
    // makes runs likely, above all in the rounds where the slots keep their natural order.
    if (round % 2 == 0) std::sort(blocks.begin(), blocks.begin() + kSlots / 2);
    if (round % 3 == 0) std::shuffle(slots.begin(), slots.end(), random);
    const std::size_t n = 1 + random() % kSlots;
    std::vector<SegmentTransfer> transfers;
    std::size_t runs = 0;
    for (std::size_t i = 0; i < n; ++i) {
      transfers.push_back({blocks[i] * kSegment, slot(slots[i])});
      // Restates the join rule independently of the code under test. Blocks 3, 4, 7 on slots 0, 1,
      // 2 give two runs, because the step from 4 to 7 breaks the first.
      const bool joins = i > 0 && blocks[i] == blocks[i - 1] + 1 && slots[i] == slots[i - 1] + 1;
      runs += joins ? 0 : 1;
    }
    gpu_.assign(gpu_.size(), std::byte{0});
    const auto copies = batch_copy_segments_to_gpu(transfers, kSegment, base(), *stream_);
    ASSERT_TRUE(copies.has_value());
    EXPECT_EQ(*copies, runs);
    fence();
    ASSERT_TRUE(gpu_ == expected_gpu(transfers)) << "round " << round;
  }
}

}  // namespace
}  // namespace kvharbor_core
