/*
 * Keeps sealed blocks in insertion order and uses a sketch of approximate key counts to decide
 * which newcomers may enter. An insert first counts the key, then looks for a duplicate, then
 * compares its estimate with the front entry's, and only then appends to the list and indexes the
 * new node. Removal goes through unlink(), which keeps the list, the index and the remembered
 * front positions in step.
 */
#include "core/blocks/cache.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvharbor_core {

namespace {

constexpr std::uint64_t kDefaultBlockSize = 128ull << 20;

// A double converted to an unsigned size, saturating at both ends.
std::size_t saturating_size(double value) {
  // Written as a negation so that NaN also gives 0.
  if (!(value > 0)) return 0;
  // With a 64-bit size_t the maximum becomes 2^64 as a double, which no longer fits, hence `>=`.
  if (value >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

TinyLfu::TinyLfu(std::size_t width, std::size_t depth, std::uint64_t sample_size)
    : width_(width), sample_size_(sample_size) {
  depth = std::min(depth, kMaxDepth);  // Positions hold no more rows
  rows_.reserve(depth);
  for (std::size_t r = 0; r < depth; ++r) {
    Row row{std::make_unique<std::atomic<std::uint8_t>[]>(width), Hasher::random()};
    for (std::size_t i = 0; i < width; ++i) row.counters[i].store(0, std::memory_order_relaxed);
    rows_.push_back(std::move(row));
  }
}

std::unique_ptr<TinyLfu> TinyLfu::for_entries(std::uint64_t expected_entries) {
  // For 1000 entries: width ceil(2718.28) = 2719, depth ceil(9.97) = 10, sample size 8000. For 1
  // entry the logarithm is 0 and both minimums apply: width 16, depth 2.
  const double epsilon = 1.0 / static_cast<double>(expected_entries);
  std::size_t width = saturating_size(std::ceil(2.718281828459045 / epsilon));
  if (width < 17) width = 16;
  std::size_t depth = saturating_size(std::ceil(std::log(epsilon) / -0.6931471805599453));
  if (depth < 3) depth = 2;
  return std::make_unique<TinyLfu>(width, depth, 8 * expected_entries);
}

TinyLfu::Positions TinyLfu::positions(const BlockKey& key) const {
  Positions p;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    p.index[r] = rows_[r].hasher.hash(key.namespace_, key.hash) % width_;
  }
  return p;
}

void TinyLfu::incr(const Positions& key) {
  const std::uint64_t previous = ops_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the count before this key, so with a sample size of 8 the ninth key triggers
  // the halving and is added after it.
  if (previous == sample_size_ || previous > 2 * sample_size_) {
    ops_.store(0, std::memory_order_relaxed);
    for (Row& row : rows_) {
      for (std::size_t i = 0; i < width_; ++i) {
        auto& counter = row.counters[i];
        counter.store(counter.load(std::memory_order_relaxed) >> 1, std::memory_order_relaxed);
      }
    }
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    auto& counter = rows_[r].counters[key.index[r]];
    std::uint8_t seen = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the limit of 255 is tested again before each retry and
    // the counter cannot wrap to 0.
    while (seen != 255 && !counter.compare_exchange_weak(seen, static_cast<std::uint8_t>(seen + 1),
                                                         std::memory_order_relaxed)) {
    }
  }
}

std::uint8_t TinyLfu::estimate(const Positions& key) const {
  std::uint8_t lowest = 255;
  // Keys that share a counter only push it up, so the smallest row is the least inflated.
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    lowest = std::min(lowest, rows_[r].counters[key.index[r]].load(std::memory_order_relaxed));
  }
  return lowest;
}

TinyLfuCache TinyLfuCache::new_unbounded(std::uint64_t capacity_bytes, bool enable_admission,
                                         std::optional<std::uint64_t> block_size_hint) {
  const std::uint64_t block_size =
      block_size_hint && *block_size_hint != 0 ? *block_size_hint : kDefaultBlockSize;
  // At least one entry, since for_entries() divides by the count; 1 GiB without a hint gives 8.
  const std::uint64_t entries = std::max<std::uint64_t>(capacity_bytes / block_size, 1);
  if (!enable_admission) return TinyLfuCache(nullptr);
  return TinyLfuCache(TinyLfu::for_entries(entries));
}

const TinyLfu::Positions& TinyLfuCache::front_positions() {
  const BlockKey* front = &order_.front().first;
  if (front_positions_of_ != front) {
    front_positions_ = admission_->positions(*front);
    front_positions_of_ = front;
  }
  return front_positions_;
}

CacheInsertOutcome TinyLfuCache::insert(BlockKey key, Block block) {
  // The key is counted, and then estimated, at the same positions.
  TinyLfu::Positions positions;
  if (admission_) {
    positions = admission_->positions(key);
    admission_->incr(positions);
  }
  if (index_.contains(key)) return CacheInsertOutcome::kAlreadyPresent;
  // Only a strictly lower estimate is refused, so a tie is admitted.
  if (admission_ && !order_.empty() &&
      admission_->estimate(positions) < admission_->estimate(front_positions())) {
    return CacheInsertOutcome::kRejected;
  }
  order_.emplace_back(std::move(key), std::move(block));
  index_.emplace(&order_.back().first, std::prev(order_.end()));
  return CacheInsertOutcome::kInserted;
}

std::pair<BlockKey, TinyLfuCache::Block> TinyLfuCache::unlink(Order::iterator entry) {
  // Erasing hashes and compares the key through its pointer, so it must come before the move
  // empties the key.
  index_.erase(&entry->first);
  // A later node could reuse this address, and front_positions() would then take the old positions
  // for its key.
  if (&entry->first == front_positions_of_) front_positions_of_ = nullptr;
  std::pair<BlockKey, Block> taken = std::move(*entry);
  order_.erase(entry);
  return taken;
}

std::optional<std::pair<BlockKey, TinyLfuCache::Block>> TinyLfuCache::pop_front() {
  if (order_.empty()) return std::nullopt;
  return unlink(order_.begin());
}

std::vector<std::pair<BlockKey, TinyLfuCache::Block>> TinyLfuCache::pop_oldest(
    std::size_t limit, const Select& select) {
  std::vector<std::pair<BlockKey, Block>> taken;
  for (auto entry = order_.begin(); entry != order_.end() && taken.size() < limit;) {
    // unlink() destroys the node, so its successor is taken beforehand.
    const auto next = std::next(entry);
    if (!select || select(entry->first, entry->second)) taken.push_back(unlink(entry));
    entry = next;
  }
  return taken;
}

TinyLfuCache::Block TinyLfuCache::find_for_testing(const BlockKey& key) const {
  const auto entry = index_.find(key);
  return entry == index_.end() ? nullptr : entry->second->second;
}

}  // namespace kvharbor_core
