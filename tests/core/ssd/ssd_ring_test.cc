#include "core/ssd/ssd_ring.h"

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

using State = SsdIndexEntry::State;
using Outcome = SsdRingBuffer::CommitOutcome;

// A block of `slots` slots of `slot_size` bytes each. The ring reads only
// the sizes, the split flags and the nodes, so no memory backs it.
SealedBlockRef block(std::uint64_t slot_size, std::size_t slots = 1, bool split = false,
                     std::vector<NumaNode> nodes = {}) {
  static std::byte somewhere[2];
  SealedBlock sealed{std::move(nodes), {}, 0};
  for (std::size_t i = 0; i < slots; ++i) {
    sealed.slots.push_back(std::make_shared<const LayerBlock>(
        LayerBlock{somewhere, nullptr, split ? somewhere + 1 : nullptr, slot_size, nullptr}));
    sealed.footprint += slot_size;
  }
  return std::make_shared<const SealedBlock>(std::move(sealed));
}

BlockKey key(const std::string& hash) { return BlockKey{"ns", hash}; }

// Reserves one block of `size` bytes per hash.
std::vector<WriteInfo> reserve(SsdRingBuffer& ring, const std::vector<std::string>& hashes,
                               std::uint64_t size = 1024) {
  std::vector<std::pair<BlockKey, SealedBlockRef>> blocks;
  for (const std::string& hash : hashes) blocks.emplace_back(key(hash), block(size));
  return ring.reserve(std::move(blocks));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets(const std::vector<WriteInfo>& placed) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const WriteInfo& info : placed) out.emplace_back(info.offset, info.physical_offset);
  return out;
}

using Offsets = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(SsdRing, PlacesBatchesBackToBackAndSkipsTheRestOfALapThatIsTooShort) {
  SsdRingBuffer ring(4096);
  const std::vector<WriteInfo> first = reserve(ring, {"a", "b", "c"});
  EXPECT_EQ(offsets(first), (Offsets{{0, 0}, {1024, 1024}, {2048, 2048}}));
  EXPECT_EQ(ring.head(), 3072u);
  EXPECT_EQ(ring.tail(), 0u);

  // Two blocks do not fit into the last 1024 bytes: the next lap begins.
  const std::vector<WriteInfo> second = reserve(ring, {"d", "e"});
  EXPECT_EQ(offsets(second), (Offsets{{4096, 0}, {5120, 1024}}));
  EXPECT_EQ(ring.head(), 6144u);
  EXPECT_EQ(ring.tail(), 2048u);
  // Eviction took "a" and "b" and stopped at "c", which is still valid.
  EXPECT_EQ(ring.find(key("a")), nullptr);
  EXPECT_EQ(ring.find(key("b")), nullptr);
  ASSERT_NE(ring.find(key("c")), nullptr);
  EXPECT_EQ(ring.indexed(), 3u);
  EXPECT_EQ(ring.order().front(), std::make_pair(key("c"), std::uint64_t{2048}));
}

TEST(SsdRing, ABatchThatExactlyFillsTheLapStaysInIt) {
  SsdRingBuffer ring(4096);
  reserve(ring, {"a", "b", "c"});
  EXPECT_EQ(offsets(reserve(ring, {"d"})), (Offsets{{3072, 3072}}));
  EXPECT_EQ(ring.head(), 4096u);
  EXPECT_EQ(ring.tail(), 0u);
  EXPECT_EQ(ring.indexed(), 4u);
}

TEST(SsdRing, EntriesRecordEachSlotsSizeNodeAndLayout) {
  SsdRingBuffer ring(1 << 20);
  std::vector<std::pair<BlockKey, SealedBlockRef>> blocks;
  blocks.emplace_back(key("a"), block(2048, 3, true, {NumaNode(1), NumaNode(0)}));
  blocks.emplace_back(key("b"), block(512, 1));
  const std::vector<WriteInfo> placed = ring.reserve(blocks);
  ASSERT_EQ(placed.size(), 2u);
  const std::vector<SlotMeta> expected{
      {2048, NumaNode(1), true}, {2048, NumaNode(0), true}, {2048, NumaNode::unknown(), true}};
  EXPECT_EQ(placed[0].slots, expected);
  EXPECT_EQ(placed[0].len, 3 * 2048u);
  EXPECT_EQ(placed[0].block, blocks[0].second);
  EXPECT_EQ(placed[1].offset, 3 * 2048u);
  EXPECT_EQ(placed[1].slots, (std::vector<SlotMeta>{{512, NumaNode::unknown(), false}}));
  EXPECT_EQ(*ring.find(key("a")), (SsdIndexEntry{State::kPending, expected, 0, 3 * 2048, 0}));
}

TEST(SsdRing, IndexedKeysAndOversizedBatchesReserveNothing) {
  SsdRingBuffer ring(4096);
  reserve(ring, {"a", "b"});
  ASSERT_EQ(ring.commit(key("a"), 0, true), Outcome::kCommitted);
  // "a" is committed and "b" pending: both stay out.
  EXPECT_TRUE(reserve(ring, {"a", "b"}).empty());
  EXPECT_EQ(ring.head(), 2048u);
  // Only the new key of a mixed batch is placed.
  EXPECT_EQ(offsets(reserve(ring, {"a", "c"})), (Offsets{{2048, 2048}}));

  EXPECT_TRUE(reserve(ring, {"big"}, 8192).empty());
  EXPECT_TRUE(reserve(ring, {"x", "y", "z"}, 2048).empty());  // 6 KiB together
  EXPECT_EQ(ring.head(), 3072u);
  EXPECT_EQ(ring.tail(), 0u);

  SsdRingBuffer empty(0);
  EXPECT_TRUE(reserve(empty, {"a"}).empty());
  EXPECT_EQ(empty.head(), 0u);
}

