/*
 * Checks how slots are laid out in pinned memory and how a block fills up. A slot description
 * turns an offset within an allocation into pointers that share ownership of that allocation.
 * Layer blocks then fill numbered slots, and once the last slot is taken the block is moved into
 * its sealed form.
 */
#include "core/blocks/block.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace kvharbor_core {
namespace {

std::shared_ptr<const PinnedAllocation> allocation_of(std::uint64_t bytes) {
  // One pool of 1 MiB serves every call; being static, it is created on first use and kept for
  // later tests.
  static auto pool = *PinnedMemoryPool::create(1 << 20, false, 0);
  return PinnedMemoryPool::allocate(pool, bytes);
}

TEST(SlotMeta, MakesContiguousAndSplitSlots) {
  const auto allocation = allocation_of(8192);
  const auto whole = SlotMeta{4096, NumaNode(0), false}.make_layer_block(allocation, 1024);
  EXPECT_EQ(whole->k_ptr, allocation->ptr() + 1024);
  EXPECT_EQ(whole->v_ptr, nullptr);
  EXPECT_EQ(whole->v_allocation, nullptr);
  EXPECT_EQ(whole->size, 4096u);

  const auto split = SlotMeta{4096, NumaNode(0), true}.make_layer_block(allocation, 1024);
  EXPECT_EQ(split->v_ptr, split->k_ptr + 2048);
  EXPECT_EQ(split->v_allocation, allocation);
  EXPECT_EQ(allocation.use_count(), 4);  // ours, whole's, and split's two
}

TEST(SlotMeta, ASplitSlotWhoseVHalfWouldBeNullStops) {
  const auto allocation = allocation_of(8192);
  // Only an offset that wraps the address space gets there.
  const std::uint64_t wrapping = 0 - reinterpret_cast<std::uintptr_t>(allocation->ptr()) - 2048;
  // K lands 2048 bytes below the top of the address space, so adding half of 4096 wraps V to
  // exactly null. The stop happens in a child process, which leaves this one alive to read its
  // error output.
  const auto child = kvharbor_test::run_in_child([&] {
    (void)SlotMeta{4096, NumaNode(0), true}.make_layer_block(allocation, wrapping);
  });
  EXPECT_EQ(child.exit_code, -1) << "the process was not stopped";
  EXPECT_NE(child.err.find("fatal error on thread"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("split block V pointer must be non-null"), std::string::npos)
      << child.err;
}

TEST(InflightBlock, FillsEachSlotOnceThenSeals) {
  const auto allocation = allocation_of(4096);
  auto slot = [&](std::uint64_t size) {
    return std::make_shared<const LayerBlock>(
        LayerBlock{allocation->ptr(), allocation, nullptr, size, nullptr});
  };
  InflightBlock block(3);
  EXPECT_EQ(block.remaining(), 3u);
  const auto first = slot(512);
  EXPECT_EQ(block.fill_slot(1, first, NumaNode(1)), InflightBlock::Fill::kFilled);
  EXPECT_EQ(block.fill_slot(1, slot(1024), NumaNode(0)), InflightBlock::Fill::kAlreadyFilled);
  EXPECT_EQ(block.fill_slot(3, slot(1024), NumaNode(0)), InflightBlock::Fill::kOutOfRange);
  EXPECT_EQ(block.fill_slot(0, slot(1024), NumaNode(0)), InflightBlock::Fill::kFilled);
  // Refused fills add nothing: 512 from slot 1 and 1024 from slot 0 make 1536.
  EXPECT_EQ(block.footprint(), 1536u);
  EXPECT_EQ(block.fill_slot(2, slot(512), NumaNode(0)), InflightBlock::Fill::kComplete);

  const SealedBlock sealed = std::move(block).seal();
  EXPECT_EQ(sealed.footprint, 2048u);
  ASSERT_EQ(sealed.slots.size(), 3u);
  EXPECT_EQ(sealed.slots[1], first);  // the first block of a slot stays
  // Nodes come out by slot index, although the slots were filled in the order 1, 0, 2.
  EXPECT_EQ(sealed.slot_numa_nodes, (std::vector<NumaNode>{NumaNode(0), NumaNode(1), NumaNode(0)}));
}

}  // namespace
}  // namespace kvharbor_core
