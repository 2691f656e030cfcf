#include "core/engine/gpu_worker.h"

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/base/format.h"
#include "core/base/logging.h"
#include "core/base/metrics.h"
#include "core/base/os_error.h"
#include "core/base/thread.h"
#include "core/engine/load_state.h"
#include "core/engine/segment_copy.h"
#include "core/platform/cuda.h"

namespace kvharbor_core {

namespace {

constexpr char kTarget[] = "kvharbor_core::gpu_worker";

enum class Way { kToGpu, kFromGpu };

// The words that tell the two workers' texts apart.
struct WayTexts {
  const char* worker;  // "load" / "save"
  const char* Worker;  // "Load" / "Save"
};
constexpr WayTexts kLoadTexts{"load", "Load"};
constexpr WayTexts kSaveTexts{"save", "Save"};

// One block of a layer as the copy sees it: its index in the GPU region and
// its host side. `readable` is how many bytes lie at k (and at v, when set)
// inside the block's own pinned range; destinations of saves carry no size.
struct HostBlock {
  std::size_t block_index;
  std::byte* k;
  std::byte* v;  // null: V follows K
  std::uint64_t readable;
};

struct CopyStats {
  std::uint64_t bytes = 0;
  std::size_t calls = 0;
};

std::expected<std::size_t, std::string> copy_list(Way way, std::span<const SegmentTransfer> list,
                                                  std::uint64_t segment_size, cuda::DevicePtr base,
                                                  const cuda::Stream& stream) {
  return way == Way::kToGpu ? batch_copy_segments_to_gpu(list, segment_size, base, stream)
                            : batch_copy_segments_from_gpu(list, segment_size, base, stream);
}

// A source block smaller than what its copy would read is refused before
// anything is queued: no copy may read outside a block's pinned range.
std::expected<void, std::string> check_source(const HostBlock& block, std::uint64_t needed) {
  if (needed <= block.readable) return {};
  return std::unexpected(
      fmt::format("Block {} source holds {} bytes, fewer than the {} bytes to copy",
                  block.block_index, block.readable, needed));
}

// Queues one layer's copies. The error texts of loads name the layer.
std::expected<CopyStats, std::string> copy_layer(Way way, const std::string& layer_name,
                                                 const KVCacheRegistration& reg,
                                                 std::span<const HostBlock> blocks,
                                                 const cuda::Stream& stream) {
  const bool load = way == Way::kToGpu;
  CopyStats stats;
  if (is_split_layout(reg)) {
    std::vector<SegmentTransfer> k_list, v_list;
    k_list.reserve(blocks.size());
    v_list.reserve(blocks.size());
    for (const HostBlock& block : blocks) {
      auto k_offset = segment_offset(reg, block.block_index, 0);
      if (!k_offset) return std::unexpected(k_offset.error());
      auto v_offset = segment_offset(reg, block.block_index, 1);
      if (!v_offset) return std::unexpected(v_offset.error());
      // Without a V pointer both halves are read from K's range.
      const std::uint64_t from_k = block.v ? reg.bytes_per_block : 2 * reg.bytes_per_block;
      if (auto ok = check_source(block, from_k); !ok) return std::unexpected(ok.error());
      k_list.push_back({*k_offset, block.k});
      v_list.push_back({*v_offset, block.v ? block.v : block.k + reg.bytes_per_block});
    }
    auto k_calls = copy_list(way, k_list, reg.bytes_per_block, reg.data_ptr, stream);
    if (!k_calls) {
      return std::unexpected(load ? fmt::format("K segment transfer failed for layer {}: {}",
                                                layer_name, k_calls.error())
                                  : fmt::format("K batch copy failed: {}", k_calls.error()));
    }
    auto v_calls = copy_list(way, v_list, reg.bytes_per_block, reg.data_ptr, stream);
    if (!v_calls) {
      return std::unexpected(load ? fmt::format("V segment transfer failed for layer {}: {}",
                                                layer_name, v_calls.error())
                                  : fmt::format("V batch copy failed: {}", v_calls.error()));
    }
    stats.calls = *k_calls + *v_calls;
    stats.bytes = reg.bytes_per_block * blocks.size() * 2;
    return stats;
  }

  const std::uint64_t length = reg.block_size_bytes;
  std::vector<SegmentTransfer> list;
  list.reserve(blocks.size());
  for (const HostBlock& block : blocks) {
    if (reg.segments == 0) return std::unexpected(std::string("Segment index out of range"));
    std::uint64_t offset, end;
    if (__builtin_mul_overflow(std::uint64_t{block.block_index}, reg.bytes_per_block, &offset)) {
      return std::unexpected(std::string("Block offset overflow"));
    }
    if (__builtin_add_overflow(offset, length, &end) || end > reg.size_bytes) {
      return std::unexpected(fmt::format(
          "Block {} segment {} exceeds registered memory (offset {}, size {}, limit {})",
          block.block_index, 0, offset, length, reg.size_bytes));
    }
    if (auto ok = check_source(block, length); !ok) return std::unexpected(ok.error());
    list.push_back({offset, block.k});
  }
  auto calls = copy_list(way, list, length, reg.data_ptr, stream);
  if (!calls) {
    return std::unexpected(
        load ? fmt::format("Batch transfer failed for layer {}: {}", layer_name, calls.error())
             : fmt::format("Batch copy failed: {}", calls.error()));
  }
  stats.calls = *calls;
  stats.bytes = length * blocks.size();
  return stats;
}

// What a worker thread owns: its context handle and its stream.
struct WorkerCuda {
  cuda::PrimaryContext context;
  cuda::Stream stream;
};

// Binds the thread to the node, opens the context and the stream.
std::expected<WorkerCuda, std::string> start_worker(const WayTexts& texts, NumaNode node,
                                                    std::int32_t device_id,
                                                    const std::string& node_dir) {
  if (!node.is_unknown()) {
    if (auto pinned = numa::pin_thread_to_numa_node(node, node_dir); !pinned) {
      KVH_WARN(kTarget, "Failed to pin {} worker to {}: {}", texts.worker, node.display(),
               pinned.error());
    }
  }
  auto driver = cuda::driver();
  if (!driver)
    return std::unexpected(
        fmt::format("Failed to create CUDA context: {}", driver.error().message));
  auto context = (*driver)->open_context(device_id);
  if (!context) {
    return std::unexpected(
        fmt::format("Failed to create CUDA context: {}", context.error().debug()));
  }
  auto stream = context->create_stream();
  if (!stream) {
    return std::unexpected(fmt::format("Failed to create CUDA stream: {}", stream.error().debug()));
  }
  return WorkerCuda{std::move(*context), std::move(*stream)};
}

// Records an event after everything queued and waits for it.
std::expected<void, std::string> fence(const cuda::Stream& stream) {
  auto event = stream.record_event();
  if (!event)
    return std::unexpected(fmt::format("Failed to record event: {}", event.error().debug()));
  if (auto done = event->synchronize(); !done) {
    return std::unexpected(fmt::format("Failed to synchronize: {}", done.error().debug()));
  }
  return {};
}

// One layer of a task as the copy loop sees it.
struct LayerCopy {
  std::string_view name;
  const KVCacheRegistration* registration;
  std::vector<HostBlock> blocks;
};

struct TaskRun {
  std::expected<void, std::string> result;
  bool fenced;  // every copy queued for the task has finished
  CopyStats stats;
  double elapsed_s;
};

// Queues every layer's copies (the first error ends the queuing), then
// fences the stream whatever happened, so that the task is reported only
// once nothing of it is still running.
TaskRun run_copies(Way way, const std::vector<LayerCopy>& layers, const cuda::Stream& stream) {
  const auto started = std::chrono::steady_clock::now();
  TaskRun run{{}, false, {}, 0};
  for (const LayerCopy& layer : layers) {
    if (layer.blocks.empty()) continue;
    auto stats =
        copy_layer(way, std::string(layer.name), *layer.registration, layer.blocks, stream);
    if (!stats) {
      run.result = std::unexpected(stats.error());
      break;
    }
    run.stats.bytes += stats->bytes;
    run.stats.calls += stats->calls;
  }
  auto fenced = fence(stream);
  run.fenced = fenced.has_value();
  if (run.result && !fenced) run.result = std::unexpected(fenced.error());
  run.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

void log_completed(const WayTexts& texts, logging::Level level, std::size_t layers,
                   std::size_t blocks, const TaskRun& run) {
  const double gbps =
      run.elapsed_s > 0 ? static_cast<double>(run.stats.bytes) / 1e9 / run.elapsed_s : 0;
  KVH_LOG(level, kTarget,
          "{} task completed: layers={} blocks={} bytes={} elapsed_ms={:.2f} bandwidth_gbps={:.2f} "
          "memcpy_calls={}",
          texts.Worker, layers, blocks, run.stats.bytes, run.elapsed_s * 1000, gbps,
          run.stats.calls);
}

std::vector<LayerCopy> copies_of(const LoadTask& task) {
  std::vector<LayerCopy> layers;
  layers.reserve(task.layers.size());
  for (const LayerLoadData& layer : task.layers) {
    LayerCopy copy{layer.layer_name, &layer.registration, {}};
    copy.blocks.reserve(layer.blocks.size());
    for (const LoadBlock& b : layer.blocks) {
      // A split slot holds size / 2 bytes at each of its halves.
      const std::uint64_t readable = b.block->is_split() ? b.block->size / 2 : b.block->size;
      copy.blocks.push_back({b.block_index, b.block->k_ptr, b.block->v_ptr, readable});
    }
    layers.push_back(std::move(copy));
  }
  return layers;
}

std::vector<LayerCopy> copies_of(const SaveTask& task) {
  std::vector<LayerCopy> layers;
  layers.reserve(task.layers.size());
  for (const LayerSaveData& layer : task.layers) {
    LayerCopy copy{{}, &layer.registration, {}};
    copy.blocks.reserve(layer.blocks.size());
    for (const SaveBlock& b : layer.blocks) {
      copy.blocks.push_back(
          {b.block_index, b.k_dst, b.v_dst, std::numeric_limits<std::uint64_t>::max()});
    }
    layers.push_back(std::move(copy));
  }
  return layers;
}

// Reports a load's outcome in its record. The task (and with it its source
// blocks) is released by the caller afterwards.
void report_load(std::int32_t device_id, const LoadTask& task,
                 const std::expected<void, EngineError>& outcome) {
  const metrics::CoreMetrics& m = metrics::core_metrics();
  auto record = LoadState::attach(task.load_state_shm);
  if (!record) {
    KVH_ERROR(kTarget, "Failed to attach to LoadState: device={} shm={} error={}", device_id,
              task.load_state_shm, record.error().debug());
    m.load_failures.add(1);
    return;
  }
  if (outcome) {
    record->set(1);
    return;
  }
  KVH_ERROR(kTarget, "Load task failed: device={} error={}", device_id, outcome.error().debug());
  m.load_failures.add(1);
  record->set(-1);
}

// The blocks of tasks whose copies could not be fenced: the copies may still
// read them, so they stay alive until a later fence on the same stream
// (which covers everything queued before it) succeeds. If none ever does,
// they are never released.
class Unfenced {
 public:
  void hold(LoadTask task) { held_.push_back(std::move(task)); }
  void fenced() { held_.clear(); }
  ~Unfenced() {
    if (!held_.empty()) new std::vector<LoadTask>(std::move(held_));  // deliberately kept
  }

 private:
  std::vector<LoadTask> held_;
};

}  // namespace

bool is_split_layout(const KVCacheRegistration& r) {
  return r.segments == 2 && r.kv_stride_bytes > r.bytes_per_block;
}

void load_worker_loop(channel::Receiver<LoadTask> tasks, NumaNode node, std::int32_t device_id,
                      const std::string& node_dir) {
  auto cuda = start_worker(kLoadTexts, node, device_id, node_dir);
  if (!cuda) {
    // Later submissions fail at once; tasks that were queued already are
    // failed here rather than dropped, so no caller waits for them forever.
    std::deque<LoadTask> queued = tasks.close();
    const EngineError error = EngineError::cuda_init(cuda.error());
    KVH_ERROR(kTarget, "Load worker failed: device={} error={}", device_id, error.debug());
    for (const LoadTask& task : queued) report_load(device_id, task, std::unexpected(error));
    return;
  }
  logging::set_thread_field("device_id", std::to_string(device_id));
  KVH_INFO(kTarget, "Load worker initialized: device={}", device_id);
  const metrics::CoreMetrics& m = metrics::core_metrics();
  Unfenced unfenced;
  while (std::optional<LoadTask> task = tasks.recv()) {
    const std::size_t log_blocks = task->layers.empty() ? 0 : task->layers.front().blocks.size();
    const TaskRun run = run_copies(Way::kToGpu, copies_of(*task), cuda->stream);
    std::expected<void, EngineError> outcome;
    if (run.result) {
      if (log_blocks != 0) {
        m.load_bytes.add(run.stats.bytes);
        m.load_duration.record(run.elapsed_s);
      }
      log_completed(kLoadTexts, logging::Level::kInfo, task->layers.size(), log_blocks, run);
    } else {
      outcome = std::unexpected(EngineError::storage(run.result.error()));
    }
    report_load(device_id, *task, outcome);
    if (run.fenced) {
      unfenced.fenced();
    } else {
      unfenced.hold(std::move(*task));
    }
  }
  KVH_INFO(kTarget, "Load worker shutting down: device={}", device_id);
}

void save_worker_loop(channel::Receiver<SaveTask> tasks, NumaNode node, std::int32_t device_id,
                      const std::string& node_dir) {
  auto cuda = start_worker(kSaveTexts, node, device_id, node_dir);
  if (!cuda) {
    // Queued tasks' replies close with the channel: their waiters learn it.
    tasks.close();
    KVH_ERROR(kTarget, "Save worker failed: device={} error={}", device_id,
              EngineError::cuda_init(cuda.error()).debug());
    return;
  }
  logging::set_thread_field("device_id", std::to_string(device_id));
  KVH_INFO(kTarget, "Save worker initialized: device={}", device_id);
  while (std::optional<SaveTask> task = tasks.recv()) {
    std::size_t log_blocks = 0;
    for (const LayerSaveData& layer : task->layers) log_blocks += layer.blocks.size();
    const TaskRun run = run_copies(Way::kFromGpu, copies_of(*task), cuda->stream);
    std::expected<void, EngineError> outcome;
    if (run.result) {
      log_completed(kSaveTexts, logging::Level::kDebug, task->layers.size(), log_blocks, run);
    } else {
      outcome = std::unexpected(EngineError::storage(run.result.error()));
    }
    std::move(task->reply).send(std::move(outcome));  // nobody waiting is fine
  }
  KVH_INFO(kTarget, "Save worker shutting down: device={}", device_id);
}

std::expected<GpuWorkerPool, EngineError> GpuWorkerPool::spawn(std::int32_t device_id,
                                                               NumaNode node,
                                                               const std::string& node_dir) {
  auto [load_tx, load_rx] = channel::unbounded<LoadTask>();
  auto [save_tx, save_rx] = channel::unbounded<SaveTask>();
  auto load = Thread::spawn(fmt::format("gpu{}-load", device_id),
                            [rx = std::move(load_rx), node, device_id, node_dir]() mutable {
                              load_worker_loop(std::move(rx), node, device_id, node_dir);
                            });
  if (!load) {
    return std::unexpected(EngineError::cuda_init(
        fmt::format("Failed to spawn load worker: {}", os_error_text(load.error()))));
  }
  load->detach();
  auto save = Thread::spawn(fmt::format("gpu{}-save", device_id),
                            [rx = std::move(save_rx), node, device_id, node_dir]() mutable {
                              save_worker_loop(std::move(rx), node, device_id, node_dir);
                            });
  if (!save) {
    // Dropping load_tx on the way out ends the load worker.
    return std::unexpected(EngineError::cuda_init(
        fmt::format("Failed to spawn save worker: {}", os_error_text(save.error()))));
  }
  save->detach();
  KVH_INFO(kTarget, "GPU worker pool started: device={}, numa_node={}", device_id, node.display());
  return GpuWorkerPool(std::move(load_tx), std::move(save_tx), device_id);
}

std::expected<void, EngineError> GpuWorkerPool::submit_load(LoadTask task) const {
  if (load_tx_.send(std::move(task)).has_value()) {
    return std::unexpected(
        EngineError::storage(fmt::format("Load worker channel closed for device {}", device_id_)));
  }
  return {};
}

std::expected<void, EngineError> GpuWorkerPool::submit_save_for_testing(SaveTask task) const {
  if (save_tx_.send(std::move(task)).has_value()) {
    return std::unexpected(
        EngineError::storage(fmt::format("Save worker channel closed for device {}", device_id_)));
  }
  return {};
}

}  // namespace kvharbor_core
