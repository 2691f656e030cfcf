/*
 * Connects three things: host-side block storage, a table of instances, and the GPU contexts each
 * instance holds per device. Registration fills the table and hands the layer to its instance; a
 * batch load later reads that table, looks blocks up in storage by hash, and packs the pieces for
 * one rank into a task for the device's load worker. A layer must therefore be registered on a
 * device before a load can name it. The table lock guards only the map, so shared pointers taken
 * from it outlive a removal.
 */
#include "core/engine/harbor_engine.h"

#include <fmt/format.h>

#include "core/base/arith.h"
#include "core/base/logging.h"
#include "core/engine/load_state.h"
#include "core/engine/registration.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core";
constexpr std::uint64_t kSsdAlignment = 512;

}  // namespace

std::expected<std::unique_ptr<HarborEngine>, Fatal> HarborEngine::create() {
  return create(Options{});
}

std::expected<std::unique_ptr<HarborEngine>, Fatal> HarborEngine::create(const Options& options) {
  // Topology comes first because both the pool layout below and the later GPU-to-node lookups
  // depend on it; it is shared as const, so readers need no lock.
  auto numa = std::make_shared<const NumaTopology>(NumaTopology::detect(options.numa_sources));
  numa->log_summary();
  // Stays empty on a host with fewer than two nodes, and the storage engine is then built without
  // a node list.
  std::vector<NumaNode> nodes;
  if (numa->node_count() >= 2) {
    KVH_INFO(kTarget, "Auto-enabling NUMA-aware memory allocation for {} nodes",
             numa->node_count());
    nodes = numa->nodes();
  }
  auto created = StorageEngine::new_with_config(options.capacity_bytes, /*use_hugepages=*/false,
                                                StorageConfig{.block_size_hint = std::nullopt,
                                                              .ssd = std::nullopt,
                                                              .reserved_count = 1500,
                                                              .enable_admission = true,
                                                              .reserved_flag = true},
                                                std::move(nodes), options.numa_sources.node_dir);
  if (!created) return std::unexpected(created.error());
  // Nothing listens to seal notifications: the receiver goes now, and the
  // insert worker's later sends fail quietly.
  { auto closed = std::move(created->seal_notifications); }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<HarborEngine>(
      new HarborEngine(std::move(created->engine), std::move(numa), options.numa_sources.node_dir));
}

