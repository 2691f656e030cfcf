// The sealed-block cache: an insertion-ordered map from BlockKey to sealed
// block behind a TinyLFU admission filter. Eviction is the storage engine's
// (by pinned-memory pressure, oldest insertion first); the cache itself
// never limits its entry count and offers no lookup.
//
// Thread-safety: externally synchronized: the caller holds the storage
// lock. TinyLfu's counters are atomic so that counting is safe on its own,
// but its halving sweep relies on that lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/hash.h"
#include "core/blocks/block_key.h"

namespace kvharbor_core {

struct SealedBlock;

// A count-min sketch of 8-bit saturating counters that halves itself every
// `sample_size` + 1 counted keys, so that old popularity fades.
class TinyLfu {
 public:
  // ceil(log2 n) for any 64-bit entry count n.
  static constexpr std::size_t kMaxDepth = 64;

  // Where a key's counter lies in each row. Computing them once (one hash
  // per row) lets a caller count a key and estimate it without hashing it
  // again; they stay valid for the sketch's whole life.
  struct Positions {
    std::array<std::size_t, kMaxDepth> index;
  };

  // REQUIRES: width >= 1, 1 <= depth <= kMaxDepth. Each row's hash is keyed
  // at random.
  TinyLfu(std::size_t width, std::size_t depth, std::uint64_t sample_size);
  TinyLfu(const TinyLfu&) = delete;
  TinyLfu& operator=(const TinyLfu&) = delete;

  // The sketch for about `expected_entries` entries (>= 1): width ceil(e*n)
  // (16 when below 17), depth ceil(log2 n) (2 when below 3), sample 8n.
  static std::unique_ptr<TinyLfu> for_entries(std::uint64_t expected_entries);

  Positions positions(const BlockKey& key) const;
  void incr(const Positions& key);
  std::uint8_t estimate(const Positions& key) const;
  void incr(const BlockKey& key) { incr(positions(key)); }
  std::uint8_t estimate(const BlockKey& key) const { return estimate(positions(key)); }

  std::size_t width() const { return width_; }
  std::size_t depth() const { return rows_.size(); }
  std::uint64_t sample_size() const { return sample_size_; }

 private:
  struct Row {
    std::unique_ptr<std::atomic<std::uint8_t>[]> counters;
    Hasher hasher;
  };

  std::vector<Row> rows_;
  std::size_t width_;
  std::atomic<std::uint64_t> ops_{0};  // increments since the last halving
  std::uint64_t sample_size_;
};

enum class CacheInsertOutcome { kInserted, kAlreadyPresent, kRejected };

class TinyLfuCache {
 public:
  using Block = std::shared_ptr<const SealedBlock>;

  // An empty cache with no entry limit; with admission, the sketch is sized
  // for capacity_bytes / block size (hint, else 128 MiB) entries.
  static TinyLfuCache new_unbounded(std::uint64_t capacity_bytes, bool enable_admission,
                                    std::optional<std::uint64_t> block_size_hint);

  // Counts the key, then stores the pair unless the key is present already
  // (the stored block keeps its place) or the sketch estimates the key below
  // the oldest entry's. What is not stored is dropped.
  CacheInsertOutcome insert(BlockKey key, Block block);

  // Unlinks and returns the entry inserted longest ago.
  std::optional<std::pair<BlockKey, Block>> pop_front();

  // Unlinks and returns, oldest first, up to `limit` of the oldest entries
  // that `select` accepts (every entry when `select` is empty); the others
  // keep their places. Walks past the refused entries on every call.
  using Select = std::function<bool(const BlockKey&, const Block&)>;
  std::vector<std::pair<BlockKey, Block>> pop_oldest(std::size_t limit, const Select& select);

  std::size_t size() const { return index_.size(); }
  // The stored block of `key`, or null; neither counts nor reorders.
  Block find_for_testing(const BlockKey& key) const;
  const TinyLfu* admission() const { return admission_.get(); }

 private:
  explicit TinyLfuCache(std::unique_ptr<TinyLfu> admission) : admission_(std::move(admission)) {}

  using Order = std::list<std::pair<BlockKey, Block>>;

  // The index refers to the keys stored in `order_` (whose nodes never
  // move) instead of holding copies; it is looked up by BlockKey.
  struct KeyRefHash {
    using is_transparent = void;
    BlockKeyHash hash;
    std::size_t operator()(const BlockKey* key) const { return hash(*key); }
    std::size_t operator()(const BlockKey& key) const { return hash(key); }
  };
  struct KeyRefEq {
    using is_transparent = void;
    static const BlockKey& of(const BlockKey* key) { return *key; }
    static const BlockKey& of(const BlockKey& key) { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return of(a) == of(b);
    }
  };

  // The sketch positions of the front entry's key, computed when first
  // needed after the front changed: a run of offers compared against the
  // same oldest entry hashes it once.
  const TinyLfu::Positions& front_positions();

  std::pair<BlockKey, Block> unlink(Order::iterator entry);
  Order order_;  // front: inserted longest ago
  std::unordered_map<const BlockKey*, Order::iterator, KeyRefHash, KeyRefEq> index_;
  std::unique_ptr<TinyLfu> admission_;  // null: admission disabled
  TinyLfu::Positions front_positions_{};
  const BlockKey* front_positions_of_ = nullptr;  // the key they belong to, or null
};

}  // namespace kvharbor_core
