// A storage engine for tests, with helpers that feed its insert worker the
// way a producer of save batches would and wait until it has handled them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/storage.h"

namespace kvharbor_test {

class StorageFixture {
 public:
  // An engine with one global pool of `capacity` bytes (or one per node of
  // `nodes`, bound by `node_dir`), admission off unless asked for.
  explicit StorageFixture(std::uint64_t capacity, bool admission = false,
                          std::vector<kvharbor_core::NumaNode> nodes = {},
                          const std::string& node_dir = "/sys/devices/system/node");

  kvharbor_core::StorageEngine& engine() { return *engine_; }
  std::shared_ptr<kvharbor_core::StorageEngine>& shared() { return engine_; }

  // A batch of one layer filling `slot` of blocks `hashes` (each
  // `slot_size` bytes, the block's bytes set to `fill`) in pinned memory of
  // `node`; every block has `total_slots` slots.
  kvharbor_core::RawSaveBatch batch(const std::vector<std::string>& hashes, std::uint64_t slot_size,
                                    std::size_t slot = 0, std::size_t total_slots = 1,
                                    char fill = 'x',
                                    kvharbor_core::NumaNode node = kvharbor_core::NumaNode(0));

  // Sends the batch, then waits until the worker has handled it.
  void save(kvharbor_core::RawSaveBatch batch);
  // One batch per hash, so that each block has memory of its own.
  void save_each(const std::vector<std::string>& hashes, std::uint64_t slot_size);

  // Sends a clean-up command and waits for its reply.
  std::uint64_t gc(std::chrono::nanoseconds max_age);

  // Sealed blocks announced so far (still alive), oldest first.
  std::vector<kvharbor_core::SealedBlockRef> sealed();

 private:
  explicit StorageFixture(kvharbor_core::StorageEngine::Created created);

  std::shared_ptr<kvharbor_core::StorageEngine> engine_;
  kvharbor_core::channel::Receiver<kvharbor_core::SealNotification> notifications_;
};

}  // namespace kvharbor_test