std::expected<void, EngineFailure> HarborEngine::register_context_layer(
    const std::string& instance_id, const std::string& namespace_, std::int32_t device_id,
    const std::string& layer_name, std::uint64_t data_ptr, std::uint64_t size_bytes,
    std::uint64_t num_blocks, std::uint64_t bytes_per_block, std::uint64_t kv_stride_bytes,
    std::uint64_t segments, std::uint64_t tp_rank, std::uint64_t tp_size, std::uint64_t world_size,
    std::uint64_t num_layers) {
  // Checked before anything else, because the id is later cast to unsigned for the topology
  // lookup, where -1 would turn into 4294967295.
  if (device_id < 0) {
    return std::unexpected(EngineError::invalid_argument("device_id must be >= 0"));
  }
  // The memory layout is validated before the table is touched, so a rejected layout never creates
  // an instance.
  auto registration = KVCacheRegistration::create(data_ptr, size_bytes, num_blocks, bytes_per_block,
                                                  kv_stride_bytes, segments);
  if (!registration) {
    return std::unexpected(EngineError::invalid_argument(
        fmt::format("layer {}: {}", layer_name, registration.error())));
  }
  if (storage_->has_ssd_tier()) {
    // Direct I/O needs every host segment a whole number of 512-byte units.
    const std::uint64_t padded = round_up(bytes_per_block, kSsdAlignment);
    // Only the host-side sizes grow; the GPU-side block size and stride stay as registered. For
    // example, 1000 bytes per block pads to 1024, and with two segments the host footprint becomes
    // 2048. A block of 1024 bytes is already aligned and keeps its size.
    registration->host_segment_size = padded;
    registration->host_footprint = padded * segments;
    if (padded != bytes_per_block) {
      KVH_INFO(kTarget, "SSD alignment padding: layer={}, bytes_per_block={} -> padded={}",
               layer_name, bytes_per_block, padded);
    }
  }

  // Declared outside the locked scope so that this reference keeps the instance alive for the GPU
  // registration below, even if another thread unregisters it meanwhile.
  std::shared_ptr<InstanceContext> instance;
  {
    // One write lock spans both the lookup and the insertion, so threads registering the first
    // layers of the same instance at once end up sharing a single context.
    const auto lock = instances_mu_.write();
    const auto found = instances_.find(instance_id);
    if (found != instances_.end()) {
      instance = found->second;
      // These values must match for every layer of an instance, since tp_size and num_layers
      // determine slot positions and their bounds in batch loads.
      if (instance->num_layers() != num_layers || instance->tp_size() != tp_size ||
          instance->world_size() != world_size) {
        return std::unexpected(EngineError::topology_mismatch(fmt::format(
            "instance {} exists with layers={}, tp={}, world={}; requested layers={}, tp={}, "
            "world={}",
            instance_id, instance->num_layers(), instance->tp_size(), instance->world_size(),
            num_layers, tp_size, world_size)));
      }
    } else {
      auto created =
          InstanceContext::create(instance_id, namespace_, num_layers, tp_size, world_size);
      if (!created) return std::unexpected(EngineError::invalid_argument(created.error()));
      instance = *created;
      instances_.emplace(instance_id, instance);
    }
  }

  const NumaNode node = numa_->gpu_node(static_cast<std::uint32_t>(device_id));
  // An unknown node is acceptable while storage is not NUMA-aware; with per-node pools the
  // registration is refused instead.
  if (node.is_unknown() && storage_->is_numa_aware()) {
    return std::unexpected(EngineError::invalid_argument(fmt::format(
        "NUMA-aware allocation is enabled, but GPU {} NUMA affinity is unknown. Please ensure "
        "nvidia-smi is available and GPU NUMA topology is detectable, or disable NUMA-aware "
        "allocation.",
        device_id)));
  }
  auto layer_id =
      instance->register_new_gpu_layer(device_id, node, layer_name, *registration, node_dir_);
  if (!layer_id) return std::unexpected(layer_id.error());
  KVH_INFO(kTarget,
           "Registered context: instance={}, namespace={}, device={}, layer={}, num_blocks={}, "
           "bytes_per_block={}, segments={}, tp_rank={}/{}",
           instance_id, namespace_, device_id, layer_name, num_blocks, bytes_per_block, segments,
           tp_rank, tp_size);
  return {};
}

std::expected<void, EngineError> HarborEngine::unregister_instance(const std::string& instance_id) {
  std::shared_ptr<InstanceContext> removed;  // dropped after the lock is released
  {
    const auto lock = instances_mu_.write();
    const auto found = instances_.find(instance_id);
    if (found == instances_.end())
      return std::unexpected(EngineError::instance_missing(instance_id));
    // The pointer is moved out before the erase, so the erase destroys only an empty entry. If
    // this was the last reference, the instance is torn down when the function returns; otherwise
    // it lives until the other holders let go.
    removed = std::move(found->second);
    instances_.erase(found);
  }
  KVH_INFO(kTarget, "Unregistered instance: {}", instance_id);
  return {};
}

std::expected<std::shared_ptr<InstanceContext>, EngineError> HarborEngine::get_instance(
    const std::string& instance_id) const {
  const auto lock = instances_mu_.read();
  const auto found = instances_.find(instance_id);
  if (found == instances_.end()) return std::unexpected(EngineError::instance_missing(instance_id));
  return found->second;
}

