#include "core/blocks/allocator.h"

#include <bit>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

// A plain model of the unit span: which ranges are live.
class Model {
 public:
  explicit Model(std::uint32_t units) : units_(units) {}

  // Checks a granted range against the span and the live ranges.
  void take(std::uint32_t offset, std::uint32_t size) {
    ASSERT_LE(std::uint64_t{offset} + size, units_) << "range leaves the span";
    auto next = live_.lower_bound(offset);
    if (next != live_.end()) {
      ASSERT_LE(std::uint64_t{offset} + size, next->first) << "overlap";
    }
    if (next != live_.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(std::uint64_t{prev->first} + prev->second, offset) << "overlap";
    }
    live_[offset] = size;
    used_ += size;
  }
  void give_back(std::uint32_t offset) {
    used_ -= live_.at(offset);
    live_.erase(offset);
  }
  std::uint64_t free_units() const { return units_ - used_; }
  // The longest run of units no live range covers.
  std::uint64_t largest_gap() const {
    std::uint64_t best = 0, cursor = 0;
    for (const auto& [offset, size] : live_) {
      best = std::max<std::uint64_t>(best, offset - cursor);
      cursor = std::uint64_t{offset} + size;
    }
    return std::max<std::uint64_t>(best, units_ - cursor);
  }
  // The runs of units no live range covers, as (offset, length).
  std::map<std::uint32_t, std::uint32_t> gaps() const {
    std::map<std::uint32_t, std::uint32_t> out;
    std::uint64_t cursor = 0;
    for (const auto& [offset, size] : live_) {
      if (offset > cursor)
        out[static_cast<std::uint32_t>(cursor)] = offset - static_cast<std::uint32_t>(cursor);
      cursor = std::uint64_t{offset} + size;
    }
    if (cursor < units_)
      out[static_cast<std::uint32_t>(cursor)] = static_cast<std::uint32_t>(units_ - cursor);
    return out;
  }

 private:
  std::uint64_t units_;
  std::uint64_t used_ = 0;
  std::map<std::uint32_t, std::uint32_t> live_;
};

// Frees a live range that `rng` picks, in the allocator and in the model.
void free_any(std::mt19937& rng, OffsetAllocator& allocator, Model& model,
              std::vector<OffsetAllocator::Allocation>& live) {
  const std::size_t pick = rng() % live.size();
  allocator.free(live[pick]);
  model.give_back(live[pick].offset);
  live[pick] = live.back();
  live.pop_back();
}

TEST(OffsetAllocator, RandomSequencesAgreeWithAPlainModel) {
  std::mt19937 rng(7);
  for (const std::uint32_t units : {1u, 7u, 1000u, 65536u, 1u << 22}) {
    OffsetAllocator allocator(units, 1u << 20);  // slots never run out here
    Model model(units);
    std::vector<OffsetAllocator::Allocation> live;
    for (int step = 0; step < 20000; ++step) {
      const bool grow = live.empty() || (rng() % 100) < 55;
      if (grow) {
        // Mostly small requests, sometimes a large one.
        const std::uint32_t limit = rng() % 10 == 0 ? units : std::max(1u, units / 64);
        const std::uint32_t size = 1 + rng() % limit;
        const auto got = allocator.allocate(size);
        if (got) {
          EXPECT_EQ(allocator.allocation_size(*got), size);
          model.take(got->offset, size);
          if (HasFatalFailure()) return;
          live.push_back(*got);
        } else {
          // Refused only when the size class search can't be sure: never
          // below the largest free figure.
          EXPECT_GT(size, allocator.largest_free());
        }
      } else {
        free_any(rng, allocator, model, live);
      }
      ASSERT_EQ(allocator.total_free(), model.free_units());
      const std::uint32_t largest = allocator.largest_free();
      ASSERT_LE(largest, model.largest_gap());
      // A size class is at most 1/8 wide, so the figure is never far below.
      ASSERT_GE(std::uint64_t{largest} * 8 + 8, model.largest_gap() * 7)
          << "largest free is far below the real gap";
    }
    // Every range back: one free range covering the whole span again.
    for (const auto& a : live) allocator.free(a);
    EXPECT_EQ(allocator.total_free(), units);
    const auto whole = allocator.allocate(allocator.largest_free());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->offset, 0u);
  }
}

// The allocator's size classes, worked out here on their own: one class
// per size below 8, then eight classes per power of two. A free range sits
// in the class of its length rounded down.
std::uint32_t class_of(std::uint32_t size) {
  if (size < 8) return size;
  const int top = std::bit_width(size) - 1;
  return static_cast<std::uint32_t>(8 * (top - 2)) + ((size >> (top - 3)) & 7);
}
std::uint32_t class_floor(std::uint32_t c) { return c < 8 ? c : (8 | (c & 7)) << ((c >> 3) - 1); }
// The lowest class whose every range holds `size` units.
std::uint32_t class_for_request(std::uint32_t size) {
  const std::uint32_t c = class_of(size);
  return class_floor(c) == size ? c : c + 1;
}

