// BlockKey: the name of one KV block (its instance's namespace and the
// caller's block hash) in the cache, the inflight map, the load-pin tables
// and the SSD index.
//
// Thread-safety: a plain value.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/hash.h"

namespace kvharbor_core {

struct BlockKey {
  std::string namespace_;  // the instance's namespace
  std::string hash;        // the block hash, raw bytes

  friend bool operator==(const BlockKey&, const BlockKey&) = default;

  // BlockKey { namespace: "ns", hash: [1, 2, 255] }
  std::string debug() const;
};

// Hashes keys with a key of its own, drawn at random per table.
class BlockKeyHash {
 public:
  BlockKeyHash() : hasher_(Hasher::random()) {}
  std::size_t operator()(const BlockKey& key) const {
    return hasher_.hash(key.namespace_, key.hash);
  }

 private:
  Hasher hasher_;
};

}  // namespace kvharbor_core
