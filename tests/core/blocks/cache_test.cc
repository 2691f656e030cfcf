#include "core/blocks/cache.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kvharbor_core {
namespace {

BlockKey key(std::string hash) { return {"ns", std::move(hash)}; }

// A stand-in block whose lifetime the test can watch through `owner`.
TinyLfuCache::Block block(const std::shared_ptr<int>& owner) {
  return TinyLfuCache::Block(owner, static_cast<const SealedBlock*>(nullptr));
}

TEST(TinyLfu, SizesItselfForTheExpectedEntries) {
  struct Case {
    std::uint64_t entries;
    std::size_t width, depth;
    std::uint64_t sample;
  };
  const Case cases[] = {
      {240, 653, 8, 1920},                  // 30 GiB of 128 MiB blocks
      {1, 16, 2, 8},       {5, 16, 3, 40},  // ceil(e*5) = 14 -> 16
      {6, 17, 3, 48},      {4, 16, 2, 32},
  };
  for (const Case& c : cases) {
    const auto sketch = TinyLfu::for_entries(c.entries);
    EXPECT_EQ(sketch->width(), c.width) << c.entries;
    EXPECT_EQ(sketch->depth(), c.depth) << c.entries;
    EXPECT_EQ(sketch->sample_size(), c.sample) << c.entries;
  }
  const auto cache = TinyLfuCache::new_unbounded(30ull << 30, true, std::nullopt);
  EXPECT_EQ(cache.admission()->width(), 653u);
  // A block size hint is the size the entries are counted in: 480 of 64 MiB.
  const auto hinted = TinyLfuCache::new_unbounded(30ull << 30, true, 64ull << 20);
  EXPECT_EQ(hinted.admission()->width(), 1305u);
  EXPECT_EQ(hinted.admission()->depth(), 9u);
  EXPECT_EQ(hinted.admission()->sample_size(), 3840u);
  // A capacity below one block (a zero hint means the default size) still
  // sizes for one entry.
  EXPECT_EQ(TinyLfuCache::new_unbounded(1000, true, 0).admission()->width(), 16u);
}

TEST(TinyLfu, CountsSaturateAndHalveAfterTheSample) {
  TinyLfu sketch(64, 4, 10);
  const BlockKey hot = key("hot");
  for (int i = 0; i < 10; ++i) sketch.incr(hot);
  EXPECT_EQ(sketch.estimate(hot), 10);
  sketch.incr(hot);  // the 11th finds 10 increments behind it: halve, then count
  EXPECT_EQ(sketch.estimate(hot), 6);
  // The count starts again from the halving: the 22nd halves, the 23rd not.
  for (int i = 0; i < 11; ++i) sketch.incr(hot);
  EXPECT_EQ(sketch.estimate(hot), 9);  // (6 + 10) / 2 + 1
  sketch.incr(hot);
  EXPECT_EQ(sketch.estimate(hot), 10);

  TinyLfu saturating(64, 4, 1'000'000);
  for (int i = 0; i < 300; ++i) saturating.incr(hot);
  EXPECT_EQ(saturating.estimate(hot), 255);
  EXPECT_EQ(saturating.estimate(key("never seen")), 0);
}

// Count-min: a key's estimate is its smallest counter, so a key that shares
// one row's counter with a hot key but not another's is not taken for hot.
// That needs rows hashed apart, each with its own random key.
TEST(TinyLfu, EstimatesByTheLeastCounterOfIndependentRows) {
  TinyLfu sketch(16, 2, 1'000'000);
  const BlockKey hot = key("hot");
  const TinyLfu::Positions at = sketch.positions(hot);
  std::optional<BlockKey> shares_first_row;  // about one key in 17, if the rows differ
  for (int i = 0; i < 2000 && !shares_first_row; ++i) {
    const BlockKey candidate = key(std::to_string(i));
    const TinyLfu::Positions p = sketch.positions(candidate);
    if (p.index[0] == at.index[0] && p.index[1] != at.index[1]) shares_first_row = candidate;
  }
  ASSERT_TRUE(shares_first_row.has_value()) << "the rows place every key alike";
  for (int i = 0; i < 5; ++i) sketch.incr(hot);
  EXPECT_EQ(sketch.estimate(hot), 5);
  EXPECT_EQ(sketch.estimate(*shares_first_row), 0);
}

TEST(TinyLfuCache, AdmitsByEstimateAgainstTheOldestEntry) {
  auto cache = TinyLfuCache::new_unbounded(1ull << 40, true, std::nullopt);
  auto owner = std::make_shared<int>();
  // The first block of an empty cache is always inserted.
  EXPECT_EQ(cache.insert(key("a"), block(owner)), CacheInsertOutcome::kInserted);
  for (int i = 0; i < 3; ++i) cache.insert(key("a"), block(owner));  // "a" now counts 4
  // A newcomer with a lower estimate is rejected and dropped ...
  auto rejected = std::make_shared<int>();
  EXPECT_EQ(cache.insert(key("b"), block(rejected)), CacheInsertOutcome::kRejected);
  EXPECT_EQ(rejected.use_count(), 1);
  // ... until repeated offers raise it to the front entry's: equal admits.
  EXPECT_EQ(cache.insert(key("b"), block(rejected)), CacheInsertOutcome::kRejected);
  EXPECT_EQ(cache.insert(key("b"), block(rejected)), CacheInsertOutcome::kRejected);
  EXPECT_EQ(cache.insert(key("b"), block(rejected)), CacheInsertOutcome::kInserted);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(TinyLfuCache, NewcomersFaceTheOldestEntryThatIsLeft) {
  auto cache = TinyLfuCache::new_unbounded(1ull << 40, true, std::nullopt);
  auto owner = std::make_shared<int>();
  ASSERT_EQ(cache.insert(key("a"), block(owner)), CacheInsertOutcome::kInserted);
  ASSERT_EQ(cache.insert(key("b"), block(owner)), CacheInsertOutcome::kInserted);
  for (int i = 0; i < 5; ++i) cache.insert(key("a"), block(owner));  // "a" counts 6, "b" 1
  EXPECT_EQ(cache.insert(key("c"), block(owner)), CacheInsertOutcome::kRejected);  // 1 < 6
  EXPECT_EQ(cache.pop_front()->first, key("a"));
  // The front is now "b", counted once: a newcomer counted once is admitted.
  EXPECT_EQ(cache.insert(key("d"), block(owner)), CacheInsertOutcome::kInserted);
  EXPECT_EQ(cache.pop_front()->first, key("b"));
  EXPECT_EQ(cache.pop_front()->first, key("d"));
  // An emptied cache admits anything, and its new front is what it holds.
  for (int i = 0; i < 3; ++i) cache.insert(key("e"), block(owner));  // admitted at once; "e" 3
  EXPECT_EQ(cache.insert(key("f"), block(owner)), CacheInsertOutcome::kRejected);
  EXPECT_EQ(cache.insert(key("f"), block(owner)), CacheInsertOutcome::kRejected);
  EXPECT_EQ(cache.insert(key("f"), block(owner)), CacheInsertOutcome::kInserted);
}

// The cache keeps the front entry's sketch positions between offers. An
// entry inserted after the front was popped may be built in the very memory
// the popped one had; it must still be judged by its own counts.
TEST(TinyLfuCache, ANewFrontInThePoppedEntrysMemoryIsJudgedByItsOwnCounts) {
  auto cache = TinyLfuCache::new_unbounded(1ull << 40, true, std::nullopt);
  auto owner = std::make_shared<int>();
  // Where the front entry's key lies, read without changing the cache.
  const auto front_key_address = [&cache] {
    const BlockKey* front = nullptr;
    cache.pop_oldest(1, [&front](const BlockKey& k, const TinyLfuCache::Block&) {
      if (front == nullptr) front = &k;
      return false;
    });
    return front;
  };
  ASSERT_EQ(cache.insert(key("hot"), block(owner)), CacheInsertOutcome::kInserted);
  for (int i = 0; i < 5; ++i) cache.insert(key("hot"), block(owner));  // "hot" counts 6
  // A newcomer against "hot" makes the cache keep "hot"'s positions.
  ASSERT_EQ(cache.insert(key("cold"), block(owner)), CacheInsertOutcome::kRejected);
  const BlockKey* popped = front_key_address();
  ASSERT_EQ(cache.pop_front()->first, key("hot"));

  ASSERT_EQ(cache.insert(key("fresh"), block(owner)), CacheInsertOutcome::kInserted);  // counts 1
  const bool same_memory = front_key_address() == popped;
  // "next", counted once, ties with "fresh" and is admitted; measured
  // against "hot"'s 6 it would be turned away.
  EXPECT_EQ(cache.insert(key("next"), block(owner)), CacheInsertOutcome::kInserted);
  if (!same_memory) {
    // AddressSanitizer holds freed memory back, so the case the test is
    // for cannot arise; what it checked above still holds.
    GTEST_SKIP() << "the allocator did not reuse the popped entry's memory";
  }
}

TEST(TinyLfuCache, AKeyAlreadyCachedKeepsItsBlockAndPlace) {
  auto cache = TinyLfuCache::new_unbounded(1ull << 40, true, std::nullopt);
  auto first = std::make_shared<int>(), second = std::make_shared<int>();
  cache.insert(key("a"), block(first));
  cache.insert(key("z"), block(first));
  const std::uint8_t before = cache.admission()->estimate(key("a"));
  EXPECT_EQ(cache.insert(key("a"), block(second)), CacheInsertOutcome::kAlreadyPresent);
  EXPECT_EQ(second.use_count(), 1);                              // the offered block was dropped
  EXPECT_EQ(cache.admission()->estimate(key("a")), before + 1);  // but the key was counted
  EXPECT_EQ(cache.pop_front()->first, key("a"));                 // and its place kept
}

TEST(TinyLfuCache, WithoutAdmissionEveryNewKeyIsInsertedInOrder) {
  auto cache = TinyLfuCache::new_unbounded(1ull << 40, false, std::nullopt);
  EXPECT_EQ(cache.admission(), nullptr);
  auto owner = std::make_shared<int>();
  for (const char* k : {"c", "a", "b"}) {
    EXPECT_EQ(cache.insert(key(k), block(owner)), CacheInsertOutcome::kInserted);
  }
  EXPECT_EQ(owner.use_count(), 4);
  std::string order;
  while (auto entry = cache.pop_front()) order += entry->first.hash;
  EXPECT_EQ(order, "cab");
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_FALSE(cache.pop_front().has_value());
}

TEST(TinyLfuCache, PopOldestTakesTheOldestSelectedAndKeepsTheRestInPlace) {
  auto cache = TinyLfuCache::new_unbounded(1ull << 40, false, std::nullopt);
  auto owner = std::make_shared<int>();
  for (const char* k : {"a1", "b1", "a2", "b2", "a3", "b3"}) cache.insert(key(k), block(owner));
  const TinyLfuCache::Select only_b = [](const BlockKey& k, const TinyLfuCache::Block&) {
    return k.hash.starts_with("b");
  };
  auto hashes_of = [](const std::vector<std::pair<BlockKey, TinyLfuCache::Block>>& taken) {
    std::string out;
    for (const auto& [k, b] : taken) out += k.hash;
    return out;
  };
  EXPECT_EQ(hashes_of(cache.pop_oldest(2, only_b)), "b1b2");
  EXPECT_EQ(hashes_of(cache.pop_oldest(5, only_b)), "b3");
  EXPECT_EQ(hashes_of(cache.pop_oldest(5, only_b)), "");
  EXPECT_EQ(owner.use_count(), 4);  // the taken entries were dropped with their lists
  EXPECT_EQ(hashes_of(cache.pop_oldest(2, {})), "a1a2");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.pop_front()->first, key("a3"));
}

TEST(BlockKey, DebugFormListsTheHashBytes) {
  const BlockKey k{"n\"s", std::string("\x01\x02\xff", 3)};
  EXPECT_EQ(k.debug(), R"(BlockKey { namespace: "n\"s", hash: [1, 2, 255] })");
}

TEST(BlockKeyHash, KeysEachTableOnItsOwnAndSeparatesTheFields) {
  const BlockKeyHash one, other;
  const BlockKey k{"ns", "hash"};
  EXPECT_EQ(one(k), one(BlockKey{"ns", "hash"}));
  EXPECT_NE(one(k), other(k));  // a different random key
  EXPECT_NE(one(BlockKey{"ab", "c"}), one(BlockKey{"a", "bc"}));
}

}  // namespace
}  // namespace kvharbor_core