// Best fit by size class: a request takes the front of the free range at
// the head of the lowest class, at or above its own, that holds one; within
// a class the range freed last is the head.
TEST(OffsetAllocator, ARequestTakesTheSmallestClassSureToHoldIt) {
  // Holes between one-unit walls, freed in this order (38 after 36, which
  // share the class 36..39), and the rest of the span behind them.
  constexpr std::uint32_t kHoles[] = {40, 100, 72, 120, 66, 5, 12, 36, 38};
  constexpr std::uint32_t kRest = 0;
  struct Case {
    std::uint32_t request, hole;  // the hole's length, or kRest
  };
  const Case cases[] = {
      {40, 40},      // an exact fit
      {33, 38},      // the class 36..39, and in it the range freed last
      {37, 40},      // 36..39 might not hold 37: the next class up
      {20, 38},      // nothing in 16..31: the lowest class of the next group, not the rest
      {50, 66},      // likewise from 48..63 up to 64..71
      {65, 72},      // 66 would fit, but 64..71 might not: 72..79
      {73, 100},     // the lowest class above 72..79 that holds a range, not the largest
      {1, 5},        // each size below 8 is a class of its own
      {5, 5},        // an exact fit there
      {9, 12},       // and from 8 to 15 too
      {120, 120},    // the top class of a group
      {121, kRest},  // no hole is in a class sure to hold it
  };
  for (const Case& c : cases) {
    OffsetAllocator allocator(4096, 64);
    std::map<std::uint32_t, std::uint32_t> start_of;  // hole length -> first unit
    std::vector<OffsetAllocator::Allocation> holes;
    std::uint32_t cursor = 0;
    for (const std::uint32_t size : kHoles) {
      holes.push_back(*allocator.allocate(size));
      ASSERT_EQ(holes.back().offset, cursor);
      start_of[size] = cursor;
      ASSERT_TRUE(allocator.allocate(1).has_value());  // the wall
      cursor += size + 1;
    }
    start_of[kRest] = cursor;
    for (const auto& hole : holes) allocator.free(hole);

    const auto got = allocator.allocate(c.request);
    ASSERT_TRUE(got.has_value()) << c.request;
    EXPECT_EQ(got->offset, start_of.at(c.hole)) << "request " << c.request;
  }
}

// A seeded run of requests and frees: every grant is the front of a free
// range in the class the rule names (found here from the plain model),
// every refusal is a request that no free range's class is sure to hold,
// and the offsets are the same on every run, so a running engine's
// placements do not change under it.
TEST(OffsetAllocator, ASeededRunFollowsTheRuleToTheSameOffsets) {
  std::mt19937 rng(2027);
  constexpr std::uint32_t kUnits = 1u << 16;
  OffsetAllocator allocator(kUnits, 4096);
  Model model(kUnits);
  std::vector<OffsetAllocator::Allocation> live;
  std::vector<std::uint32_t> offsets;
  for (int step = 0; step < 4000; ++step) {
    if (live.empty() || rng() % 100 < 60) {
      const std::uint32_t limit = rng() % 8 == 0 ? 4096 : 300;
      const std::uint32_t size = 1 + rng() % limit;
      const auto gaps = model.gaps();
      std::optional<std::uint32_t> named;  // the lowest class at or above the request's
      for (const auto& [offset, length] : gaps) {
        const std::uint32_t c = class_of(length);
        if (c >= class_for_request(size) && (!named || c < *named)) named = c;
      }
      const auto got = allocator.allocate(size);
      ASSERT_EQ(got.has_value(), named.has_value()) << "request " << size << " at step " << step;
      if (!got) continue;
      const auto gap = gaps.find(got->offset);
      ASSERT_NE(gap, gaps.end()) << "not the front of a free range, step " << step;
      ASSERT_EQ(class_of(gap->second), *named) << "request " << size << " at step " << step;
      model.take(got->offset, size);
      live.push_back(*got);
      offsets.push_back(got->offset);
    } else {
      free_any(rng, allocator, model, live);
    }
  }
  const std::vector<std::uint32_t> first(offsets.begin(), offsets.begin() + 12);
  EXPECT_EQ(first,
            (std::vector<std::uint32_t>{0, 0, 0, 89, 374, 416, 468, 491, 862, 882, 2285, 2285}));
  std::uint64_t fold = 0;
  for (const std::uint32_t offset : offsets) fold = fold * 1000003 + offset;
  EXPECT_EQ(offsets.size(), 2008u);
  EXPECT_EQ(fold, 15854311725601915619ull);
}

