// HarborEngine: the engine core as the Python class sees it. One object
// owns the storage engine, the host's GPU/NUMA topology detected at
// construction, and the table of inference instances. It registers layers'
// GPU memory, unregisters instances, and starts batch loads whose outcome
// arrives in a load-state record.
//
// Locks: the instance table's write lock is held only for a check-or-create
// or a removal, never while a CUDA context is created or threads are
// started. A batch load holds the read lock for its whole run instead of
// taking a reference to its instance: every call writing one instance's
// reference count would be a line all calls write. So a removal waits for
// the batch loads in progress, which never wait for anything but the
// storage lock.
//
// Thread-safety: internally synchronized; registrations, unregistrations
// and batch loads may come from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/fatal.h"
#include "core/base/read_mostly_lock.h"
#include "core/engine/error.h"
#include "core/engine/instance.h"
#include "core/platform/numa.h"
#include "core/storage/storage_engine.h"

namespace kvharbor_core {

class HarborEngine {
 public:
  // Where the engine looks for its platform; production uses the defaults.
  struct Options {
    std::uint64_t capacity_bytes = 30ull << 30;
    NumaTopology::Sources numa_sources;
  };

  // Detects the topology, builds 30 GiB of pinned pools (one per NUMA node
  // when there are two or more), the cache and the insert worker. Failures
  // are fatal.
  static std::expected<std::unique_ptr<HarborEngine>, Fatal> create();
  static std::expected<std::unique_ptr<HarborEngine>, Fatal> create(const Options& options);

  HarborEngine(const HarborEngine&) = delete;
  HarborEngine& operator=(const HarborEngine&) = delete;

  std::expected<void, EngineFailure> register_context_layer(
      const std::string& instance_id, const std::string& namespace_, std::int32_t device_id,
      const std::string& layer_name, std::uint64_t data_ptr, std::uint64_t size_bytes,
      std::uint64_t num_blocks, std::uint64_t bytes_per_block, std::uint64_t kv_stride_bytes,
      std::uint64_t segments, std::uint64_t tp_rank, std::uint64_t tp_size,
      std::uint64_t world_size, std::uint64_t num_layers);

  std::expected<void, EngineError> unregister_instance(const std::string& instance_id);

  std::expected<std::shared_ptr<InstanceContext>, EngineError> get_instance(
      const std::string& instance_id) const;

  // Hands one load task to the device's load worker, or completes at once
  // (record 1) when no requested layer receives a block. An error before the
  // hand-over writes -1 into the record and is returned; a record that
  // cannot be attached is returned and nothing is written.
  std::expected<void, EngineError> batch_load_kv_blocks_multi_layer(
      const std::string& instance_id, std::uint64_t tp_rank, std::int32_t device_id,
      const std::string& load_state_shm, const std::vector<std::string>& layer_names,
      const std::vector<std::int32_t>& block_ids, const std::vector<std::string>& block_hashes);

  StorageEngine& storage() { return *storage_; }
  const NumaTopology& topology() const { return *numa_; }

 private:
  HarborEngine(std::shared_ptr<StorageEngine> storage, std::shared_ptr<const NumaTopology> numa,
               std::string node_dir)
      : storage_(std::move(storage)), numa_(std::move(numa)), node_dir_(std::move(node_dir)) {}

  // Builds the load task, or returns an error before anything is handed over.
  // REQUIRES: the instance table's read lock.
  std::expected<void, EngineError> submit_batch_load_locked(
      const std::string& instance_id, std::uint64_t tp_rank, std::int32_t device_id,
      const std::string& load_state_shm, const std::vector<std::string>& layer_names,
      const std::vector<std::int32_t>& block_ids, const std::vector<std::string>& block_hashes);

  std::shared_ptr<StorageEngine> storage_;
  std::shared_ptr<const NumaTopology> numa_;
  // The sysfs node directory the topology came from; the GPU workers bind
  // by it too. Immutable.
  const std::string node_dir_;
  mutable ReadMostlyLock instances_mu_;
  std::unordered_map<std::string, std::shared_ptr<InstanceContext>>
      instances_;  // guarded by instances_mu_
};

}  // namespace kvharbor_core