TEST(SsdRing, AKeyNamedTwiceInABatchIsPlacedTwiceAndOnlyItsLastCommitCounts) {
  SsdRingBuffer ring(8192);
  const std::vector<WriteInfo> placed = reserve(ring, {"a", "a"});
  EXPECT_EQ(offsets(placed), (Offsets{{0, 0}, {1024, 1024}}));
  ASSERT_EQ(ring.find(key("a"))->offset, 1024u);
  // The first write's commit must not mark the second placement readable
  // while its own write is still running.
  EXPECT_EQ(ring.commit(key("a"), 0, true), Outcome::kNoEntry);
  EXPECT_EQ(ring.find(key("a"))->state, State::kPending);
  EXPECT_EQ(ring.commit(key("a"), 1024, true), Outcome::kCommitted);
}

TEST(SsdRing, ACommitForAnEvictedPlacementLeavesTheKeysNewPlacementPending) {
  SsdRingBuffer ring(4096);
  reserve(ring, {"a", "b", "c", "d"});  // a full lap
  reserve(ring, {"e"});                 // reclaims a's space
  ASSERT_EQ(ring.find(key("a")), nullptr);
  const std::vector<WriteInfo> again = reserve(ring, {"a"});
  ASSERT_EQ(offsets(again), (Offsets{{5120, 1024}}));
  // The first write of "a" reports late.
  EXPECT_EQ(ring.commit(key("a"), 0, true), Outcome::kNoEntry);
  EXPECT_EQ(ring.find(key("a"))->state, State::kPending);
  EXPECT_EQ(ring.commit(key("a"), 5120, true), Outcome::kCommitted);
}

TEST(SsdRing, CommitsMakeEntriesReadableOrRemoveThem) {
  SsdRingBuffer ring(4096);
  reserve(ring, {"a", "b", "c", "d"});
  EXPECT_EQ(ring.commit(key("a"), 0, true), Outcome::kCommitted);
  EXPECT_EQ(ring.find(key("a"))->state, State::kCommitted);
  EXPECT_EQ(ring.commit(key("a"), 0, true), Outcome::kAlreadyCommitted);
  EXPECT_EQ(ring.find(key("a"))->state, State::kCommitted);
  EXPECT_EQ(ring.commit(key("b"), 1024, false), Outcome::kRemoved);
  EXPECT_EQ(ring.find(key("b")), nullptr);
  EXPECT_EQ(ring.commit(key("b"), 1024, true), Outcome::kNoEntry);
  EXPECT_EQ(ring.commit(key("nope"), 0, true), Outcome::kNoEntry);

  // "d" is still pending when a batch reclaims its space: eviction forgets
  // it, and its late commit changes nothing.
  reserve(ring, {"e"});
  ASSERT_EQ(ring.tail(), 1024u);
  reserve(ring, {"f", "g", "h"});
  ASSERT_EQ(ring.tail(), 4096u);
  EXPECT_EQ(ring.find(key("d")), nullptr);
  EXPECT_EQ(ring.commit(key("d"), 3072, true), Outcome::kNoEntry);
  EXPECT_EQ(ring.find(key("d")), nullptr);
}

TEST(SsdRing, AFailedWriteLetsTheKeyBeReservedAgainAtANewOffset) {
  SsdRingBuffer ring(8192);
  reserve(ring, {"a", "b"});
  ASSERT_EQ(ring.commit(key("a"), 0, false), Outcome::kRemoved);
  EXPECT_EQ(offsets(reserve(ring, {"a"})), (Offsets{{2048, 2048}}));
  ASSERT_EQ(ring.order().size(), 3u);
  EXPECT_EQ(ring.order()[0], std::make_pair(key("a"), std::uint64_t{0}));
  EXPECT_EQ(ring.order()[2], std::make_pair(key("a"), std::uint64_t{2048}));
}

TEST(SsdRing, EvictionStopsAtTheFirstLivePlacement) {
  SsdRingBuffer ring(4096);
  reserve(ring, {"k", "a"});  // k at 0, a at 1024
  ASSERT_EQ(ring.commit(key("k"), 0, false), Outcome::kRemoved);
  reserve(ring, {"k"});       // k again, at 2048
  reserve(ring, {"b", "c"});  // next lap: tail 2048
  // k's first placement is gone and a lies below tail; k's second
  // placement is the first live one.
  EXPECT_EQ(ring.find(key("a")), nullptr);
  ASSERT_NE(ring.find(key("k")), nullptr);
  EXPECT_EQ(ring.find(key("k"))->offset, 2048u);
  EXPECT_EQ(ring.order().front(), std::make_pair(key("k"), std::uint64_t{2048}));
  EXPECT_EQ(ring.indexed(), 3u);
}

TEST(SsdRing, OffsetsAreValidFromTailOn) {
  SsdRingBuffer ring(4096);
  EXPECT_TRUE(ring.is_offset_valid(0));
  reserve(ring, {"a", "b", "c"});
  reserve(ring, {"d", "e"});
  ASSERT_EQ(ring.tail(), 2048u);
  EXPECT_TRUE(ring.is_offset_valid(2048));
  EXPECT_FALSE(ring.is_offset_valid(2047));
  EXPECT_TRUE(ring.is_offset_valid(1u << 30));
}

}  // namespace
}  // namespace kvharbor_core
