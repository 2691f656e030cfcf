/*
 * Builds per-device state on demand and hands out layer ids. register_new_gpu_layer finds or
 * creates the device's GpuContext, takes the layer's id under the instance mutex, then stores the
 * registration under the GpuContext's own mutex. Device lookups walk a linked list without
 * locking; this works because entries are published whole and are freed only in the destructor.
 */
#include "core/engine/instance.h"

#include <utility>

#include <fmt/format.h>

#include "core/base/logging.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::instance";

}  // namespace

std::optional<KVCacheRegistration> GpuContext::get_registration(
    const std::string& layer_name) const {
  std::lock_guard lock(mu_);
  const auto it = registrations_.find(layer_name);
  if (it == registrations_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, EngineError> GpuContext::add_registration(
    const std::string& layer_name, const KVCacheRegistration& registration) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched, so a duplicate reports an error and the first
  // registration stays in force.
  if (!registrations_.try_emplace(layer_name, registration).second) {
    return std::unexpected(EngineError::invalid_argument(
        fmt::format("layer {} already registered on this GPU", layer_name)));
  }
  return {};
}

std::expected<std::shared_ptr<InstanceContext>, std::string> InstanceContext::create(
    std::string instance_id, std::string namespace_, std::uint64_t num_layers,
    std::uint64_t tp_size, std::uint64_t world_size) {
  if (num_layers == 0 || tp_size == 0 || world_size == 0) {
    return std::unexpected(std::string("num_layers, tp_size, and world_size must be > 0"));
  }
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<InstanceContext>(new InstanceContext(
      std::move(instance_id), std::move(namespace_), num_layers, tp_size, world_size));
}

std::expected<std::uint64_t, EngineFailure> InstanceContext::register_new_gpu_layer(
    std::int32_t device_id, NumaNode numa_node, const std::string& layer_name,
    const KVCacheRegistration& registration, const std::string& node_dir) {
  if (device_id < 0) {
    return std::unexpected(
        EngineError::invalid_argument(fmt::format("device_id {} must be >= 0", device_id)));
  }
  // Fast path: once a device has its context, later layers skip the whole creation block.
  std::shared_ptr<GpuContext> gpu = get_gpu(device_id);
  if (gpu == nullptr) {
    // Built with no lock held: opening a context and starting threads take
    // a while, and nothing here must wait on them under the instance mutex.
    auto driver = cuda::driver();
    if (!driver) return std::unexpected(driver.error());
    auto context = (*driver)->open_context(device_id);
    if (!context) return std::unexpected(EngineError::cuda_init(context.error().debug()));
    auto pool = GpuWorkerPool::spawn(device_id, numa_node, node_dir);
    if (!pool) return std::unexpected(pool.error());  // the context goes with this scope
    auto fresh = std::make_shared<GpuContext>(std::move(*context), std::move(*pool), numa_node);
    std::shared_ptr<GpuContext> loser;  // discarded after the mutex is released
    {
      std::lock_guard lock(mu_);
      // Second look, now under the mutex: another thread may have published this device since the
      // unlocked check. get_gpu takes no lock itself, so calling it here cannot deadlock.
      gpu = get_gpu(device_id);
      if (gpu == nullptr) {
        // Relaxed is enough because stores to the head happen only under mu_, which is held. The
        // release store below makes the entry's fields visible to readers that hold no lock.
        const GpuEntry* head = gpu_contexts_.load(std::memory_order_relaxed);
        gpu_contexts_.store(new GpuEntry{device_id, fresh, head}, std::memory_order_release);
        gpu = std::move(fresh);
        KVH_INFO(kTarget, "Initialized GPU context: device_id={}, numa_node={}", device_id,
                 numa_node.display());
      } else {
        loser = std::move(fresh);  // another thread stored one first: its pool's threads end
      }
    }
  }
  std::uint64_t layer_id;
  {
    std::lock_guard lock(mu_);
    // The candidate id is the current count of names: the first name gets 0, the second 1. A name
    // seen before, say from another device, keeps its old id and the vector does not grow, so
    // index and id stay in step.
    auto [it, first] = layer_ids_.try_emplace(layer_name, layer_names_.size());
    if (first) layer_names_.push_back(layer_name);
    layer_id = it->second;
  }
  if (auto added = gpu->add_registration(layer_name, registration); !added) {
    return std::unexpected(added.error());
  }
  return layer_id;
}

std::optional<std::uint64_t> InstanceContext::get_layer_id(const std::string& layer_name) const {
  std::lock_guard lock(mu_);
  const auto it = layer_ids_.find(layer_name);
  if (it == layer_ids_.end()) return std::nullopt;
  return it->second;
}

InstanceContext::~InstanceContext() {
  // Each step reads the next pointer before the current entry is deleted. Dropping an entry
  // releases only the list's reference; a GpuContext still held through get_gpu outlives the
  // instance.
  const GpuEntry* entry = gpu_contexts_.load(std::memory_order_acquire);
  while (entry != nullptr) delete std::exchange(entry, entry->next);
}

const InstanceContext::GpuEntry* InstanceContext::find_entry(std::int32_t device_id) const {
  for (const GpuEntry* e = gpu_contexts_.load(std::memory_order_acquire); e; e = e->next) {
    if (e->device_id == device_id) return e;
  }
  return nullptr;
}

std::shared_ptr<GpuContext> InstanceContext::get_gpu(std::int32_t device_id) const {
  const GpuEntry* entry = find_entry(device_id);
  return entry != nullptr ? entry->gpu : nullptr;
}

const GpuContext* InstanceContext::find_gpu(std::int32_t device_id) const {
  const GpuEntry* entry = find_entry(device_id);
  return entry != nullptr ? entry->gpu.get() : nullptr;
}

}  // namespace kvharbor_core