std::expected<void, EngineError> HarborEngine::batch_load_kv_blocks_multi_layer(
    const std::string& instance_id, std::uint64_t tp_rank, std::int32_t device_id,
    const std::string& load_state_shm, const std::vector<std::string>& layer_names,
    const std::vector<std::int32_t>& block_ids, const std::vector<std::string>& block_hashes) {
  // Attached before any other work so that every later failure has a record to be reported in.
  auto record = LoadState::attach(load_state_shm);
  if (!record) return std::unexpected(EngineError::from(record.error()));
  std::expected<void, EngineError> submitted;
  {
    const auto lock = instances_mu_.read();
    submitted = submit_batch_load_locked(instance_id, tp_rank, device_id, load_state_shm,
                                         layer_names, block_ids, block_hashes);
  }
  if (!submitted) {
    KVH_ERROR(kTarget, "batch_load_kv_blocks_multi_layer pre-submit error: {}",
              submitted.error().debug());
    // Reached only when no worker accepted the task, so this write cannot compete with a worker's
    // report. After a successful hand-over the record is left alone here.
    record->set(-1);
  }
  return submitted;
}

std::expected<void, EngineError> HarborEngine::submit_batch_load_locked(
    const std::string& instance_id, std::uint64_t tp_rank, std::int32_t device_id,
    const std::string& load_state_shm, const std::vector<std::string>& layer_names,
    const std::vector<std::int32_t>& block_ids, const std::vector<std::string>& block_hashes) {
  // Borrowed: the read lock keeps the instance in the table, and the
  // instance keeps its GPU contexts.
  const auto found = instances_.find(instance_id);
  if (found == instances_.end()) return std::unexpected(EngineError::instance_missing(instance_id));
  const InstanceContext* instance = found->second.get();
  const GpuContext* gpu = instance->find_gpu(device_id);
  if (gpu == nullptr) return std::unexpected(EngineError::worker_missing(instance_id, device_id));
  auto blocks = storage_->cache_lookup_many(instance_id, instance->namespace_(), block_hashes);
  if (!blocks) return std::unexpected(EngineError::storage(blocks.error()));

  std::vector<LayerLoadData> layers;
  layers.reserve(layer_names.size());
  // An error on any layer abandons the whole batch: the layers gathered so far are dropped and
  // nothing is submitted.
  for (const std::string& name : layer_names) {
    const std::optional<std::uint64_t> layer_id = instance->get_layer_id(name);
    if (!layer_id) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("layer {} unknown for instance {}", name, instance_id)));
    }
    std::optional<KVCacheRegistration> registration = gpu->get_registration(name);
    if (!registration) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("layer {} not registered on device {}", name, device_id)));
    }
    if (*layer_id >= instance->num_layers()) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("layer_id {} out of range ({} layers)", *layer_id, instance->num_layers())));
    }
    if (tp_rank >= instance->tp_size()) {
      return std::unexpected(EngineError::invalid_argument(
          fmt::format("tp_rank {} out of range (tp_size {})", tp_rank, instance->tp_size())));
    }
    // The position of this layer and rank inside every sealed block.
    const std::uint64_t slot = tp_rank + *layer_id * instance->tp_size();
    std::vector<LoadBlock> loads;
    // Ids and blocks are paired by position, and the surplus of the longer list is ignored. With
    // ids {7, -1, 4} and two blocks, block 0 goes to index 7, block 1 is skipped for its negative
    // id, and id 4 has no partner.
    const std::size_t pairs = std::min(block_ids.size(), blocks->size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const SealedBlock& block = *(*blocks)[i];
      if (block_ids[i] < 0 || slot >= block.slots.size()) continue;
      loads.push_back({block.slots[slot], static_cast<std::size_t>(block_ids[i])});
    }
    // Layers without a single block are left out, so an empty list afterwards means there is
    // nothing to copy. The task gets its own copy of the registration and does not depend on the
    // table once the lock is released.
    if (!loads.empty()) layers.push_back({name, std::move(loads), *registration});
  }

  if (layers.empty()) {
    KVH_DEBUG(kTarget, "No blocks to load, completing immediately");
    // No worker will see this request, so completion is reported here. If this attach fails, the
    // returned error makes the caller write -1 through the record it already holds.
    auto again = LoadState::attach(load_state_shm);
    if (!again) return std::unexpected(EngineError::from(again.error()));
    again->set(1);
    return {};
  }
  // Queues the task and returns without waiting for the copies, so the read lock is not held while
  // they run; a closed channel comes back as an error and is recorded as -1 by the caller.
  return gpu->worker_pool().submit_load(LoadTask{std::move(layers), load_state_shm});
}

}  // namespace kvharbor_core
