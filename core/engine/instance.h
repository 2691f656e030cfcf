// InstanceContext and GpuContext: what the layer registrations of one
// inference instance establish. An instance has a fixed shape (layer count,
// tensor-parallel size, world size), its layer names in first-registration
// order (a name's position is its layer id, shared by all devices), and one
// GpuContext per device it uses. A GpuContext owns the device's CUDA
// context handle and worker pool and keeps the registration of every layer
// registered on that device.
//
// Locks: the instance mutex guards its tables together; each GpuContext's
// mutex guards its registrations. The two are never held at once, and
// neither is held while a CUDA context is created or threads are started.
// GPU contexts are only ever added: they are also found without the mutex,
// through a list that grows at its head (see find_gpu), because every
// batch load looks its device up and a mutex all of them take would be a
// line they all write.
//
// Thread-safety: internally synchronized; both are shared by reference
// counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/fatal.h"
#include "core/engine/error.h"
#include "core/engine/gpu_worker.h"
#include "core/engine/registration.h"
#include "core/platform/cuda.h"
#include "core/platform/numa.h"

namespace kvharbor_core {

// A failure that is either an engine error or fatal (no CUDA library).
using EngineFailure = std::variant<EngineError, Fatal>;

class GpuContext {
 public:
  GpuContext(cuda::PrimaryContext context, GpuWorkerPool pool, NumaNode node)
      : context_(std::move(context)), pool_(std::move(pool)), node_(node) {}

  // A copy of the layer's registration on this device.
  std::optional<KVCacheRegistration> get_registration(const std::string& layer_name) const;

  // Stores a layer's registration. Error: InvalidArgument "layer {} already
  // registered on this GPU".
  std::expected<void, EngineError> add_registration(const std::string& layer_name,
                                                    const KVCacheRegistration& registration);

  const GpuWorkerPool& worker_pool() const { return pool_; }
  NumaNode numa_node() const { return node_; }

 private:
  cuda::PrimaryContext context_;
  GpuWorkerPool pool_;
  mutable std::mutex mu_;
  std::map<std::string, KVCacheRegistration> registrations_;  // guarded by mu_
  NumaNode node_;
};

class InstanceContext {
 public:
  // Error: "num_layers, tp_size, and world_size must be > 0".
  static std::expected<std::shared_ptr<InstanceContext>, std::string> create(
      std::string instance_id, std::string namespace_, std::uint64_t num_layers,
      std::uint64_t tp_size, std::uint64_t world_size);

  // Creates the device's GpuContext on its first layer (CUDA context and
  // worker threads, made with no lock held; if two first registrations race,
  // exactly one context survives), assigns the layer's id by first
  // registration and stores the registration on the device. Returns the
  // layer id. The workers bind to `numa_node` as `node_dir` (the sysfs node
  // directory) lists it.
  std::expected<std::uint64_t, EngineFailure> register_new_gpu_layer(
      std::int32_t device_id, NumaNode numa_node, const std::string& layer_name,
      const KVCacheRegistration& registration, const std::string& node_dir = numa::kSysfsNodeDir);

  InstanceContext(const InstanceContext&) = delete;
  InstanceContext& operator=(const InstanceContext&) = delete;
  ~InstanceContext();

  std::optional<std::uint64_t> get_layer_id(const std::string& layer_name) const;
  // A new reference to the device's GpuContext, or null.
  std::shared_ptr<GpuContext> get_gpu(std::int32_t device_id) const;
  // The device's GpuContext, or null, found without a lock and without a
  // reference count. The context lives as long as this instance.
  const GpuContext* find_gpu(std::int32_t device_id) const;

  const std::string& instance_id() const { return instance_id_; }
  const std::string& namespace_() const { return namespace_name_; }
  std::uint64_t num_layers() const { return num_layers_; }
  std::uint64_t tp_size() const { return tp_size_; }
  std::uint64_t world_size() const { return world_size_; }

 private:
  InstanceContext(std::string instance_id, std::string namespace_, std::uint64_t num_layers,
                  std::uint64_t tp_size, std::uint64_t world_size)
      : instance_id_(std::move(instance_id)),
        namespace_name_(std::move(namespace_)),
        num_layers_(num_layers),
        tp_size_(tp_size),
        world_size_(world_size) {}

  const std::string instance_id_;
  const std::string namespace_name_;
  const std::uint64_t num_layers_;
  const std::uint64_t tp_size_;
  const std::uint64_t world_size_;

  // One device's context; immutable once published.
  struct GpuEntry {
    std::int32_t device_id;
    std::shared_ptr<GpuContext> gpu;
    const GpuEntry* next;
  };

  const GpuEntry* find_entry(std::int32_t device_id) const;

  mutable std::mutex mu_;
  std::vector<std::string> layer_names_;                      // guarded by mu_
  std::unordered_map<std::string, std::uint64_t> layer_ids_;  // guarded by mu_
  // The GPU contexts, newest first. Changed only under mu_, by storing a
  // new head whose entry is complete (release); a reader that loads the
  // head (acquire) sees whole entries. Entries go with the instance.
  std::atomic<const GpuEntry*> gpu_contexts_{nullptr};
};

}  // namespace kvharbor_core
