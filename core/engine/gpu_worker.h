// GpuWorkerPool: the two worker threads of one device of one instance. The
// load worker ("gpu{}-load") copies KV blocks from pinned host memory into
// the device's registered memory and reports each batch load's outcome in
// its load-state record; the save worker ("gpu{}-save") copies the other
// way and answers each save task through a one-shot reply.
//
// Each worker opens its own handle of the device's primary context and its
// own non-blocking stream, runs its tasks strictly one after another, and
// fences each task with one event: it reports a task only after every copy
// it queued for it has finished, so a caller that sees 1 in the record may
// use the GPU memory, and source blocks are released only once no copy
// reads them.
//
// Thread-safety: the pool is a pair of channel senders; submit from any
// thread. Dropping the pool closes both channels, and each worker ends once
// it has run every task already queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/base/channel.h"
#include "core/blocks/block.h"
#include "core/engine/error.h"
#include "core/engine/registration.h"
#include "core/platform/numa.h"

namespace kvharbor_core {

// One block to load: its pinned source and its index in the GPU region.
struct LoadBlock {
  LayerBlockRef block;      // keeps the pinned memory alive until the task is dropped
  std::size_t block_index;  // the caller's block id, known to be >= 0
};

struct LayerLoadData {
  std::string layer_name;
  std::vector<LoadBlock> blocks;
  KVCacheRegistration registration;  // as it was when the task was built
};

struct LoadTask {
  std::vector<LayerLoadData> layers;
  std::string load_state_shm;  // the record to report to
};

// One block to save: its index in the GPU region and its host destinations.
struct SaveBlock {
  std::byte* v_dst;  // null: the V half follows the K half
  std::size_t block_index;
  std::byte* k_dst;
};

struct LayerSaveData {
  std::vector<SaveBlock> blocks;
  KVCacheRegistration registration;
};

struct SaveTask {
  std::vector<LayerSaveData> layers;
  channel::OneShotSender<std::expected<void, EngineError>> reply;
};

// Whether a layer is copied as separate K and V segments: two segments
// whose K/V distance exceeds the block stride.
bool is_split_layout(const KVCacheRegistration& registration);

class GpuWorkerPool {
 public:
  // Starts the device's two worker threads (detached; they end when the
  // pool's channels close), which bind themselves to `node`'s CPUs as
  // listed under the sysfs node directory `node_dir`. Errors: CudaInit
  // "Failed to spawn load worker: {}" / "Failed to spawn save worker: {}".
  static std::expected<GpuWorkerPool, EngineError> spawn(
      std::int32_t device_id, NumaNode node, const std::string& node_dir = numa::kSysfsNodeDir);

  // Hands a task to the load worker without waiting. Fails with Storage
  // "Load worker channel closed for device {}" once the worker has ended.
  std::expected<void, EngineError> submit_load(LoadTask task) const;

  // Nothing in the engine submits save tasks; tests stand in for a producer.
  std::expected<void, EngineError> submit_save_for_testing(SaveTask task) const;

  std::int32_t device_id() const { return device_id_; }

 private:
  GpuWorkerPool(channel::Sender<LoadTask> load_tx, channel::Sender<SaveTask> save_tx,
                std::int32_t device_id)
      : load_tx_(std::move(load_tx)), save_tx_(std::move(save_tx)), device_id_(device_id) {}

  channel::Sender<LoadTask> load_tx_;
  channel::Sender<SaveTask> save_tx_;
  std::int32_t device_id_;
};

// The worker thread bodies; `node_dir` as for GpuWorkerPool::spawn.
void load_worker_loop(channel::Receiver<LoadTask> tasks, NumaNode node, std::int32_t device_id,
                      const std::string& node_dir = numa::kSysfsNodeDir);
void save_worker_loop(channel::Receiver<SaveTask> tasks, NumaNode node, std::int32_t device_id,
                      const std::string& node_dir = numa::kSysfsNodeDir);

}  // namespace kvharbor_core