TEST(OffsetAllocator, ARequestOfTheLargestFreeSizeAlwaysSucceeds) {
  std::mt19937 rng(11);
  OffsetAllocator allocator(1u << 20, 100000);
  std::vector<OffsetAllocator::Allocation> live;
  for (int i = 0; i < 2000; ++i) {
    if (auto a = allocator.allocate(1 + rng() % 3000)) live.push_back(*a);
    if (i % 3 == 0 && !live.empty()) {
      const std::size_t pick = rng() % live.size();
      allocator.free(live[pick]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    const std::uint32_t largest = allocator.largest_free();
    if (largest == 0) continue;
    const auto probe = allocator.allocate(largest);
    ASSERT_TRUE(probe.has_value()) << "largest_free " << largest << " was refused";
    allocator.free(*probe);
  }
}

TEST(OffsetAllocator, FreedNeighboursMergeBackIntoOneRange) {
  OffsetAllocator allocator(64, 100);
  std::vector<OffsetAllocator::Allocation> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(*allocator.allocate(8));
  EXPECT_EQ(allocator.total_free(), 0u);
  EXPECT_FALSE(allocator.allocate(1).has_value());
  // Free every other one, then the rest: the gaps merge with both sides.
  for (int i = 0; i < 8; i += 2) allocator.free(blocks[i]);
  EXPECT_EQ(allocator.largest_free(), 8u);
  EXPECT_FALSE(allocator.allocate(9).has_value());
  for (int i = 1; i < 8; i += 2) allocator.free(blocks[i]);
  EXPECT_EQ(allocator.largest_free(), 64u);
  const auto all = allocator.allocate(64);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->offset, 0u);
}

TEST(OffsetAllocator, RefusesEverythingWhenAllSlotsAreInUse) {
  OffsetAllocator allocator(1000, 4);
  std::vector<OffsetAllocator::Allocation> live;
  // Each allocation splits the free tail: three used ranges and the tail
  // take the four slots.
  for (int i = 0; i < 3; ++i) live.push_back(*allocator.allocate(10));
  EXPECT_FALSE(allocator.allocate(10).has_value());
  EXPECT_EQ(allocator.total_free(), 0u);
  EXPECT_EQ(allocator.largest_free(), 0u);
  allocator.free(live[2]);  // merges with the tail: a slot comes back
  EXPECT_EQ(allocator.total_free(), 980u);
  EXPECT_TRUE(allocator.allocate(10).has_value());
}

TEST(OffsetAllocator, HandlesTheWholeThirtyTwoBitSpan) {
  OffsetAllocator allocator(0xFFFFFFFFu, 16);
  const auto big = allocator.allocate(0x80000000u);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->offset, 0u);
  EXPECT_EQ(allocator.total_free(), 0x7FFFFFFFu);
  allocator.free(*big);
  EXPECT_EQ(allocator.total_free(), 0xFFFFFFFFu);
  EXPECT_FALSE(allocator.allocate(0).has_value());
}

// Room for four billion live ranges would be about a hundred gigabytes of
// bookkeeping if it were paid for up front; it costs only what is used.
TEST(OffsetAllocator, AHugeSlotLimitCostsOnlyTheSlotsUsed) {
  for (int round = 0; round < 4; ++round) {  // more than this machine could hold at once
    OffsetAllocator allocator(0xFFFFFFFFu, 0xFFFFFFFFu);
    std::vector<OffsetAllocator::Allocation> live;
    for (std::uint32_t i = 1; i <= 1000; ++i) live.push_back(*allocator.allocate(i));
    EXPECT_EQ(allocator.total_free(), 0xFFFFFFFFu - 1000u * 1001u / 2);
    for (const auto& a : live) allocator.free(a);
    EXPECT_EQ(allocator.total_free(), 0xFFFFFFFFu);
  }
}

TEST(ScaledOffsetAllocator, ScalesBytesToUnits) {
  auto scaled = ScaledOffsetAllocator::create(30ull << 30, 512, 4'000'000);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->unit_count(), 62'914'560u);
  EXPECT_EQ(*scaled->units_for(1), 1u);
  EXPECT_EQ(*scaled->units_for(513), 2u);
  EXPECT_EQ(scaled->units_for(1ull << 50).error().display(),
            "request 1125899906842624 bytes with unit 512 overflows u32 backing allocator");

  EXPECT_EQ(ScaledOffsetAllocator::create(1024, 0, 1).error().display(),
            "unit size must be greater than zero");
  EXPECT_EQ(ScaledOffsetAllocator::create(1ull << 42, 512, 1).error().display(),
            "capacity 4398046511104 bytes with unit 512 overflows u32 backing allocator");
  // A capacity that is not a whole number of units rounds the count up.
  EXPECT_EQ(ScaledOffsetAllocator::create(1000, 512, 1)->unit_count(), 2u);
  // The last count that fits 32 bits, and one more, for both the span and
  // a request.
  constexpr std::uint64_t kMost = 0xFFFFFFFFull * 512;
  auto widest = ScaledOffsetAllocator::create(kMost, 512, 1);
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->unit_count(), 0xFFFFFFFFu);
  EXPECT_EQ(widest->allocator().capacity(), 0xFFFFFFFFu);
  EXPECT_EQ(*widest->units_for(kMost), 0xFFFFFFFFu);
  EXPECT_EQ(widest->units_for(kMost + 1).error().kind(), AllocatorError::Kind::kRequestOverflow);
  EXPECT_EQ(ScaledOffsetAllocator::create(kMost + 1, 512, 1).error().kind(),
            AllocatorError::Kind::kCapacityOverflow);
}

}  // namespace
}  // namespace kvharbor_core
